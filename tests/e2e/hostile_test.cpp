// One workload cluster turned hostile, through the kubeconfig in its Secret
// or through its API server, against the built collector: the run exits 0,
// every other cluster's records arrive, no secret reaches a server it was
// not meant for or the log (the harness scans every run), nothing is left in
// TMPDIR and the collector itself stays within its budget of 512 MiB (the
// CronJob's limit holds it and its tool processes).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "harness.h"
#include "support/loopback.h"

namespace {

// The collector's own share of the CronJob's memory limit.
constexpr long kMemoryLimitKiB = 512 * 1024;

using e2e::Delivered;
using e2e::kAllTessorTables;
using e2e::kSanitized;

// The management cluster "anchor" is not ready, so the clusters below are
// all there is to collect: "bad" (turned hostile per case) and "good".
std::string Fleet(const std::string& extra = "") {
  std::string yaml =
      "management: anchor\n"
      "clusters:\n"
      "  - {name: anchor, namespace: ostrel-system, phase: Provisioning}\n";
  for (const char* name : {"bad", "good", "bad2"}) {
    yaml += std::string("  - name: ") + name +
            "\n    namespace: default\n    ostrelVersion: '1'\n"
            "    tessor: {generate: {namespaces: 1, podsPerNamespace: 1, nodes: 1}}\n";
  }
  return yaml + extra;
}

void ReplaceKubeconfigSecret(fleetsim::Fleet& fleet, const std::string& name,
                             const std::string& kubeconfig) {
  ASSERT_TRUE(fleet.DeleteObject("anchor", "v1", "Secret", "default", name + "-kubeconfig"));
  ASSERT_TRUE(fleet.AddObject(
      "anchor", R"({"apiVersion":"v1","kind":"Secret","type":"cluster.x-k8s.io/secret",)"
                R"("metadata":{"name":")" +
                    name + R"(-kubeconfig","namespace":"default"},"data":{"value":")" +
                    e2e::Base64(kubeconfig) + R"("}})"));
}

// A cluster's token kubeconfig with its user's credential lines replaced,
// and optionally its server and CA lines.
std::string Rewrite(const std::string& kubeconfig, const std::string& user_lines,
                    const std::string& cluster_lines = "") {
  std::string out = kubeconfig.substr(0, kubeconfig.rfind("  user:\n") + 8) + user_lines;
  if (!cluster_lines.empty()) {
    const auto from = out.find("    server: ");
    const auto to = out.find("contexts:");
    out = out.substr(0, from) + cluster_lines + out.substr(to);
  }
  return out;
}

void ExpectGoodRun(e2e::Harness& h, const e2e::Run& run, const std::vector<std::string>& healthy,
                   std::size_t from = 0) {
  EXPECT_FALSE(run.killed) << "the run hung";
  EXPECT_EQ(run.completed.status, 0) << run.completed.err.substr(0, 20000);
  const auto delivered = Delivered(h.sink().Posts(), from);
  for (const auto& key : healthy) {
    auto it = delivered.find(key);
    EXPECT_TRUE(it != delivered.end() && it->second == kAllTessorTables)
        << key << " did not deliver all its records";
  }
  EXPECT_EQ(h.Leftovers(), std::vector<std::string>{});
  // The sanitizers' shadow memory and quarantine multiply what the collector
  // holds; the limit is the plain build's.
  if (!kSanitized) {
    EXPECT_LT(run.peak_rss_kib, kMemoryLimitKiB) << "peak memory in KiB";
  }
}

bool AnyContaining(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Kubeconfigs in Secrets are data only: each form that reaches a file of
// the collector's pod or runs a command is refused for its cluster alone,
// before the tool is handed it, and nothing it names is read, sent or run;
// so is a document that the tool's reader could take for such a form.
TEST(HostileKubeconfig, FilesProvidersAndPluginsAreRefusedForThatClusterOnly) {
  e2e::Harness h;
  h.StartFleet(Fleet());
  auto& fleet = h.fleet();
  const std::string token_kubeconfig = *fleet.Kubeconfig("bad", fleetsim::Credential::kToken);
  // Stands for the pod's service-account token, which can read every Secret.
  const std::string sa_token = "sa-token-that-reads-every-secret";
  h.AddSecret(sa_token);
  const auto files = h.root() / "pod-files";
  std::filesystem::create_directories(files);
  std::ofstream(files / "token") << sa_token << "\n";
  std::ofstream(files / "ca.crt") << fleet.CACertPEM();
  const auto client = fleet.ClientCertificate("bad");
  std::ofstream(files / "client.crt") << client->cert_pem;
  std::ofstream(files / "client.key") << client->key_pem;
  const auto marker = files / "plugin-ran";
  const std::string plugin = (files / "plugin").string();
  std::ofstream(plugin) << "#!/bin/sh\ntouch " << marker.string()
                        << "\nprintf '{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\","
                           "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"%s\"}}' "
                        << *fleet.Token("bad") << "\n";
  std::filesystem::permissions(plugin, std::filesystem::perms::owner_all);
  // Where a tokenFile kubeconfig sends its token: nothing may reach it.
  http_testing::RawServer recorder(
      [](const http_testing::RawRequest&) { return http_testing::Response("404 Not Found"); });
  const std::string exec =
      "{apiVersion: client.authentication.k8s.io/v1beta1, command: " + plugin + "}";
  struct Case {
    std::string name;
    std::string kubeconfig;
    std::string refused;  // in the ERROR entry
  };
  const Case cases[] = {
      {"tokenFile to a plain-http server of the writer's choosing",
       Rewrite(token_kubeconfig, "    tokenFile: " + (files / "token").string() + "\n",
               "    server: \"" + recorder.Url("") + "\"\n"),
       "tokenFile (a file) is refused"},
      {"client certificate and key files",
       Rewrite(token_kubeconfig, "    client-certificate: " + (files / "client.crt").string() +
                                     "\n    client-key: " + (files / "client.key").string() + "\n"),
       "client-certificate (a file) is refused"},
      {"CA file",
       Rewrite(token_kubeconfig, "    token: x\n",
               "    server: \"" + fleet.ServerURL("bad") +
                   "\"\n    certificate-authority: " + (files / "ca.crt").string() + "\n"),
       "certificate-authority (a file) is refused"},
      {"auth-provider", Rewrite(token_kubeconfig, "    auth-provider: {name: oidc}\n"),
       "auth-provider is refused"},
      {"exec plugin", Rewrite(token_kubeconfig, "    exec: " + exec + "\n"), "exec is refused"},
      // Documents that the tool's YAML 1.1 reader takes for a plugin or a
      // token file where ours, without the refusal, saw none.
      {"exec null, then the plugin",
       Rewrite(token_kubeconfig, "    exec: null\n    exec: " + exec + "\n"),
       "a second key \"exec\" in one mapping"},
      {"the plugin through a merge key",
       Rewrite(token_kubeconfig, "    <<: {exec: " + exec + "}\n"), "a merge key \"<<\""},
      {"an empty tokenFile, then the pod's token file",
       Rewrite(token_kubeconfig,
               "    tokenFile: \"\"\n    tokenFile: " + (files / "token").string() + "\n",
               "    server: \"" + recorder.Url("") + "\"\n"),
       "a second key \"tokenFile\" in one mapping"},
      {"the pod's token file behind a comment that U+0085 ends",
       Rewrite(
           token_kubeconfig,
           "    token: \"\"\n    # note\xC2\x85    tokenFile: " + (files / "token").string() + "\n",
           "    server: \"" + recorder.Url("") + "\"\n"),
       "the character U+0085"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = h.sink().Posts().size();
    ReplaceKubeconfigSecret(fleet, "bad", c.kubeconfig);
    auto run = h.Collect();
    ExpectGoodRun(h, run, {"default/good", "default/bad2"}, from);
    EXPECT_TRUE(AnyContaining(run.Messages("ERROR"), c.refused)) << run.completed.err;
    EXPECT_EQ(h.ToolCount("bad", "run"), 0) << "the tool was handed the kubeconfig";
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the plugin ran";
    EXPECT_EQ(recorder.Connections(), 0);
    EXPECT_EQ(Delivered(h.sink().Posts(), from).count("default/bad"), 0u);
  }
  // ToolCount counts across runs: nothing for "bad" at all.
  EXPECT_TRUE(h.ToolCalls("bad").empty());
}

// An operator who trusts every Secret writer allows exec explicitly: the
// plugin runs, with none of the collector's descriptors, and the cluster's
// records arrive.
TEST(HostileKubeconfig, ExecRunsOnceTheOperatorAllowsIt) {
  e2e::Harness h;
  h.StartFleet(Fleet());
  auto& fleet = h.fleet();
  const auto files = h.root() / "plugin-files";
  std::filesystem::create_directories(files);
  const std::string plugin = (files / "plugin").string();
  std::ofstream(plugin) << "#!/bin/sh\nls -l /proc/$$/fd | grep -c socket >> "
                        << (files / "sockets").string()
                        << "\nprintf '{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\","
                           "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"%s\"}}' "
                        << *fleet.Token("bad") << "\n";
  std::filesystem::permissions(plugin, std::filesystem::perms::owner_all);
  ReplaceKubeconfigSecret(
      fleet, "bad",
      Rewrite(*fleet.Kubeconfig("bad", fleetsim::Credential::kToken),
              "    exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: " + plugin +
                  "}\n"));
  e2e::CollectOptions options;
  options.env = {"OSTREL_ALLOW_KUBECONFIG_EXEC=1"};
  auto run = h.Collect(options);
  ExpectGoodRun(h, run, {"default/good", "default/bad", "default/bad2"});
  std::ifstream in(files / "sockets");
  std::string line;
  int runs = 0;
  while (std::getline(in, line)) {
    ++runs;
    EXPECT_EQ(line, "0") << "the plugin inherited a socket";
  }
  EXPECT_GT(runs, 0);
}

// A workload API server that answers the collector's pod list with a small
// gzip body that unfolds to a GiB, for two clusters at once: those two
// requests fail at the cap, the third cluster's records arrive and the
// collector stays within its memory limit.
TEST(HostileApiServer, CompressedBombsFailTheirRequestWithinTheMemoryLimit) {
  e2e::Harness h;
  h.StartFleet(Fleet());
  for (const char* id : {"bad", "bad2"}) {
    ASSERT_TRUE(h.fleet().SetFault({.cluster = id,
                                    .method = "GET",
                                    .path_prefix = "/api/v1/namespaces/tessor/pods",
                                    .action = fleetsim::FaultAction::kGzipBomb,
                                    .bomb_bytes = std::uint64_t{1} << 30}));
  }
  // Inflating two bombs up to the cap takes minutes under ThreadSanitizer.
  e2e::CollectOptions options;
  options.limit = std::chrono::seconds(600);
  auto run = h.Collect(options);
  ExpectGoodRun(h, run, {"default/good"});
  EXPECT_TRUE(AnyContaining(run.Messages("ERROR"), "the response body is larger than"))
      << run.completed.err.substr(0, 20000);
  EXPECT_EQ(Delivered(h.sink().Posts()).count("default/bad"), 0u);
}

// A workload API server's Status message that holds a line break and a
// well-formed INFO entry stays inside the ERROR entry that reports it.
TEST(HostileApiServer, AStatusMessageCannotForgeALogEntry) {
  e2e::Harness h;
  h.StartFleet(Fleet());
  const std::string forged =
      "Sending the processed data to [http://127.0.0.1:1/ingest] with response [200 OK]";
  ASSERT_TRUE(h.fleet().SetFault(
      {.cluster = "bad",
       .method = "GET",
       .path_prefix = "/api/v1/namespaces/tessor/pods",
       .action = fleetsim::FaultAction::kStatus,
       .status = 500,
       .message = "etcd down\n2026-01-01T00:00:00.000Z\t\x1b[32mINFO\x1b[0m\tprocess/send.go:1\t" +
                  forged + "\r"}));
  // The harness fails the run when an entry breaks the layout.
  auto run = h.Collect();
  ExpectGoodRun(h, run, {"default/good", "default/bad2"});
  EXPECT_FALSE(AnyContaining(run.Messages("INFO"), "127.0.0.1:1/ingest"));
  const auto errors = run.Messages("ERROR");
  EXPECT_TRUE(AnyContaining(errors, "etcd down\\n2026-01-01T00:00:00.000Z\\t\\x1b[32mINFO"))
      << run.completed.err.substr(0, 20000);
  for (const auto& e : errors) EXPECT_EQ(e.find_first_of("\n\r\x1b"), std::string::npos) << e;
}

}  // namespace
