// The run's configuration as the environment gives it, the bound the memory
// allows, and the exit status the outcomes call for.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bound.h"
#include "app/outcome.h"
#include "app/settings.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// An environment of exactly these variables.
app::Getenv Env(const std::map<std::string, std::string>& vars) {
  return [vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(ReadEnvironment, NothingSetGivesTheDefaults) {
  auto c = app::ReadEnvironment(Env({}));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->MaxParallel, std::nullopt);
  EXPECT_EQ(c->ToolMemory, 96 * kMiB);
  EXPECT_EQ(c->ToolTimeout, 600s);
  EXPECT_EQ(c->ArchiveLimits.max_bytes, kGiB);
  EXPECT_EQ(c->ArchiveLimits.max_entries, 1000000u);
  EXPECT_EQ(c->ApiMaxResponseBytes, 128 * kMiB);
  EXPECT_FALSE(c->AllowKubeconfigExec);
  EXPECT_FALSE(c->JsonLogs);
  EXPECT_TRUE(c->Colour);
  EXPECT_EQ(c->Shard, std::nullopt);
  EXPECT_EQ(c->Corvane.locale, "en_US");
  EXPECT_FALSE(c->Corvane.insecure_cookies);
  EXPECT_EQ(c->Finish.exit_on_failure, app::ExitRule::kNever);
  EXPECT_EQ(c->Finish.pushgateway_url, "");
}

// Each accepted form reaches the configuration as it means.
TEST(ReadEnvironment, AcceptedForms) {
  struct Case {
    std::map<std::string, std::string> env;
    std::function<void(const app::RunConfig&)> check;
  };
  const Case cases[] = {
      {{{"OSTREL_MAX_PARALLEL", "7"}}, [](auto& c) { EXPECT_EQ(c.MaxParallel, 7u); }},
      {{{"OSTREL_TOOL_MEMORY", "1Gi"}}, [](auto& c) { EXPECT_EQ(c.ToolMemory, kGiB); }},
      {{{"OSTREL_TOOL_MEMORY", "100M"}}, [](auto& c) { EXPECT_EQ(c.ToolMemory, 100'000'000u); }},
      {{{"OSTREL_TOOL_TIMEOUT", "30"}}, [](auto& c) { EXPECT_EQ(c.ToolTimeout, 30s); }},
      {{{"OSTREL_TOOL_TIMEOUT", "0"}}, [](auto& c) { EXPECT_EQ(c.ToolTimeout, 0s); }},
      {{{"OSTREL_TOOL_TIMEOUT", "-5"}}, [](auto& c) { EXPECT_LE(c.ToolTimeout, 0s); }},
      {{{"OSTREL_ARCHIVE_MAX_BYTES", "1Gi"}},
       [](auto& c) { EXPECT_EQ(c.ArchiveLimits.max_bytes, kGiB); }},
      {{{"OSTREL_ARCHIVE_MAX_BYTES", "0"}},
       [](auto& c) { EXPECT_EQ(c.ArchiveLimits.max_bytes, 0u); }},
      {{{"OSTREL_ARCHIVE_MAX_BYTES", "2147483648"}},
       [](auto& c) { EXPECT_EQ(c.ArchiveLimits.max_bytes, 2 * kGiB); }},
      {{{"OSTREL_ARCHIVE_MAX_ENTRIES", "0"}},
       [](auto& c) { EXPECT_EQ(c.ArchiveLimits.max_entries, 0u); }},
      {{{"OSTREL_API_MAX_RESPONSE_MIB", "512"}},
       [](auto& c) { EXPECT_EQ(c.ApiMaxResponseBytes, 512 * kMiB); }},
      {{{"OSTREL_ALLOW_KUBECONFIG_EXEC", "true"}},
       [](auto& c) { EXPECT_TRUE(c.AllowKubeconfigExec); }},
      {{{"OSTREL_ALLOW_KUBECONFIG_EXEC", "1"}},
       [](auto& c) { EXPECT_TRUE(c.AllowKubeconfigExec); }},
      {{{"OSTREL_ALLOW_KUBECONFIG_EXEC", "false"}},
       [](auto& c) { EXPECT_FALSE(c.AllowKubeconfigExec); }},
      {{{"OSTREL_LOG_FORMAT", "json"}}, [](auto& c) { EXPECT_TRUE(c.JsonLogs); }},
      {{{"OSTREL_LOG_FORMAT", "text"}}, [](auto& c) { EXPECT_FALSE(c.JsonLogs); }},
      {{{"OSTREL_LOG_FORMAT", ""}}, [](auto& c) { EXPECT_FALSE(c.JsonLogs); }},
      {{{"OSTREL_EXIT_ON_CLUSTER_FAILURE", "true"}},
       [](auto& c) { EXPECT_EQ(c.Finish.exit_on_failure, app::ExitRule::kAnyFailed); }},
      {{{"OSTREL_EXIT_ON_CLUSTER_FAILURE", "1"}},
       [](auto& c) { EXPECT_EQ(c.Finish.exit_on_failure, app::ExitRule::kAnyFailed); }},
      {{{"OSTREL_EXIT_ON_CLUSTER_FAILURE", "0"}},
       [](auto& c) { EXPECT_EQ(c.Finish.exit_on_failure, app::ExitRule::kNever); }},
      {{{"OSTREL_EXIT_ON_CLUSTER_FAILURE", "all"}},
       [](auto& c) { EXPECT_EQ(c.Finish.exit_on_failure, app::ExitRule::kNoneCollected); }},
      {{{"OSTREL_PUSHGATEWAY_URL", "https://gw.example:9091/"}},
       [](auto& c) { EXPECT_EQ(c.Finish.pushgateway_url, "https://gw.example:9091/"); }},
      {{{"OSTREL_PUSHGATEWAY_URL", ""}}, [](auto& c) { EXPECT_EQ(c.Finish.pushgateway_url, ""); }},
      {{{"NO_COLOR", "1"}}, [](auto& c) { EXPECT_FALSE(c.Colour); }},
      {{{"NO_COLOR", ""}}, [](auto& c) { EXPECT_TRUE(c.Colour); }},
      {{{"NABRIX_LOCALE", "_"}, {"NABRIX_INSECURE_COOKIES", "true"}},
       [](auto& c) {
         EXPECT_EQ(c.Corvane.locale, std::nullopt);
         EXPECT_TRUE(c.Corvane.insecure_cookies);
       }},
      {{{"OSTREL_SHARD_COUNT", "3"}, {"JOB_COMPLETION_INDEX", "2"}},
       [](auto& c) {
         ASSERT_TRUE(c.Shard);
         EXPECT_EQ(c.Shard->Index, 2u);
         EXPECT_EQ(c.Shard->Count, 3u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    auto got = app::ReadEnvironment(Env(c.env));
    ASSERT_TRUE(got) << got.error().message();
    c.check(*got);
  }
}

// A value outside the forms of its variable fails the whole reading with
// one line that names the variable, the value and the forms.
TEST(ReadEnvironment, BadValuesAreRefusedByName) {
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"OSTREL_MAX_PARALLEL", "0"}},
       R"(OSTREL_MAX_PARALLEL="0" is not valid: a positive integer)"},
      {{{"OSTREL_MAX_PARALLEL", ""}}, R"(OSTREL_MAX_PARALLEL="" is not valid: a positive integer)"},
      {{{"OSTREL_TOOL_MEMORY", "-1"}},
       R"(OSTREL_TOOL_MEMORY="-1" is not valid: a positive byte size, a Kubernetes quantity )"
       "such as 96Mi, 1Gi, 100M or 1048576"},
      {{{"OSTREL_TOOL_MEMORY", "0"}},
       R"(OSTREL_TOOL_MEMORY="0" is not valid: a positive byte size, a Kubernetes quantity )"
       "such as 96Mi, 1Gi, 100M or 1048576"},
      {{{"OSTREL_TOOL_TIMEOUT", "abc"}},
       R"(OSTREL_TOOL_TIMEOUT="abc" is not valid: an integer number of seconds (0 or negative: )"
       "no limit)"},
      {{{"OSTREL_TOOL_TIMEOUT", "5s"}},
       R"(OSTREL_TOOL_TIMEOUT="5s" is not valid: an integer number of seconds (0 or negative: )"
       "no limit)"},
      {{{"OSTREL_ARCHIVE_MAX_BYTES", "1Gx"}},
       R"(OSTREL_ARCHIVE_MAX_BYTES="1Gx" is not valid: a byte size, a Kubernetes quantity such )"
       "as 512Mi, 1Gi, 100M or 1048576 (0: no limit)"},
      {{{"OSTREL_ARCHIVE_MAX_ENTRIES", "-1"}},
       R"(OSTREL_ARCHIVE_MAX_ENTRIES="-1" is not valid: a non-negative integer (0: no limit))"},
      {{{"OSTREL_API_MAX_RESPONSE_MIB", "0"}},
       R"(OSTREL_API_MAX_RESPONSE_MIB="0" is not valid: a positive integer number of MiB)"},
      {{{"OSTREL_API_MAX_RESPONSE_MIB", "1MiB"}},
       R"(OSTREL_API_MAX_RESPONSE_MIB="1MiB" is not valid: a positive integer number of MiB)"},
      {{{"OSTREL_ALLOW_KUBECONFIG_EXEC", "yes"}},
       R"(OSTREL_ALLOW_KUBECONFIG_EXEC="yes" is not valid: 1, true, 0 or false)"},
      {{{"OSTREL_LOG_FORMAT", "JSON"}}, R"(OSTREL_LOG_FORMAT="JSON" is not valid: text or json)"},
      {{{"OSTREL_EXIT_ON_CLUSTER_FAILURE", "yes"}},
       R"(OSTREL_EXIT_ON_CLUSTER_FAILURE="yes" is not valid: 0, false, 1, true or all)"},
      {{{"OSTREL_EXIT_ON_CLUSTER_FAILURE", ""}},
       R"(OSTREL_EXIT_ON_CLUSTER_FAILURE="" is not valid: 0, false, 1, true or all)"},
      // The password of a URL never shows.
      {{{"OSTREL_PUSHGATEWAY_URL", "ftp://u:pa55@gw.example/"}},
       R"(OSTREL_PUSHGATEWAY_URL="ftp://u:xxxxx@gw.example/" is not valid: an http:// or )"
       "https:// URL"},
      {{{"OSTREL_PUSHGATEWAY_URL", "u:pa55@gw.example:9091"}},
       R"(OSTREL_PUSHGATEWAY_URL="xxxxx" is not valid: an http:// or https:// URL)"},
      {{{"OSTREL_PUSHGATEWAY_URL", "gw.example:9091"}},
       R"(OSTREL_PUSHGATEWAY_URL="gw.example:9091" is not valid: an http:// or https:// URL)"},
      // A value that would mislead a terminal is shown escaped.
      {{{"OSTREL_LOG_FORMAT", "json\n\x1b[2J"}},
       R"(OSTREL_LOG_FORMAT="json\n\x1b[2J" is not valid: text or json)"},
      // The shard settings keep their own messages.
      {{{"OSTREL_SHARD_INDEX", "1"}}, "OSTREL_SHARD_INDEX is set but OSTREL_SHARD_COUNT is not"},
  };
  for (const auto& [env, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(env));
    auto got = app::ReadEnvironment(Env(env));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
  }
}

// --version wherever the option parser would read an option, and nowhere else.
TEST(AsksForVersion, WhereTheParserWouldReadIt) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"t", "--version"}, true},
      {{"t", "-version"}, true},
      {{"t", "-tessor-bin-path", "x", "--version"}, true},
      {{"t", "-labels=a=b", "-version", "-bogus"}, true},
      {{"t"}, false},
      {{"t", "-tessor-bin-path", "--version"}, false},  // the path's value
      {{"t", "--", "--version"}, false},
      {{"t", "positional", "--version"}, false},
      {{"t", "-bogus", "--version"}, false},  // the parser stops at -bogus
      {{"t", "---version"}, false},
      {{"t", "--version=true"}, false},
  };
  for (const auto& [argv, want] : cases) {
    EXPECT_EQ(app::AsksForVersion(argv), want) << ::testing::PrintToString(argv);
  }
}

TEST(CheckSetup, ToolAndDatastoreMustBeUsable) {
  testsupport::TempDir dir("config-test");
  const std::string tool = dir.Write("bin/tessor", "#!/bin/sh\n", true);
  const std::string plain = dir.Write("bin/plain", "not executable");
  testsupport::EnvGuard path("PATH", dir.path() + "/bin:/nonexistent");
  struct Case {
    std::string bin, url;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {tool, "http://datastore.example/ingest", ""},
      {"tessor", "https://u:p@datastore.example", ""},
      {dir.path() + "/bin/missing", "http://d",
       "-tessor-bin-path \"" + dir.path() +
           "/bin/missing\" names no executable file: No such "
           "file or directory"},
      {plain, "http://d",
       "-tessor-bin-path \"" + plain + "\" names no executable file: it is not executable"},
      {dir.path() + "/bin", "http://d",
       "-tessor-bin-path \"" + dir.path() + "/bin\" names no executable file: it is a directory"},
      {"plain", "http://d",
       "-tessor-bin-path \"plain\" names no executable file: no executable file of that name "
       "along PATH"},
      {tool, "datastore.example:8080/ingest",
       "-datastore-url \"datastore.example:8080/ingest\" is not an http:// or https:// URL: "
       "invalid URL: missing scheme"},
      {tool, "ostrel:secret@datastore.example/ingest",
       "-datastore-url \"xxxxx\" is not an http:// or https:// URL: invalid URL: missing scheme"},
      {tool, "ftp://u:secret@datastore.example/",
       "-datastore-url \"ftp://u:xxxxx@datastore.example/\" is not an http:// or https:// URL: "
       "the scheme is ftp"},
      {tool, "http://u:pa#ss@127.0.0.1:1/ingest",
       "-datastore-url \"http://xxxxx\" is not an http:// or https:// URL: invalid URL: Port "
       "number was not a decimal number between 0 and 65535"},
      {tool, "http:///ingest",
       "-datastore-url \"http:///ingest\" is not an http:// or https:// URL: invalid URL: no "
       "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bin + " " + c.url);
    app::RunConfig config;
    config.TessorBinPath = c.bin;
    config.DatastoreURL = c.url;
    auto s = app::CheckSetup(config);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

// ---- The bound --------------------------------------------------------------

class MemoryFiles : public ::testing::Test {
 protected:
  app::MemorySources Sources(const std::optional<std::string>& v2,
                             const std::optional<std::string>& v1,
                             const std::optional<std::string>& meminfo) {
    app::MemorySources s{dir_.path() + "/v2/memory.max", dir_.path() + "/v1/memory.limit_in_bytes",
                         dir_.path() + "/meminfo"};
    std::filesystem::remove_all(dir_.path() + "/v2");
    std::filesystem::remove_all(dir_.path() + "/v1");
    std::filesystem::remove(s.meminfo);
    if (v2) dir_.Write("v2/memory.max", *v2);
    if (v1) dir_.Write("v1/memory.limit_in_bytes", *v1);
    if (meminfo) dir_.Write("meminfo", *meminfo);
    return s;
  }
  testsupport::TempDir dir_{"bound-test"};
};

const char kMeminfo[] =
    "MemTotal:       32000000 kB\nMemFree:         1000000 kB\nMemAvailable:    4194304 kB\n"
    "Buffers:          100000 kB\n";

TEST_F(MemoryFiles, LimitFromTheContainerElseTheAvailableMemory) {
  using Source = app::MemoryLimit::Source;
  struct Case {
    const char* name;
    std::optional<std::string> v2, v1, meminfo;
    std::optional<Source> source;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"v2", "2147483648\n", std::nullopt, kMeminfo, Source::kContainer, 2 * kGiB},
      {"v2 without a limit", "max\n", "1073741824\n", kMeminfo, Source::kAvailable, 4 * kGiB},
      {"v1", std::nullopt, "1073741824\n", kMeminfo, Source::kContainer, kGiB},
      {"v1 without a limit", std::nullopt, "9223372036854771712\n", kMeminfo, Source::kAvailable,
       4 * kGiB},
      {"no cgroup", std::nullopt, std::nullopt, kMeminfo, Source::kAvailable, 4 * kGiB},
      {"v2 unreadable", "lots\n", std::nullopt, kMeminfo, Source::kAvailable, 4 * kGiB},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},
      {"meminfo without MemAvailable", std::nullopt, std::nullopt, "MemTotal: 1 kB\n", std::nullopt,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = app::ReadMemoryLimit(Sources(c.v2, c.v1, c.meminfo));
    ASSERT_EQ(got.has_value(), c.source.has_value());
    if (!got) continue;
    EXPECT_EQ(got->source, *c.source);
    EXPECT_EQ(got->bytes, c.bytes);
  }
}

// B = floor((L x 0.8 - 64 MiB) / (2 MiB + T)), at least 1; OSTREL_MAX_PARALLEL
// wins over any figure; the line says where the bound came from.
TEST_F(MemoryFiles, BoundAndItsLine) {
  struct Case {
    const char* name;
    std::optional<std::string> v2, v1;
    std::optional<std::size_t> max_parallel;
    std::uint64_t tool;
    std::optional<std::size_t> bound;
    std::string line;
  };
  const Case cases[] = {
      {"the shipped CronJob", "2147483648", std::nullopt, std::nullopt, 96 * kMiB, 16,
       "collecting 40 clusters, at most 16 at a time (bound from the container's memory limit: "
       "2 GiB, 96 MiB per tool run)"},
      {"1Gi", std::nullopt, "1073741824", std::nullopt, 96 * kMiB, 7,
       "collecting 40 clusters, at most 7 at a time (bound from the container's memory limit: "
       "1 GiB, 96 MiB per tool run)"},
      {"4Gi", "4294967296", std::nullopt, std::nullopt, 96 * kMiB, 32,
       "collecting 40 clusters, at most 32 at a time (bound from the container's memory limit: "
       "4 GiB, 96 MiB per tool run)"},
      {"a tool larger than the limit", "2147483648", std::nullopt, std::nullopt,
       std::uint64_t{1} << 40, 1,
       "collecting 40 clusters, at most 1 at a time (bound from the container's memory limit: "
       "2 GiB, 1 TiB per tool run)"},
      {"a limit below the base", "33554432", std::nullopt, std::nullopt, 96 * kMiB, 1,
       "collecting 40 clusters, at most 1 at a time (bound from the container's memory limit: "
       "32 MiB, 96 MiB per tool run)"},
      {"the available memory", std::nullopt, std::nullopt, std::nullopt, 100'000'000, 32,
       "collecting 40 clusters, at most 32 at a time (bound from the available memory: 4 GiB, "
       "95.4 MiB per tool run)"},
      {"OSTREL_MAX_PARALLEL", "2147483648", std::nullopt, 3, 96 * kMiB, 3,
       "collecting 40 clusters, at most 3 at a time (bound from OSTREL_MAX_PARALLEL: 3, 96 MiB "
       "per tool run)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::RunConfig config;
    config.MaxParallel = c.max_parallel;
    config.ToolMemory = c.tool;
    const auto bound = app::RunBound(config, Sources(c.v2, c.v1, kMeminfo));
    EXPECT_EQ(bound.max_parallel, c.bound);
    EXPECT_EQ(bound.budget.has_value(), !c.max_parallel);
    EXPECT_EQ(app::BoundLine(40, bound, c.tool), c.line);
  }
  // Without any figure, every collection at once, as before there was a bound.
  const auto none = app::RunBound(app::RunConfig{}, Sources(std::nullopt, std::nullopt, "x"));
  EXPECT_EQ(none.max_parallel, std::nullopt);
  EXPECT_EQ(app::BoundLine(3, none, 96 * kMiB),
            "collecting 3 clusters, all at once (no memory limit and no available memory could "
            "be read)");
}

// The measured peak of the tool takes the place of OSTREL_TOOL_MEMORY once
// it is larger: the bound only goes down, never below 1; a fixed bound stays.
TEST(Capacity, FollowsTheToolsMeasuredPeak) {
  app::Bound computed;
  computed.budget = app::CollectionBudget(2 * kGiB);
  computed.max_parallel = app::CollectionsThatFit(*computed.budget, 96 * kMiB);
  ASSERT_EQ(computed.max_parallel, 16u);
  app::Capacity capacity(computed, 96 * kMiB);
  EXPECT_EQ(capacity.Now(), 16u);
  capacity.RecordPeak(40 * kMiB);  // smaller than planned: the plan stands
  EXPECT_EQ(capacity.Now(), 16u);
  EXPECT_EQ(capacity.Peak(), 40 * kMiB);
  capacity.RecordPeak(198 * kMiB);  // (1638.4 - 64) / 200 = 7.9
  EXPECT_EQ(capacity.Now(), 7u);
  capacity.RecordPeak(100 * kMiB);  // a smaller peak later changes nothing
  EXPECT_EQ(capacity.Now(), 7u);
  EXPECT_EQ(capacity.Peak(), 198 * kMiB);
  capacity.RecordPeak(64 * kGiB);
  EXPECT_EQ(capacity.Now(), 1u);

  app::Bound fixed;
  fixed.max_parallel = 5;
  app::Capacity fixed_capacity(fixed, 96 * kMiB);
  fixed_capacity.RecordPeak(64 * kGiB);
  EXPECT_EQ(fixed_capacity.Now(), 5u);
}

TEST(FormatBytes, InTheLargestUnitReached) {
  EXPECT_EQ(app::FormatBytes(2 * kGiB), "2 GiB");
  EXPECT_EQ(app::FormatBytes(1536 * kMiB), "1.5 GiB");
  EXPECT_EQ(app::FormatBytes(1023 * kMiB), "1023 MiB");
  EXPECT_EQ(app::FormatBytes(std::uint64_t{1} << 40), "1 TiB");
  EXPECT_EQ(app::FormatBytes(100'000'000), "95.4 MiB");
  EXPECT_EQ(app::FormatBytes(22'528'000'000), "21.0 GiB");
  EXPECT_EQ(app::FormatBytes(UINT64_MAX), "16.0 EiB");
  EXPECT_EQ(app::FormatBytes(4096), "4 KiB");
  EXPECT_EQ(app::FormatBytes(1000), "1000 bytes");
}

// ---- The exit status ---------------------------------------------------------

// Each rule over the fleets of the exit table: skipped clusters were not to
// be collected, a failed one of any step was (the kubeconfig Secret's too).
TEST(ExitStatus, ByRuleAndOutcomes) {
  using app::ExitRule;
  using app::FailedStep;
  auto collected = [] { return app::ClusterOutcome{}; };
  auto failed = [](FailedStep step) {
    app::ClusterOutcome o;
    o.failed = step;
    return o;
  };
  auto skipped = [] {
    app::ClusterOutcome o;
    o.skipped = "not ready";
    return o;
  };
  struct Case {
    const char* name;
    std::vector<app::ClusterOutcome> outcomes;
    int never, any, all;
  };
  const Case cases[] = {
      {"every one collected", {collected(), collected(), skipped()}, 0, 0, 0},
      {"some failed", {collected(), failed(FailedStep::kToolRun), skipped()}, 0, 3, 0},
      {"none collected",
       {failed(FailedStep::kToolRun), failed(FailedStep::kUploadRefused)},
       0,
       3,
       3},
      {"none collected, some skipped", {failed(FailedStep::kProcessing), skipped()}, 0, 3, 3},
      {"none found", {}, 0, 0, 0},
      {"every one skipped", {skipped(), skipped()}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::ExitStatus(ExitRule::kNever, c.outcomes), c.never);
    EXPECT_EQ(app::ExitStatus(ExitRule::kAnyFailed, c.outcomes), c.any);
    EXPECT_EQ(app::ExitStatus(ExitRule::kNoneCollected, c.outcomes), c.all);
  }
}

}  // namespace
