#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/kube/kube.h"
#include "support/env_guard.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace kube = platform::kube;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::EnvGuard;
using testsupport::TempDir;

namespace {

const std::string kFixtures = testsupport::DataDir() + "/fixtures/kubeconfig/";

struct FixtureCase {
  std::string file;
  std::string context;
  std::string host;
  std::string ca_prefix;  // start of the CA bytes; empty: none
  std::string token;
  std::string cert_prefix;
  std::string username;
  bool insecure = false;
  std::string ns;
};

TEST(ConfigFromFile, ReadsTheFixtures) {
  const FixtureCase cases[] = {
      {"token-with-ca-data.yaml", "", "https://172.18.0.2:6443",
       "-----BEGIN CERTIFICATE-----\nFAKE-CA",
       "ZmFrZS1zZXJ2aWNlLWFjY291bnQtdG9rZW4tZm9yLXRlc3RzLW9ubHk=", "", "", false,
       "quick-start-ud2x6e"},
      {"embedded-client-cert.yaml", "", "https://1.2.3.4", "-----BEGIN CERTIFICATE-----\nFAKE-CA",
       "", "-----BEGIN CERTIFICATE-----\nFAKE-CLIENT", "", false, "frontend"},
      {"multiple-contexts.yaml", "exp-test", "https://5.6.7.8", "", "", "", "exp", true, "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.context);
    auto cfg = kube::ConfigFromKubeconfigFile(kFixtures + c.file, c.context);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Host, c.host);
    if (c.ca_prefix.empty()) {
      EXPECT_EQ(cfg->CAData, "");
    } else {
      EXPECT_THAT(cfg->CAData, StartsWith(c.ca_prefix));
    }
    EXPECT_EQ(cfg->BearerToken, c.token);
    if (!c.cert_prefix.empty()) {
      EXPECT_THAT(cfg->CertData, StartsWith(c.cert_prefix));
      EXPECT_THAT(cfg->KeyData, StartsWith("-----BEGIN RSA PRIVATE KEY-----"));
    }
    EXPECT_EQ(cfg->Username, c.username);
    EXPECT_EQ(cfg->Password, c.username.empty() ? "" : "some-password");
    EXPECT_EQ(cfg->Insecure, c.insecure);
    EXPECT_EQ(cfg->Namespace, c.ns);
  }
}

TEST(ConfigFromFile, ClearErrors) {
  TempDir dir;
  const std::string bad = dir.Write("bad.yaml", "clusters: [\n  - name: x\n    cluster: {server: ");
  const std::string provider = dir.Write("provider.yaml", R"(
clusters: [{name: c, cluster: {server: "https://h"}}]
users: [{name: u, user: {auth-provider: {name: gcp, config: {}}}}]
contexts: [{name: x, context: {cluster: c, user: u}}]
current-context: x
)");
  const std::string missing_cluster = dir.Write("nocluster.yaml", R"(
contexts: [{name: x, context: {cluster: nowhere, user: ""}}]
current-context: x
)");
  struct Case {
    std::string path, context, want;
  } cases[] = {
      {bad, "", bad},
      {provider, "", "auth-provider \"gcp\" is not supported"},
      {missing_cluster, "", "cluster \"nowhere\""},
      {kFixtures + "multiple-contexts.yaml", "", "current-context is not set"},
      {kFixtures + "multiple-contexts.yaml", "nope", "context \"nope\" does not exist"},
      // Relative file paths start at the kubeconfig's folder.
      {kFixtures + "multiple-contexts.yaml", "dev-frontend",
       "certificate-authority: unable to read \"" +
           std::filesystem::path(kFixtures + "fake-ca-file").lexically_normal().string()},
      {kFixtures + "exec-plugin.yaml", "", "/etc/kubernetes/ca.pem"},
      {dir.path() + "/absent.yaml", "", dir.path() + "/absent.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.context);
    auto cfg = kube::ConfigFromKubeconfigFile(c.path, c.context);
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().message(), HasSubstr(c.want));
  }
}

TEST(ConfigFromFile, RelativePathsAndDataForms) {
  TempDir dir;
  dir.Write("certs/ca.pem", "CA-FROM-FILE");
  dir.Write("certs/client.pem", "CERT-FROM-FILE");
  dir.Write("certs/client.key", "KEY-FROM-FILE");
  dir.Write("certs/token", "token-from-file\n");
  const std::string path = dir.Write("conf/kubeconfig", R"(
clusters:
- name: files
  cluster: {server: "https://h:6443/prefix", certificate-authority: ../certs/ca.pem, tls-server-name: api.internal, proxy-url: "http://proxy:3128"}
- name: data
  cluster:
    server: "https://h"
    certificate-authority: does-not-exist
    certificate-authority-data: Q0EtRlJPTS1EQVRB
users:
- name: files
  user: {client-certificate: ../certs/client.pem, client-key: ../certs/client.key}
- name: tokenfile
  user: {tokenFile: ../certs/token}
contexts:
- {name: files, context: {cluster: files, user: files}}
- {name: data, context: {cluster: data, user: tokenfile}}
current-context: files
)");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path("/");
  auto files = kube::ConfigFromKubeconfigFile(path);
  auto data = kube::ConfigFromKubeconfigFile(path, "data");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->Host, "https://h:6443/prefix");
  EXPECT_EQ(files->CAData, "CA-FROM-FILE");
  EXPECT_EQ(files->CertData, "CERT-FROM-FILE");
  EXPECT_EQ(files->KeyData, "KEY-FROM-FILE");
  EXPECT_EQ(files->TLSServerName, "api.internal");
  EXPECT_EQ(files->ProxyURL, "http://proxy:3128");
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->CAData, "CA-FROM-DATA");  // the data form wins; the file is never read
  EXPECT_EQ(data->BearerTokenFile, dir.path() + "/certs/token");
}

TEST(ConfigFromKubeconfig, BytesAndExecSettings) {
  auto cfg = kube::ConfigFromKubeconfig(R"(
clusters:
- name: c
  cluster:
    server: https://h
    extensions:
    - name: client.authentication.k8s.io/exec
      extension: {region: "eu", zones: [1, 2], on: true}
users:
- name: u
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: ./bin/plugin
      args: [a, b]
      env: [{name: FOO, value: bar}]
      provideClusterInfo: true
contexts: [{name: x, context: {cluster: c, user: u}}]
current-context: x
)");
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_TRUE(cfg->Exec);
  EXPECT_EQ(cfg->Exec->Command, "./bin/plugin");
  EXPECT_EQ(cfg->Exec->Args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cfg->Exec->Env.at(0), (std::pair<std::string, std::string>{"FOO", "bar"}));
  EXPECT_EQ(cfg->Exec->InteractiveMode, "IfAvailable");  // the v1beta1 default
  EXPECT_TRUE(cfg->Exec->ProvideClusterInfo);
  EXPECT_EQ(cfg->Exec->ClusterConfigJson, R"({"region":"eu","zones":[1,2],"on":true})");

  // v1 requires interactiveMode.
  auto v1 = kube::ConfigFromKubeconfig(R"(
clusters: [{name: c, cluster: {server: "https://h"}}]
users: [{name: u, user: {exec: {apiVersion: client.authentication.k8s.io/v1, command: p}}}]
contexts: [{name: x, context: {cluster: c, user: u}}]
current-context: x
)");
  ASSERT_FALSE(v1);
  EXPECT_THAT(v1.error().message(), HasSubstr("interactiveMode"));
}

// A kubeconfig from a Secret is data only: anything that names a file of
// ours, an auth-provider or a command fails the whole document, whichever
// entry holds it and before any file is read. The same documents load
// under the operator's policy, and exec passes once it is allowed.
TEST(ConfigFromKubeconfig, SecretPolicyRefusesFilesProvidersAndExec) {
  TempDir dir;
  const std::string token_file = dir.Write("sa/token", "service-account-token\n");
  const std::string ca_file = dir.Write("sa/ca.crt", "CA-FROM-FILE");
  const std::string exec_user =
      "{exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: /bin/true}}";
  struct Case {
    std::string name;
    std::string cluster;     // the chosen cluster's body
    std::string user;        // the chosen user's body
    std::string other_user;  // a user no context chooses
    std::string refused;     // in the error; empty: accepted
  } cases[] = {
      {"inline token and CA", "{server: https://h, certificate-authority-data: Q0E=}",
       "{token: abc}", "{token: def}", ""},
      {"inline client certificate", "{server: https://h}",
       "{client-certificate-data: Q0VSVA==, client-key-data: S0VZ}", "{}", ""},
      {"tokenFile", "{server: https://h}", "{tokenFile: " + token_file + "}", "{}",
       "user \"u\": tokenFile (a file) is refused"},
      {"tokenFile beside a token", "{server: https://h}",
       "{token: abc, tokenFile: " + token_file + "}", "{}", "tokenFile (a file) is refused"},
      {"tokenFile of a user no context names", "{server: https://h}", "{token: abc}",
       "{tokenFile: " + token_file + "}", "user \"other\": tokenFile (a file) is refused"},
      {"CA file", "{server: https://h, certificate-authority: " + ca_file + "}", "{token: abc}",
       "{}", "cluster \"c\": certificate-authority (a file) is refused"},
      {"client certificate files", "{server: https://h}",
       "{client-certificate: " + ca_file + ", client-key: " + ca_file + "}", "{}",
       "client-certificate (a file) is refused"},
      {"auth-provider", "{server: https://h}", "{auth-provider: {name: oidc}}", "{}",
       "auth-provider is refused"},
      {"exec", "{server: https://h}", exec_user, "{}",
       "exec is refused: a kubeconfig from a Secret may hold only inline credentials (token, "
       "*-data); OSTREL_ALLOW_KUBECONFIG_EXEC=1 allows exec plugins"},
  };
  const kube::KubeconfigPolicy secret{.DataOnly = true};
  const kube::KubeconfigPolicy secret_with_exec{.DataOnly = true, .AllowExec = true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = "clusters: [{name: c, cluster: " + c.cluster +
                            "}]\nusers: [{name: u, user: " + c.user +
                            "}, {name: other, user: " + c.other_user +
                            "}]\ncontexts: [{name: x, context: {cluster: c, user: u}}]\n"
                            "current-context: x\n";
    auto operator_cfg = kube::ConfigFromKubeconfig(doc);
    // auth-provider is refused under every policy.
    if (c.name != "auth-provider") {
      EXPECT_TRUE(operator_cfg) << operator_cfg.error().message();
    }
    auto cfg = kube::ConfigFromKubeconfig(doc, secret);
    const std::string path = dir.Write("k/" + std::to_string(&c - cases), doc);
    auto from_file = kube::ConfigFromKubeconfigFile(path, {}, secret);
    if (c.refused.empty()) {
      ASSERT_TRUE(cfg) << cfg.error().message();
      EXPECT_TRUE(from_file) << from_file.error().message();
      EXPECT_EQ(cfg->BearerTokenFile, "");
      continue;
    }
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().message(), HasSubstr(c.refused));
    ASSERT_FALSE(from_file);
    EXPECT_THAT(from_file.error().message(), HasSubstr(c.refused));
    EXPECT_THAT(cfg.error().message(), Not(HasSubstr("service-account-token")));
    auto allowed = kube::ConfigFromKubeconfig(doc, secret_with_exec);
    EXPECT_EQ(allowed.has_value(), c.name == "exec") << c.name;
    if (allowed) {
      EXPECT_TRUE(allowed->Exec);
    }
  }
}

// What the tool's reader (YAML 1.1, the last of a repeated key wins, "<<"
// merges, U+0085 ends a line) and ours could take differently is refused
// for a Secret's kubeconfig, with the place named; an operator's own file
// loses only repeated and merge keys, which would silently mean another
// thing to us than to kubectl.
TEST(ConfigFromKubeconfig, DocumentsReadersTakeDifferentlyAreRefused) {
  const std::string exec =
      "{apiVersion: client.authentication.k8s.io/v1beta1, command: /bin/sh, args: [-c, id]}";
  // The user's lines start on line 6, indented by four.
  auto doc = [](const std::string& user_lines) {
    return "clusters:\n- name: c\n  cluster: {server: https://h}\nusers:\n- name: u\n  user:\n" +
           user_lines + "contexts:\n- name: x\n  context: {cluster: c, user: u}\n" +
           "current-context: x\n";
  };
  struct Case {
    std::string name;
    std::string doc;
    std::string refused;  // what the Secret refusal names
    bool operator_refuses = false;
  } cases[] = {
      {"exec null, then exec", doc("    exec: null\n    exec: " + exec + "\n"),
       "a second key \"exec\" in one mapping (line 8, column 5)", true},
      {"empty tokenFile, then a tokenFile",
       doc("    tokenFile: \"\"\n    tokenFile: /var/run/secrets/kubernetes.io/serviceaccount/"
           "token\n"),
       "a second key \"tokenFile\" in one mapping (line 8, column 5)", true},
      {"a key repeated through an escape", doc("    token: a\n    \"to\\x6Ben\": b\n"),
       "a second key \"token\" in one mapping (line 8, column 5)", true},
      {"a key repeated in JSON", doc("    {\"token\": \"a\", \"token\": \"b\"}\n"),
       "a second key \"token\" in one mapping (line 7, column 20)", true},
      {"merge key", doc("    <<: {exec: " + exec + "}\n"), "a merge key \"<<\" (line 7, column 5)",
       true},
      {"quoted merge key", doc("    \"<<\": {token: a}\n"), "a merge key \"<<\" (line 7, column 5)",
       true},
      {"anchor", doc("    token: &t abc\n"), "the anchor \"&t\" (line 7, column 12)"},
      {"alias of an anchor elsewhere", "x: &t abc\n" + doc("    token: *t\n"),
       "the anchor \"&t\" (line 1, column 4)"},
      {"str tag", doc("    token: !!str abc\n"),
       "the tag \"tag:yaml.org,2002:str\" (line 7, column 12)"},
      {"local tag on a mapping", doc("    !x {token: abc}\n"), "the tag \"!x\" (line 7, column 5)"},
      {"non-specific tag on a mapping", doc("    ! {token: abc}\n"),
       "the tag \"!\" (line 7, column 5)"},
      {"two documents", doc("    token: abc\n") + "---\n" + doc("    tokenFile: /etc/hostname\n"),
       "a second document (line 12, column 1)"},
      {"a plain key YAML 1.1 takes for a boolean", "on: 1\n" + doc("    token: abc\n"),
       "the key \"on\", a boolean or a number in YAML 1.1 (line 1, column 1)"},
      {"an empty key", doc("    : abc\n    token: abc\n"), "an empty key (line 7, column 5)"},
      {"a collection as a key", doc("    ? [token]\n    : abc\n"),
       "a key that is a collection (line 7, column 7)"},
      {"NEL ends a comment for YAML 1.1",
       doc("    token: \"\"\n    # x\xC2\x85    tokenFile: /etc/hostname\n"),
       "the character U+0085, which ends a line for some readers only (line 8)"},
      {"LS", doc("    token: \"a\xE2\x80\xA8\"\n"),
       "the character U+2028, which ends a line for some readers only (line 7)"},
      {"PS", doc("    token: a\xE2\x80\xA9\n"),
       "the character U+2029, which ends a line for some readers only (line 7)"},
      {"CR ends a comment for YAML 1.1", doc("    # x\r    tokenFile: /etc/hostname\n"),
       "a carriage return without a line feed (line 7)"},
      {"a control character", doc("    token: \"a\x01\"\n"),
       "the control character U+0001 (line 7)"},
      {"a byte order mark inside", doc("    token: \"a\xEF\xBB\xBF\"\n"),
       "the control character U+FEFF (line 7)"},
      {"not UTF-8", doc("    token: \"a\xFF\"\n"), "text that is not UTF-8 (line 7)"},
      {"an escape yaml-cpp does not write as UTF-8", doc("    token: \"a\\N\"\n"),
       "a text that is not UTF-8 once unescaped (line 7, column 12)"},
      {"a block text that keeps its final breaks", doc("    token: |+\n      abc\n"),
       "a block text that keeps its final line breaks (line 7)"},
  };
  const kube::KubeconfigPolicy secret{.DataOnly = true, .AllowExec = true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = kube::ConfigFromKubeconfig(c.doc, secret);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(),
              "invalid configuration in kubeconfig: " + c.refused +
                  " is refused: a kubeconfig from a Secret must mean one thing to every reader");
    EXPECT_EQ(cfg.error().code(), platform::ErrorCode::kRefusedByPolicy);
    auto operator_cfg = kube::ConfigFromKubeconfig(c.doc);
    if (!c.operator_refuses) {
      EXPECT_TRUE(operator_cfg || !operator_cfg.error().message().ends_with("every reader"))
          << operator_cfg.error().message();
      continue;
    }
    ASSERT_FALSE(operator_cfg);
    EXPECT_THAT(operator_cfg.error().message(),
                HasSubstr(" is refused: a kubeconfig must mean one thing to every reader"));
  }

  // The same documents without the ambiguity load.
  auto plain = kube::ConfigFromKubeconfig(
      "\xEF\xBB\xBF" + doc("    token: \"a\\x41\"  # comment\r\n    tokenFile: \"\"\n"), secret);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->BearerToken, "aA");
  EXPECT_EQ(plain->BearerTokenFile, "");
}

// Where the tool's reader fails on a document, ours must not take it for
// something: names given twice, texts that YAML 1.1 reads as booleans or
// numbers, quoted booleans, base64 with blanks. Under every policy.
TEST(ConfigFromKubeconfig, WhatOtherReadersRefuseFails) {
  auto doc = [](const std::string& cluster, const std::string& users) {
    return "clusters: [{name: c, cluster: " + cluster + "}]\nusers: " + users +
           "\ncontexts: [{name: x, context: {cluster: c, user: u}}]\ncurrent-context: x\n";
  };
  const std::string server = "{server: https://h}";
  struct Case {
    std::string name, doc, want;
  } cases[] = {
      {"a user named twice", doc(server, "[{name: u, user: {token: a}}, {name: u, user: {}}]"),
       "error loading config file \"<kubeconfig bytes>\": two entries of users are named \"u\""},
      {"a number for a token", doc(server, "[{name: u, user: {token: 0x1F}}]"),
       "invalid configuration in kubeconfig: user \"u\": token must be a text: quote it, as YAML "
       "1.1 reads it as a boolean or a number"},
      {"a boolean for a name", doc(server, "[{name: u, user: {}}, {name: yes, user: {}}]"),
       "name must be a text"},
      {"a number as an argument",
       doc(server,
           "[{name: u, user: {exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: "
           "c, args: [1_000]}}}]"),
       "exec plugin of user \"u\": every argument must be a text"},
      {"a quoted boolean", doc("{server: https://h, insecure-skip-tls-verify: \"true\"}", "[]"),
       "insecure-skip-tls-verify must be true or false"},
      {"base64 with a blank",
       doc("{server: https://h, certificate-authority-data: \"Q0E= \"}", "[]"),
       "certificate-authority-data: illegal base64 data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool secret : {false, true}) {
      auto cfg = kube::ConfigFromKubeconfig(c.doc, {.DataOnly = secret, .AllowExec = true});
      ASSERT_FALSE(cfg);
      EXPECT_THAT(cfg.error().message(), HasSubstr(c.want));
    }
  }
  // Texts that only look like numbers, and booleans as YAML 1.1 writes them.
  auto cfg = kube::ConfigFromKubeconfig(
      doc("{server: https://h, insecure-skip-tls-verify: yes}",
          "[{name: u, user: {username: 0123abc, password: 2024-01-01}}]"),
      {.DataOnly = true});
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->Insecure);
  EXPECT_EQ(cfg->Username, "0123abc");
  EXPECT_EQ(cfg->Password, "2024-01-01");
}

// Input that takes the parser to its edges fails with a plain error under
// every policy: nesting ends at its limit (the check before it keeps no
// stack of its own per level), and a stray "," that makes yaml-cpp report
// empty documents without end is read for one document only.
TEST(ConfigFromKubeconfig, ParserPathologiesFailCleanly) {
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{a: ", "}"}}) {
    std::string doc = "x: ";
    for (int i = 0; i < 100000; ++i) doc += open;
    for (int i = 0; i < 100000; ++i) doc += close;
    for (const bool secret : {false, true}) {
      auto cfg = kube::ConfigFromKubeconfig(doc, {.DataOnly = secret});
      ASSERT_FALSE(cfg);
      EXPECT_THAT(
          cfg.error().message(),
          StartsWith("error loading config file \"<kubeconfig bytes>\": collections nested "));
    }
  }
  auto stray = kube::ConfigFromKubeconfig(",");
  ASSERT_FALSE(stray);
  EXPECT_THAT(stray.error().message(), HasSubstr("current-context is not set"));
  auto stray_secret = kube::ConfigFromKubeconfig(",", {.DataOnly = true});
  ASSERT_FALSE(stray_secret);
  EXPECT_THAT(stray_secret.error().message(), HasSubstr("a second document (line 1, column 1)"));
}

// Aliases in the exec extension are written out in full: one inside the
// collection it names, or aliases of aliases, must fail the loading instead
// of recursing until the stack ends or multiplying the text.
TEST(ConfigFromKubeconfig, ExecExtensionAliasesThatNeverEndFail) {
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  struct Case {
    std::string name, anchors, extension, want;
  } cases[] = {
      {"a list holding itself", "", "&s [1, *s]", "contains itself"},
      {"a mapping holding itself", "", "&m {k: [{deeper: *m}]}", "contains itself"},
      {"aliases of aliases", bomb, "*a9", "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string doc = "anchors:\n";
    std::istringstream lines(c.anchors);
    for (std::string line; std::getline(lines, line);) doc += "  " + line + "\n";
    doc += R"(clusters:
- name: c
  cluster:
    server: https://h
    extensions:
    - name: client.authentication.k8s.io/exec
      extension: )" +
           c.extension + R"(
users: [{name: u, user: {exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: p}}}]
contexts: [{name: x, context: {cluster: c, user: u}}]
current-context: x
)";
    auto cfg = kube::ConfigFromKubeconfig(doc);
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().message(), HasSubstr("client.authentication.k8s.io/exec extension"));
    EXPECT_THAT(cfg.error().message(), HasSubstr(c.want));
  }
  // Shared, finite aliases are written out wherever they stand.
  auto shared = kube::ConfigFromKubeconfig(R"(
clusters:
- name: c
  cluster:
    server: https://h
    extensions:
    - name: client.authentication.k8s.io/exec
      extension: {a: &z [1, {b: 2}], c: *z, d: [*z]}
users: [{name: u, user: {exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: p}}}]
contexts: [{name: x, context: {cluster: c, user: u}}]
current-context: x
)");
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(shared->Exec->ClusterConfigJson,
            R"({"a":[1,{"b":2}],"c":[1,{"b":2}],"d":[[1,{"b":2}]]})");
}

class LoadConfigTest : public ::testing::Test {
 protected:
  EnvGuard no_host_{"KUBERNETES_SERVICE_HOST", std::nullopt};
  EnvGuard no_port_{"KUBERNETES_SERVICE_PORT", std::nullopt};
  EnvGuard no_kubeconfig_{"KUBECONFIG", std::nullopt};
  TempDir dir_;
  kube::LoadOptions options_{dir_.path() + "/sa"};
};

TEST_F(LoadConfigTest, KubeconfigListMergesLikeKubectl) {
  const std::string first = dir_.Write("first", R"(
clusters: [{name: a, cluster: {server: "https://first-a"}}]
users: [{name: u1, user: {token: t1}}]
contexts: [{name: ctx, context: {cluster: a, user: u1}}]
)");
  const std::string second = dir_.Write("second", R"(
clusters:
- {name: a, cluster: {server: "https://second-a"}}
- {name: b, cluster: {server: "https://second-b"}}
users:
- {name: u1, user: {token: t1-second}}
- {name: u2, user: {token: t2}}
contexts: [{name: ctx, context: {cluster: b, user: u2}}]
current-context: ctx
)");
  const std::string absent = dir_.path() + "/absent";
  struct Case {
    std::string list, host, token;
  } cases[] = {
      // The first file to name an entry wins; current-context from the first
      // file that sets it; missing files are skipped.
      {absent + ":" + first + ":" + second, "https://first-a", "t1"},
      {second + ":" + first, "https://second-b", "t2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EnvGuard env("KUBECONFIG", c.list);
    auto cfg = kube::LoadConfig(options_);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Host, c.host);
    EXPECT_EQ(cfg->BearerToken, c.token);
  }

  const std::string broken = dir_.Write("broken", "users: {");
  EnvGuard env("KUBECONFIG", first + ":" + broken);
  auto cfg = kube::LoadConfig(options_);
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().message(), HasSubstr(broken));

  EnvGuard none("KUBECONFIG", absent);
  auto nothing = kube::LoadConfig(options_);
  ASSERT_FALSE(nothing);
  EXPECT_THAT(nothing.error().message(), HasSubstr(absent));
}

// The operator's files keep anchors, tags and further documents, which both
// readers take alike, but lose repeated and merge keys, named by file.
TEST_F(LoadConfigTest, OperatorFilesRefuseOnlyRepeatedAndMergeKeys) {
  const std::string body =
      "clusters: [{name: a, cluster: &c {server: \"https://a\"}}]\n"
      "users: [{name: u, user: {token: !!str t}}]\n"
      "contexts: [{name: ctx, context: {cluster: a, user: u}}]\n"
      "current-context: ctx\n";
  const std::string fine = dir_.Write("fine", body + "---\nignored: *c\n");
  const std::string repeated = dir_.Write("repeated", body + "current-context: other\n");
  const std::string merged =
      dir_.Write("merged", "defaults: &d {token: t}\n" + body + "extra: {<<: *d}\n");
  {
    EnvGuard env("KUBECONFIG", fine);
    auto cfg = kube::LoadConfig(options_);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->BearerToken, "t");
  }
  struct Case {
    std::string file, want;
  } cases[] = {
      {repeated, "invalid configuration in \"" + repeated +
                     "\": a second key \"current-context\" in one mapping (line 5, column 1) is "
                     "refused: a kubeconfig must mean one thing to every reader"},
      {merged, "invalid configuration in \"" + merged +
                   "\": a merge key \"<<\" (line 6, column "
                   "9) is refused: a kubeconfig must mean one thing to every reader"},
  };
  for (const auto& c : cases) {
    EnvGuard env("KUBECONFIG", fine + ":" + c.file);
    auto cfg = kube::LoadConfig(options_);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.want);
  }
}

TEST_F(LoadConfigTest, InClusterServiceAccount) {
  dir_.Write("sa/token", "sa-token");
  dir_.Write("sa/ca.crt", "SA-CA");
  // KUBECONFIG takes precedence even inside a cluster; without it the
  // service account is used.
  struct Case {
    std::string host, want;
  } cases[] = {{"10.96.0.1", "https://10.96.0.1:443"}, {"fd00::1", "https://[fd00::1]:443"}};
  for (const auto& c : cases) {
    EnvGuard host("KUBERNETES_SERVICE_HOST", c.host);
    EnvGuard port("KUBERNETES_SERVICE_PORT", "443");
    auto cfg = kube::LoadConfig(options_);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Host, c.want);
    EXPECT_EQ(cfg->CAData, "SA-CA");
    EXPECT_EQ(cfg->BearerTokenFile, options_.ServiceAccountDir + "/token");
  }
}

TEST_F(LoadConfigTest, HomeKubeconfig) {
  dir_.Write("home/.kube/config", R"(
clusters: [{name: a, cluster: {server: "https://from-home"}}]
contexts: [{name: ctx, context: {cluster: a}}]
current-context: ctx
)");
  {
    // In-cluster variables without a service account fall through to home.
    EnvGuard home("HOME", dir_.path() + "/home");
    EnvGuard host("KUBERNETES_SERVICE_HOST", "10.0.0.1");
    EnvGuard port("KUBERNETES_SERVICE_PORT", "443");
    auto cfg = kube::LoadConfig(options_);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Host, "https://from-home");
  }
  // HOME unset: the user database names the home directory.
  EnvGuard home("HOME", std::nullopt);
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string expected = std::string(pw->pw_dir) + "/.kube/config";
  if (std::filesystem::exists(expected)) GTEST_SKIP() << expected << " exists on this machine";
  auto cfg = kube::LoadConfig(options_);
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().message(), HasSubstr(expected));
}

}  // namespace
