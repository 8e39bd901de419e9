// A kubeconfig from a Secret is read twice: by us, to check it holds only
// data, and by the tool, which loads the same bytes as kubectl does. For
// every tricky document below either we refuse it, or kubectl resolves the
// current context to the same server, user and credentials as our model.
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/any.h"
#include "platform/kube/internal.h"
#include "platform/kube/kube.h"
#include "platform/strings/strings.h"
#include "support/env_guard.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace kube = platform::kube;
namespace json = platform::json;
using testsupport::EnvGuard;
using testsupport::TempDir;

namespace {

constexpr char kKubectl[] = "/usr/bin/kubectl";

// The credentials and connection of the current context, by kubeconfig
// field; empty ones left out.
using Resolved = std::map<std::string, std::string>;

// Leaving out empty values makes an absent, a null and an empty field compare equal. A document
// with an empty token and a username thus resolves to the username alone on both sides.
void Put(Resolved& r, const std::string& field, const std::string& value) {
  if (!value.empty()) r[field] = value;
}

// Puts our reading into the same field names and formats that FromKubectl uses; a change to one of
// the two functions needs the same change in the other.
Resolved FromModel(const kube::Config& c) {
  Resolved r;
  Put(r, "server", c.Host);
  // The model holds decoded bytes, so they are encoded again. This also removes differences in
  // wrapping: Q0Et and REFUQQ== on two lines come out as Q0EtREFUQQ==.
  Put(r, "certificate-authority-data", platform::strings::EncodeBase64(c.CAData));
  // False becomes empty and is left out, just as FromKubectl records this field only when it is
  // true.
  Put(r, "insecure-skip-tls-verify", c.Insecure ? "true" : "");
  Put(r, "tls-server-name", c.TLSServerName);
  Put(r, "proxy-url", c.ProxyURL);
  Put(r, "token", c.BearerToken);
  Put(r, "tokenFile", c.BearerTokenFile);
  Put(r, "client-certificate-data", platform::strings::EncodeBase64(c.CertData));
  Put(r, "client-key-data", platform::strings::EncodeBase64(c.KeyData));
  Put(r, "username", c.Username);
  Put(r, "password", c.Password);
  if (c.Exec) {
    Put(r, "exec.command", c.Exec->Command);
    // The bar after each argument keeps order and boundaries visible: the arguments --a and b give
    // "--a|b|", which differs from one argument "--a b". An empty list leaves no entry at all.
    for (const auto& a : c.Exec->Args) r["exec.args"] += a + "|";
    for (const auto& [k, v] : c.Exec->Env) r["exec.env"] += k + "=" + v + "|";
  }
  return r;
}

// Finds the entry with the given name in one of the kubeconfig's lists, or null if the list is
// missing, is no array or has no such entry. The result points into root and is valid only as long
// as root is.
const json::Any* Named(const json::Any& root, const char* list, const std::string& name) {
  const json::Any* items = root.Find(list);
  if (items == nullptr || !items->is_array()) return nullptr;
  for (const auto& item : items->as_array()) {
    const json::Any* n = item.Find("name");
    if (n != nullptr && n->is_string() && n->as_string() == name) return &item;
  }
  return nullptr;
}

// Accepts a null object, so lookups can be chained without a check at each step. A missing key and
// a value that is not a string both give empty text, which Put then leaves out.
std::string String(const json::Any* object, const char* key) {
  const json::Any* v = object == nullptr ? nullptr : object->Find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// kubectl's view of the current context; the error text when it refuses
// the document.
std::variant<Resolved, std::string> FromKubectl(const std::string& file, const std::string& home) {
  // The raw flag is needed because kubectl otherwise prints placeholders instead of tokens and key
  // data. HOME points to a directory of the test, so that no kubeconfig in the real home directory
  // plays a part.
  auto run = testsupport::Run(
      kKubectl, {"kubectl", "config", "view", "--raw", "--kubeconfig", file, "-o", "json"},
      {"HOME=" + home});
  if (run.status != 0) return "kubectl failed: " + run.err;
  auto root = json::ParseAny(run.out);
  if (!root) return "kubectl printed no JSON: " + run.out;
  const std::string current = String(&*root, "current-context");
  // The lookup repeats the steps of a kubeconfig client: the current context names a cluster and a
  // user, and each of these is then searched for in its own list.
  const json::Any* context = Named(*root, "contexts", current);
  if (context == nullptr) return "kubectl found no context " + current;
  const json::Any* ctx = context->Find("context");
  const json::Any* cluster = Named(*root, "clusters", String(ctx, "cluster"));
  const json::Any* user = Named(*root, "users", String(ctx, "user"));
  // A missing cluster is an error, but a missing user is not: further down, the cluster's fields
  // are then returned without credentials.
  if (cluster == nullptr) return "kubectl found no cluster";
  Resolved r;
  const json::Any* c = cluster->Find("cluster");
  // FromModel has no field for the path in certificate-authority. It is read here so that the
  // comparison fails if kubectl takes a file from a document that we accepted as holding only
  // data.
  for (const char* key : {"server", "certificate-authority-data", "certificate-authority",
                          "tls-server-name", "proxy-url"}) {
    Put(r, key, String(c, key));
  }
  if (const json::Any* insecure = c->Find("insecure-skip-tls-verify");
      insecure != nullptr && insecure->as_bool()) {
    r["insecure-skip-tls-verify"] = "true";
  }
  const json::Any* u = user == nullptr ? nullptr : user->Find("user");
  if (u == nullptr) return r;
  // The two paths client-certificate and client-key are read for the same reason: our side never
  // has them, so finding one counts as a disagreement.
  for (const char* key : {"token", "tokenFile", "client-certificate-data", "client-key-data",
                          "client-certificate", "client-key", "username", "password"}) {
    Put(r, key, String(u, key));
  }
  // Has no counterpart in FromModel either, so an auth-provider that kubectl sees in an accepted
  // document makes the maps differ.
  if (const json::Any* provider = u->Find("auth-provider"); provider != nullptr) {
    r["auth-provider"] = json::Encode(*provider);
  }
  // A null exec counts as none, as in the case with a token beside it.
  if (const json::Any* exec = u->Find("exec"); exec != nullptr && !exec->is_null()) {
    Put(r, "exec.command", String(exec, "command"));
    if (const json::Any* args = exec->Find("args"); args != nullptr && args->is_array()) {
      // Arguments and variables are joined exactly as in FromModel, since the results are compared
      // as text: K with the value v gives "K=v|".
      for (const auto& a : args->as_array()) r["exec.args"] += a.as_string() + "|";
    }
    if (const json::Any* env = exec->Find("env"); env != nullptr && env->is_array()) {
      for (const auto& e : env->as_array()) {
        r["exec.env"] += String(&e, "name") + "=" + String(&e, "value") + "|";
      }
    }
  }
  return r;
}

// A block-style kubeconfig with one cluster, user and context, the cluster's
// and user's lines given.
std::string Doc(const std::string& user_lines,
                const std::string& cluster_lines = "    server: https://h:6443\n") {
  // The given lines go below "cluster:" and "user:" unchanged, so they need an indent of four
  // blanks and a line break at the end. A whole mapping in flow style works as well, as in the
  // case with explicit and flow keys.
  return "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n" + cluster_lines +
         "users:\n- name: u\n  user:\n" + user_lines +
         "contexts:\n- name: x\n  context: {cluster: c, user: u}\ncurrent-context: x\n";
}

// Written in flow style on one line, so that it can follow "exec:" directly or stand inside
// another mapping. Accepted and refused cases share it, and what differs is only the text around
// it.
const std::string kExec =
    "{apiVersion: client.authentication.k8s.io/v1beta1, command: get-token, args: [--a, b], "
    "env: [{name: K, value: v}]}";

// Ends in the user's lines, which follow.
const std::string kLastUser =
    "clusters: [{name: c, cluster: {server: https://h}}]\ncontexts: [{name: x, context: {cluster: "
    "c, user: u}}]\ncurrent-context: x\nusers:\n- name: u\n  user:\n    username: a\n";

// One document and our expected verdict on it. The name appears in the trace of a failure.
struct Case {
  std::string name;
  std::string doc;
  bool accepted;  // by us; then kubectl must agree
};

TEST(KubeconfigReaders, KubectlResolvesWhatWeAcceptAlike) {
  // The comparison needs the real program, so on a machine without it the whole test is skipped,
  // including the checks of our own verdicts.
  if (!std::filesystem::exists(kKubectl)) GTEST_SKIP() << "no kubectl";
  // Takes the variable away for the length of the test, so that a kubeconfig named in the
  // developer's environment cannot mix with the files written here.
  EnvGuard no_kubeconfig("KUBECONFIG", std::nullopt);
  TempDir dir;
  const std::string home = dir.path() + "/home";
  std::filesystem::create_directories(home);
  // A false at the end of a case says only that we refuse the document; kubectl is not asked about
  // it and may well accept it. Some cases turn on escapes: "to\x6Ben" is another spelling of
  // token, as 6B is the letter k, and so repeats that key, whereas Token and token are different
  // keys and are accepted.
  const Case cases[] = {
      // Forms every writer uses, and the quieter corners of YAML and JSON.
      {"plain",
       Doc("    token: abc\n",
           "    server: https://h:6443\n"
           "    certificate-authority-data: Q0EtREFUQQ==\n"
           "    tls-server-name: api.internal\n"
           "    proxy-url: http://proxy:3128\n"),
       true},
      {"json",
       R"({"apiVersion":"v1","kind":"Config","clusters":[{"name":"c","cluster":{"server":"https://h"}}],)"
       R"("users":[{"name":"u","user":{"client-certificate-data":"Q0VSVA==","client-key-data":"S0VZ"}}],)"
       R"("contexts":[{"name":"x","context":{"cluster":"c","user":"u"}}],"current-context":"x"})",
       true},
      {"json with escapes",
       R"({"clusters":[{"name":"c","cluster":{"server":"https:\u002f\u002fh"}}],)"
       R"("users":[{"name":"u","user":{"\u0074oken":"a\"b\\c\u00e9\t"}}],)"
       R"("contexts":[{"name":"x","context":{"cluster":"c","user":"u"}}],"current-context":"x"})",
       true},
      {"json with a repeated key",
       R"({"clusters":[{"name":"c","cluster":{"server":"https://h"}}],)"
       R"("users":[{"name":"u","user":{"token":"a","token":"b"}}],)"
       R"("contexts":[{"name":"x","context":{"cluster":"c","user":"u"}}],"current-context":"x"})",
       false},
      {"quoted and escaped keys", Doc("    \"username\": alice\n    'password': \"s\\x65cret\"\n"),
       true},
      {"explicit and flow keys", Doc("    ? token\n    : abc\n", "    {server: https://h}\n"),
       true},
      {"keys that differ in case only", Doc("    Token: a\n    token: b\n"), true},
      {"byte order mark and CRLF",
       "\xEF\xBB\xBF"
       "clusters:\r\n- name: c\r\n  cluster: {server: https://h}\r\nusers:\r\n"
       "- name: u\r\n  user: {token: abc}\r\ncontexts:\r\n- name: x\r\n  context: {cluster: c, "
       "user: u}\r\ncurrent-context: x\r\n",
       true},
      {"markers and a comment",
       "---\n# written by hand\n" + Doc("    token: abc # note\n") + "...\n", true},
      {"folded, literal and multi-line plain texts",
       Doc("    username: first\n      second\n    password: |-\n      p\n      q\n",
           "    server: >-\n      https://h\n    certificate-authority-data: |\n      Q0Et\n"
           "      REFUQQ==\n"),
       true},
      {"a quoted null and a non-specific tag", Doc("    username: \"null\"\n    password: ! 123\n"),
       true},
      {"nesting in a member nobody reads",
       Doc("    token: abc\n    extra: " + std::string(200, '[') + std::string(200, ']') + "\n"),
       true},
      // Empty, null and absent.
      {"exec null beside a token", Doc("    token: abc\n    exec: null\n"), true},
      {"empty token and tokenFile", Doc("    token: \"\"\n    tokenFile: ''\n    username: a\n"),
       true},
      {"null token", Doc("    token:\n    tokenFile: ~\n"), true},
      {"exec plugin", Doc("    exec: " + kExec + "\n"), true},
      {"empty exec", Doc("    exec: {}\n"), false},
      // Repeated keys: the first is ours, the last the tool's.
      {"exec null, then exec", Doc("    exec: null\n    exec: " + kExec + "\n"), false},
      {"empty tokenFile, then a tokenFile",
       Doc("    tokenFile: \"\"\n    tokenFile: "
           "/var/run/secrets/kubernetes.io/serviceaccount/token\n"),
       false},
      {"a key repeated through an escape", Doc("    token: a\n    \"to\\x6Ben\": b\n"), false},
      {"a repeated server",
       Doc("    token: abc\n", "    server: https://h\n    server: https://evil\n"), false},
      {"a repeated key nobody reads", "preferences: {a: 1, a: 2}\n" + Doc("    token: abc\n"),
       false},
      // Merge keys, anchors, aliases and tags.
      {"merge key", Doc("    token: \"\"\n    <<: {exec: " + kExec + "}\n"), false},
      {"quoted merge key", Doc("    \"<<\": {token: abc}\n"), false},
      {"anchor and alias", Doc("    username: &n alice\n    password: *n\n"), false},
      {"anchor only", Doc("    token: &t abc\n"), false},
      {"str tag", Doc("    token: !!str abc\n"), false},
      {"binary tag", Doc("    token: !!binary YWJj\n"), false},
      {"local tag on a mapping", Doc("    token: abc\n", "    !x {server: https://h}\n"), false},
      {"non-specific tag on a mapping", Doc("    ! {token: abc}\n"), false},
      {"two documents", Doc("    token: abc\n") + "---\n" + Doc("    tokenFile: /etc/hostname\n"),
       false},
      // Names: both readers refuse a name given twice in one file.
      {"several users and contexts",
       "clusters: [{name: a, cluster: {server: https://a}}, {name: b, cluster: {server: "
       "https://b}}]\nusers: [{name: u1, user: {token: one}}, {name: u2, user: {username: two, "
       "password: p}}]\ncontexts: [{name: x, context: {cluster: a, user: u1}}, {name: z, context: "
       "{cluster: b, user: u2}}]\ncurrent-context: z\n",
       true},
      {"a context named y, a boolean in YAML 1.1",
       "clusters: [{name: a, cluster: {server: https://a}}, {name: b, cluster: {server: "
       "https://b}}]\nusers: [{name: u1, user: {token: one}}, {name: u2, user: {username: two, "
       "password: p}}]\ncontexts: [{name: x, context: {cluster: a, user: u1}}, {name: y, context: "
       "{cluster: b, user: u2}}]\ncurrent-context: y\n",
       false},
      {"a user named twice",
       "clusters: [{name: c, cluster: {server: https://h}}]\nusers: [{name: u, user: {token: a}}, "
       "{name: u, user: {exec: " +
           kExec +
           "}}]\ncontexts: [{name: x, context: {cluster: c, user: "
           "u}}]\ncurrent-context: x\n",
       false},
      {"a context named twice",
       "clusters: [{name: a, cluster: {server: https://a}}, {name: b, cluster: {server: "
       "https://b}}]\nusers: [{name: u, user: {token: a}}]\ncontexts: [{name: x, context: "
       "{cluster: a, user: u}}, {name: x, context: {cluster: b, user: u}}]\ncurrent-context: x\n",
       false},
      // YAML 1.1 types: the tool's reader takes these plain words for
      // booleans and numbers.
      {"yes for true",
       Doc("    token: abc\n", "    server: https://h\n    insecure-skip-tls-verify: yes\n"), true},
      {"a quoted boolean",
       Doc("    token: abc\n", "    server: https://h\n    insecure-skip-tls-verify: \"true\"\n"),
       false},
      {"a boolean word as a token", Doc("    token: on\n"), false},
      {"a hexadecimal token", Doc("    token: 0x1F\n"), false},
      {"an underscored number", Doc("    token: 1_000\n"), false},
      {"a float", Doc("    token: .5e3\n"), false},
      {"texts that look almost like numbers",
       Doc("    username: 0123abc\n    password: 2024-01-01\n", "    server: 1:20\n"), true},
      {"a boolean key nobody reads", "y: 1\n" + Doc("    token: abc\n"), false},
      {"a numeric argument",
       Doc("    exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: c, args: [1]}\n"),
       false},
      // Characters that end a line for one reader only, or for none.
      {"NEL ends a comment", Doc("    token: \"\"\n    # x\xC2\x85    tokenFile: /etc/hostname\n"),
       false},
      {"LS ends a comment",
       Doc("    token: \"\"\n    # x\xE2\x80\xA8    tokenFile: /etc/hostname\n"), false},
      {"CR ends a comment", Doc("    token: \"\"\n    # x\r    tokenFile: /etc/hostname\n"), false},
      {"a control character", Doc("    token: \"a\x01\"\n"), false},
      {"an escape yaml-cpp does not write as UTF-8", Doc("    token: \"a\\N\"\n"), false},
      // Block texts at the end of the document, where the readers differ
      // on the final line breaks a text keeps.
      {"a literal text last", kLastUser + "    password: |\n      p\n\n\n", true},
      {"a text that keeps its final breaks last", kLastUser + "    password: |+\n      p\n\n\n",
       false},
      {"not UTF-8", Doc("    token: \"a\xFF\"\n"), false},
      // Base64: only line breaks may wrap it.
      {"base64 with a blank",
       Doc("    token: abc\n",
           "    server: https://h\n    certificate-authority-data: \"Q0E= \"\n"),
       false},
      {"unpadded base64",
       Doc("    token: abc\n", "    server: https://h\n    certificate-authority-data: Q0E\n"),
       false},
      // Forms we do not follow at all.
      {"auth-provider", Doc("    auth-provider: {name: oidc}\n"), false},
      {"an absent context",
       "clusters: [{name: c, cluster: {server: https://h}}]\ncurrent-context: nowhere\n", false},
  };
  // Exec is allowed because some accepted cases contain a plugin, while the rest of the document
  // must still be data only.
  const kube::KubeconfigPolicy secret{.DataOnly = true, .AllowExec = true};
  // Counts accepted documents only, so the files are named k0, k1 and so on without gaps, and each
  // document has a file of its own.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ours = kube::ConfigFromKubeconfig(c.doc, secret);
    // Both directions matter: a refusal we did not expect fails the test just as a wrong
    // acceptance does. It stops at the first wrong verdict and prints our error, or the word
    // accepted.
    ASSERT_EQ(ours.has_value(), c.accepted) << (ours ? "accepted" : ours.error().message());
    // For a refused document there is no model to compare, so kubectl is not run.
    if (!ours) continue;
    // The file gets the very bytes our reader was given, including byte order marks and carriage
    // returns, since the two readers can differ over just these.
    const std::string file = dir.Write("k" + std::to_string(n++), c.doc);
    auto theirs = FromKubectl(file, home);
    // Has to come before the comparison, because std::get throws when the variant holds the error
    // text instead. The message after it is evaluated only on failure, when the text is there.
    ASSERT_TRUE(std::holds_alternative<Resolved>(theirs)) << std::get<std::string>(theirs);
    // Compares whole maps, so a field that only one side has counts as a disagreement just as a
    // different value does.
    EXPECT_EQ(FromModel(*ours), std::get<Resolved>(theirs));
  }
}

}  // namespace
