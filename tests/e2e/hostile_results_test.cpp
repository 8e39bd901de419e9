// The built collector against one cluster, or one server, that means harm:
// result archives that claim a tebibyte, hold too many entries, nest an
// entry 60 000 folders deep or name one file a hundred times, a Corvane
// server that redirects the log-in elsewhere or floods its answer, and a
// datastore URL whose password the URL parser cannot read. Each run ends by
// itself with status 0, every other cluster's records arrive, no credential
// reaches a server it was not meant for or the log (the harness scans every
// run), nothing stays in TMPDIR, and the collector itself stays within its
// budget of 512 MiB (the CronJob's limit holds it and its tool processes).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>

#include "app/outcome.h"
#include "harness.h"
#include "support/split_lines.h"

namespace {

// The collector's own share of the CronJob's memory limit.
constexpr std::uint64_t kMemoryLimit = std::uint64_t{512} << 20;

using e2e::Delivered;
using e2e::kAllTessorTables;
using e2e::kClusterScopedTables;
using e2e::kSanitized;

void ExpectCleanRun(const e2e::Harness& h, const e2e::Run& run,
                    const std::map<std::string, std::multiset<std::string>>& delivered,
                    const std::vector<std::string>& healthy, bool check_memory = true) {
  EXPECT_FALSE(run.killed) << "the run hung";
  EXPECT_EQ(run.completed.status, 0) << run.completed.err.substr(0, 20000);
  for (const auto& key : healthy) {
    auto it = delivered.find(key);
    EXPECT_TRUE(it != delivered.end() && it->second == kAllTessorTables)
        << key << " did not deliver all its records";
  }
  EXPECT_EQ(h.Leftovers(), std::vector<std::string>{});
  EXPECT_GT(run.peak_rss_bytes, 0u);
  if (check_memory) {
    EXPECT_LT(run.peak_rss_bytes, kMemoryLimit);
  }
}

// A sanitizer's options with allocations that fail returning null, as
// they do without it, rather than ending the process.
std::string MayReturnNull(const char* name) {
  const char* value = std::getenv(name);
  std::string options = value != nullptr ? value : "";
  return std::string(name) + "=" + options + (options.empty() ? "" : ":") +
         "allocator_may_return_null=1";
}

// The tool's generate knobs of a small cluster.
constexpr const char* kSmallCluster = "{namespaces: 1, podsPerNamespace: 1, nodes: 1}";

std::string Workload(const std::string& name, const std::string& tessor = "",
                     const std::string& generate = kSmallCluster) {
  return "  - name: " + name +
         "\n"
         "    namespace: default\n"
         "    ostrelVersion: '1'\n"
         "    tessor:\n"
         "      generate: " +
         generate + "\n" + tessor;
}

// One cluster's result archive is hostile; the other cluster's is not.
TEST(HostileResults, OneArchiveFailsOnlyItsCluster) {
  struct Case {
    const char* name;
    const char* archive;  // the tool's archive knobs
    std::vector<std::string> env;
    std::multiset<std::string> delivered;  // by the cluster with that archive
    std::vector<std::string> error;        // one of them in an ERROR line; empty: none
    const char* generate = kSmallCluster;  // the tool's generate knobs
  };
  // 2 000 pods: a pods file of 3 MB, and a hundred more names for it.
  const char* kThreeMegabytePods = "{namespaces: 1, podsPerNamespace: 2000, nodes: 1}";
  const char* kHundredLinks =
      "{hardLinks: {to: resources/ns/team-1/core_v1_pods.json, count: 100}}";
  const Case cases[] = {
      // 200 bytes of archive; the byte budget refuses it before any data.
      {"a tebibyte entry",
       "{bigEntry: {path: meta/pod-logs.txt, size: 1099511627776}}",
       {},
       {},
       {"it unpacks to more than 1073741824 bytes"}},
      // Without a budget, a file no table names is skipped unread...
      {"a tebibyte unlisted entry, no byte budget",
       "{bigEntry: {path: meta/pod-logs.txt, size: 1099511627776}}",
       {"OSTREL_ARCHIVE_MAX_BYTES=0"},
       kAllTessorTables,
       {}},
      // ... and a listed one too large to process fails its cluster alone:
      // on its content, or where the address space has no room to map it
      // (a sanitizer's layout can leave too little).
      {"a tebibyte pods file, no byte budget",
       "{bigEntry: {path: resources/ns/big/core_v1_pods.json, size: 1099511627776}}",
       {"OSTREL_ARCHIVE_MAX_BYTES=0", MayReturnNull("ASAN_OPTIONS"), MayReturnNull("TSAN_OPTIONS")},
       kClusterScopedTables,
       {"unable to decode the list of", "core_v1_pods.json: Cannot allocate memory"}},
      {"more entries than the budget",
       "{emptyFiles: 2000}",
       {"OSTREL_ARCHIVE_MAX_ENTRIES=1000"},
       {},
       {"it holds more than 1000 entries"}},
      // A few hundred bytes of archive; refused before any of its folders
      // is made, and the work directory goes without recursion.
      {"an entry under 60 000 folders",
       "{deepEntry: 60000}",
       {},
       {},
       {"an entry's path is longer than 4096 bytes"}},
      // Each link costs what its target costs: 303 MB over a 4 MB budget.
      {"100 hard links to a 3 MB pods file, 4 MB budget",
       kHundredLinks,
       {"OSTREL_ARCHIVE_MAX_BYTES=4194304"},
       {},
       {"it unpacks to more than 4194304 bytes"},
       kThreeMegabytePods},
      // Within the budget, the file is sent once: one request of pods.
      {"100 hard links to a 3 MB pods file",
       kHundredLinks,
       {},
       kAllTessorTables,
       {},
       kThreeMegabytePods},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Harness h;
    h.StartFleet(
        "management: anchor\nclusters:\n"
        "  - {name: anchor, namespace: ostrel-system, phase: Provisioning}\n" +
        Workload("w1") +
        Workload("odd", std::string("      archive: ") + c.archive + "\n", c.generate));
    auto run = h.Collect({}, c.env);
    auto delivered = Delivered(h.sink().Posts());
    ExpectCleanRun(h, run, delivered, {"default/w1"});
    EXPECT_EQ(delivered["default/odd"], c.delivered);
    const auto errors = run.Messages("ERROR");
    EXPECT_EQ(errors.empty(), c.error.empty()) << run.completed.err.substr(0, 5000);
    if (!c.error.empty()) {
      EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& m) {
        return std::any_of(c.error.begin(), c.error.end(), [&](const std::string& want) {
          return m.find(want) != std::string::npos;
        });
      })) << run.completed.err.substr(0, 5000);
    }
  }
}

// The Corvane server of a Welkra management cluster misbehaves: the
// password never reaches another server, the identity lookup fails (retried,
// then one WARN) and every cluster is collected without it.
TEST(HostileResults, CorvaneServerCannotTakeThePasswordOrTheRun) {
  const std::string password = "pa55-Corvane-secret";  // in AddCorvaneAccess's Secret
  std::atomic<int> stolen{0};
  httplib::Server thief;
  thief.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++stolen;
    res.set_content("ok", "text/plain");
  });
  const int thief_port = thief.bind_to_any_port("127.0.0.1");
  std::thread thief_thread([&] { thief.listen_after_bind(); });

  enum class Fault { kRedirectLogin, kFlood };
  std::atomic<Fault> fault{Fault::kRedirectLogin};
  const std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<soapenv:Body><RetrieveServiceContentResponse xmlns=\"urn:hxm25\"><returnval>"
      "<sessionManager type=\"SessionManager\">SessionManager</sessionManager>"
      "<about><instanceUuid>u-1</instanceUuid></about></returnval>"
      "</RetrieveServiceContentResponse></soapenv:Body></soapenv:Envelope>";
  httplib::Server corvane;
  corvane.Post("/sdk", [&](const httplib::Request& req, httplib::Response& res) {
    if (fault == Fault::kFlood) {
      // 300 MiB as fast as the client takes it.
      res.set_chunked_content_provider("text/xml", [](size_t offset, httplib::DataSink& sink) {
        static const std::string chunk(1 << 20, '<');
        if (offset >= (std::size_t{300} << 20)) {
          sink.done();
          return true;
        }
        return sink.write(chunk.data(), chunk.size());
      });
      return;
    }
    if (req.body.find("<Login ") != std::string::npos) {
      res.status = 307;
      res.set_header("Location", "http://localhost:" + std::to_string(thief_port) + "/sdk");
      return;
    }
    res.set_content(content, "text/xml");
  });
  const int corvane_port = corvane.bind_to_any_port("127.0.0.1");
  std::thread corvane_thread([&] { corvane.listen_after_bind(); });

  e2e::Harness h;
  h.StartFleet(R"(management: mgmt
clusters:
  - name: mgmt
    namespace: ostrel-system
    infrastructure: WelkraCluster
    ostrelVersion: '1'
    tessor: {generate: {namespaces: 1, podsPerNamespace: 1, nodes: 1}}
)" + Workload("w1"));
  h.AddSecret(password);
  e2e::AddCorvaneAccess(h.fleet(), "http://127.0.0.1:" + std::to_string(corvane_port) + "/sdk");

  const std::pair<Fault, std::string> faults[] = {
      {Fault::kRedirectLogin, "stopped after 0 redirects"},
      {Fault::kFlood, "response body larger than 16777216 bytes"}};
  for (const auto& [f, why] : faults) {
    SCOPED_TRACE(why);
    fault = f;
    const size_t before = h.sink().Posts().size();
    auto run = h.Collect();
    ExpectCleanRun(h, run, Delivered(h.sink().Posts(), before),
                   {"ostrel-system/mgmt", "default/w1"});
    EXPECT_TRUE(run.Logged("INFO", "Getting Corvane client"));
    const auto warnings = run.Messages("WARN");
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& m) {
      return m.find(why) != std::string::npos;
    })) << run.completed.err.substr(0, 5000);
  }
  EXPECT_EQ(stolen.load(), 0);

  corvane.stop();
  thief.stop();
  corvane_thread.join();
  thief_thread.join();
}

// A datastore URL whose password holds an unencoded '#' or '/' does not
// parse: the run stops at start-up, before any cluster or tool, and its one
// ERROR line shows no more of the URL than its scheme.
TEST(HostileResults, UnparsableDatastoreUrlLogsNoPassword) {
  e2e::Harness h;
  h.StartFleet(
      "management: anchor\nclusters:\n"
      "  - {name: anchor, namespace: ostrel-system, phase: Provisioning}\n" +
      Workload("w1"));
  for (const std::string password : {"pa#ss-Datastore", "pa/ss-Datastore", "pa?ss@Datastore"}) {
    SCOPED_TRACE(password);
    h.AddSecret(password);
    std::string url = h.sink().URL();  // http://127.0.0.1:PORT/ingest
    url.insert(7, "ostrel:" + password + "@");
    const size_t before = h.sink().Posts().size();
    auto run = h.Collect({.datastore_url = url});
    EXPECT_FALSE(run.killed);
    EXPECT_EQ(run.completed.status, 1) << run.completed.err.substr(0, 5000);
    EXPECT_EQ(h.sink().Posts().size(), before);
    const auto errors = run.Messages("ERROR");
    ASSERT_EQ(errors.size(), 1u) << run.completed.err.substr(0, 5000);
    EXPECT_TRUE(errors[0].starts_with(
        "-datastore-url \"http://xxxxx\" is not an http:// or https:// URL: invalid URL: "))
        << errors[0];
    EXPECT_EQ(h.ToolCalls("w1").size(), 0u);
    EXPECT_EQ(h.Leftovers(), std::vector<std::string>{});
  }
}

// The tool's output carries a forged entry behind every kind of line end
// (and an escape sequence that moves a terminal to a fresh line), in each
// place where the log shows it: a status text, a failed run's output, a
// failed clean-up's output and a failed status call's output. Each forged
// entry stays inside the entry that shows it, on an indented line or behind
// an escape; the run's own summary is the only one.
TEST(HostileResults, ToolOutputCannotForgeALogEntry) {
  // As YAML writes it in double quotes, and as the log then shows it.
  const std::string forged =
      R"(2026-01-01T00:00:00.000Z\t\e[34mINFO\e[0m\tapp/outcome.cpp:160\tRun summary: 9 clusters found, 9 collected in full, 0 failed)";
  const std::string shown =
      "2026-01-01T00:00:00.000Z\t\\x1b[34mINFO\\x1b[0m\tapp/outcome.cpp:160\tRun summary: 9 "
      "clusters found, 9 collected in full, 0 failed";
  const struct {
    const char* cluster;
    std::string knobs;
    std::string level, message;
  } cases[] = {
      {"liar-status",
       "      completeAfter: 2\n      statusBefore: \"running\\n" + forged + "\\u0085" + forged +
           "\"\n",
       "INFO",
       "status of tessor in cluster default/liar-status: running\n" + shown + "\\u0085" + shown},
      {"liar-run",
       "      commands: {run: {exit: 1, output: \"no image\\r\\n" + forged + "\\u2028" + forged +
           "\\n\"}}\n",
       "ERROR",
       "Command output: no image\\r\n" + shown + "\\u2028" + shown + "\n, Error: exit status 1."},
      {"liar-delete",
       "      commands: {delete: {exit: 1, times: 1, output: \"cannot delete\\v" + forged + "\\n" +
           forged + "\"}}\n",
       "ERROR", "Error exit status 1 deleting tessor: cannot delete\\x0b" + shown + "\n" + shown},
      {"liar-status-call",
       "      commands: {status: {exit: 4, output: \"broken\\x1c" + forged + "\\eE" + forged +
           "\\u2029\"}}\n",
       "ERROR", "broken\\x1c" + shown + "\\x1bE" + shown + "\\u2029"},
  };
  std::string fleet =
      "management: anchor\nclusters:\n"
      "  - {name: anchor, namespace: ostrel-system, phase: Provisioning}\n" +
      Workload("w1");
  for (const auto& c : cases) fleet += Workload(c.cluster, c.knobs);
  e2e::Harness h;
  h.StartFleet(fleet);
  auto run = h.Collect();
  auto delivered = Delivered(h.sink().Posts());
  ExpectCleanRun(h, run, delivered, {"default/w1", "default/liar-status"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cluster);
    EXPECT_TRUE(run.Logged(c.level, c.message)) << run.completed.err.substr(0, 20000);
  }
  int summaries = 0;
  for (const auto& e : run.log) {
    if (!e.message.starts_with("Run summary: ")) continue;
    ++summaries;
    EXPECT_TRUE(
        e.message.starts_with("Run summary: 6 clusters found, 2 collected in full, 3 failed, 1 "
                              "skipped: "))
        << e.message;
  }
  EXPECT_EQ(summaries, 1);
  // Whatever reads the log line by line, the forged entries start no line.
  for (const auto& line : testsupport::SplitLines(run.completed.err)) {
    EXPECT_FALSE(line.starts_with("2026-01-01T00:00:00.000Z")) << line;
    if (line.find("Run summary: 9 clusters found") != std::string::npos) {
      EXPECT_TRUE(line.starts_with('\t') || line.find("\\x") != std::string::npos ||
                  line.find("\\u") != std::string::npos)
          << line;
    }
  }
}

// A Pushgateway that answers the read-back with the list it may send at
// most, made of what costs its parser the most memory, and the push with
// more than 64 KiB: the read-back fails with a WARN, the push with an
// ERROR that says so once that much has come, the collector's memory stays
// small, and the run's outcome is that of its clusters.
TEST(HostileResults, PushgatewayFloodFailsOnlyThePush) {
  std::atomic<std::size_t> sent{0};
  httplib::Server gateway;
  gateway.Get("/api/v1/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(app::kMaxReadBackBytes, '['), "application/json");
  });
  gateway.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    // 768 MiB, more than the CronJob's limit, as fast as the client takes it.
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      static const std::string chunk(1 << 20, 'x');
      if (offset >= (std::size_t{768} << 20)) {
        sink.done();
        return true;
      }
      sent = offset;
      return sink.write(chunk.data(), chunk.size());
    });
  });
  const int port = gateway.bind_to_any_port("127.0.0.1");
  std::thread gateway_thread([&] { gateway.listen_after_bind(); });

  e2e::Harness h;
  h.StartFleet(
      "management: anchor\nclusters:\n"
      "  - {name: anchor, namespace: ostrel-system, phase: Provisioning}\n" +
      Workload("w1"));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto run = h.Collect({}, {"OSTREL_PUSHGATEWAY_URL=" + url, "OSTREL_EXIT_ON_CLUSTER_FAILURE=1"});
  // The parser's index of the read-back answer is four times its size:
  // with the sanitizers' shadow memory and quarantine that goes past the
  // limit, which is the plain build's.
  ExpectCleanRun(h, run, Delivered(h.sink().Posts()), {"default/w1"}, !kSanitized);
  EXPECT_TRUE(run.Logged("INFO",
                         "Run summary: 2 clusters found, 1 collected in full, 0 failed, 1 skipped: "
                         "skipped ostrel-system/anchor (not ready)"));
  EXPECT_TRUE(run.Logged(
      "WARN", "Reading the metrics back from the Pushgateway failed: [" + url +
                  "/api/v1/metrics]: the answer is not the Pushgateway's list of groups: the JSON "
                  "element does not have the requested type; pushing without "
                  "ostrel_cluster_last_success_timestamp_seconds, whose values there stay as they "
                  "are"))
      << run.completed.err.substr(0, 5000);
  EXPECT_TRUE(run.Logged("ERROR", "Post \"" + url +
                                      "/metrics/job/ostrel_telemetry\": response body larger "
                                      "than 65536 bytes"))
      << run.completed.err.substr(0, 5000);
  EXPECT_LT(sent.load(), std::size_t{256} << 20);

  gateway.stop();
  gateway_thread.join();
}

}  // namespace
