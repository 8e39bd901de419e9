/*
 * Runs the tessor driver against a simulated fleet and a fake tool, and checks what it returns,
 * calls, logs and leaves behind. The fixture gives each test its own folders, environment and log
 * capture; the fake tool records its calls under the fleet's state folder, where the fixture reads
 * them back. Tests that pass the virtual clock go through a 30 s timeout without really waiting.
 * Config editing and the trimming of archive paths are also tested directly, without a fleet.
 */
#include "collector/tessor/tessor.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collector/tessor/internal.h"
#include "fleetsim/fleetsim.h"
#include "platform/json/any.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/paths.h"

namespace collector::tessor::internal {
namespace {

namespace stdfs = std::filesystem;
namespace json = platform::json;
using namespace std::chrono_literals;

const std::string kTool = testsupport::BinaryDir() + "/tools/fake-tessor/fake-tessor";

// A file that cannot be opened reads as empty text, so a call log that was never written counts as
// no calls.
std::string Slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Time that passes only when Poll sleeps.
class VirtualClock {
 public:
  // The three hooks replace real time in polling: a sleep returns at once and moves now_ on by
  // exactly its length. Random always gives 0, so chance adds nothing to the waits and tests can
  // compare elapsed time for equality.
  VirtualClock() {
    timer.Now = [this] { return now_; };
    timer.Sleep = [this](steady_clock::duration d) { now_ += d; };
    timer.Random = [] { return 0.0; };
  }
  // The hooks hold this object's address, so those in a copy would still move the original's
  // clock.
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  // The clock starts at the zero time point, so this is the sum of all sleeps so far.
  steady_clock::duration Elapsed() const { return now_ - steady_clock::time_point{}; }

  platform::kube::Timer timer;

 private:
  steady_clock::time_point now_{};
};

// An expected log entry: level and message.
using Line = std::pair<std::string, std::string>;

struct LogEntry {
  std::string level;  // "INFO", "ERROR", ...
  std::string text;   // the message, a line feed, and for WARN and ERROR the stack
};

struct Invocation {
  std::vector<std::string> argv;
  // Empty when the tool's record has no text under kubeconfigMode.
  std::optional<std::string> kubeconfig_mode;
};

// s is prefix, one or more decimal digits, then suffix.
bool PrefixDigitsSuffix(std::string_view s, std::string_view prefix, std::string_view suffix) {
  if (!s.starts_with(prefix) || !s.ends_with(suffix)) return false;
  // Demands at least one digit and also rules out overlap: "ab" starts with "ab" and ends with
  // "b", but its 2 characters are fewer than the 3 those need, and the subtraction below would
  // wrap around.
  if (s.size() <= prefix.size() + suffix.size()) return false;
  std::string_view digits = s.substr(prefix.size(), s.size() - prefix.size() - suffix.size());
  return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

void Replace(std::string& s, std::string_view from, std::string_view to) {
  // An empty from would match at each position. An empty value leaves the placeholder in the text,
  // so a path that was never found shows up as {K} or {C} in the failure output.
  if (from.empty() || to.empty()) return;
  // The search goes on behind the inserted text, so a value that contains its own placeholder is
  // not expanded again and the loop ends.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Each test gets its own TMPDIR, working directory and fleet state, and a
// capture of the log.
class TessorTest : public ::testing::Test {
 protected:
  // The folders come first, then the working directory and environment that point into them. Both
  // of those belong to the whole process, so tests of this fixture cannot run side by side in one
  // process.
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char dir[] = "/tmp/ostrel-tessor-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    base_ = dir;
    tmp_ = (base_ / "tmp").string();
    state_ = (base_ / "state").string();
    work_ = base_ / "work";
    for (const auto& d : {stdfs::path(tmp_), stdfs::path(state_), work_})
      stdfs::create_directories(d);
    old_cwd_ = stdfs::current_path();
    // The tool writes its archive relative to the working directory, which child processes
    // inherit.
    stdfs::current_path(work_);
    for (const auto& [name, value] :
         {std::pair<const char*, std::string>{"TMPDIR", tmp_},
          {"FLEETSIM_STATE", state_},
          {"FLEETSIM_FLEET", (base_ / "state" / "fleet.yaml").string()}})
      env_.push_back(std::make_unique<testsupport::EnvGuard>(name, value));
    // Capture starts last, so that set-up adds nothing to the log that tests compare.
    log_.emplace();
  }

  // Undoes SetUp in reverse: the fleet ends before its state folder goes, and the old working
  // directory is restored before the folder around the current one is deleted. The error code
  // overload keeps a failed removal from throwing.
  void TearDown() override {
    log_.reset();
    fleet_.reset();
    stdfs::current_path(old_cwd_);
    env_.clear();
    std::error_code ec;
    stdfs::remove_all(base_, ec);
  }

  // ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop
  // as well. A test that starts a second fleet resets fleet_ first, because both use the same
  // state folder.
  void StartFleet(const std::string& yaml) {
    fleetsim::Options options;
    options.fleet_yaml = yaml;
    options.state_dir = state_;
    auto fleet = fleetsim::Fleet::Start(options);
    ASSERT_TRUE(fleet) << fleet.error().message();
    fleet_ = std::move(*fleet);
  }

  // Needs a started fleet, whose kubeconfig for id it copies into the record. The object key is
  // what log lines show as default/c1. If the fleet has no kubeconfig for id, the failure is
  // recorded and the field stays empty.
  clusters::Cluster Cluster(const std::string& id = "c1") {
    clusters::Cluster c;
    c.ObjectKey = {"default", id};
    c.ClusterID = "uid-" + id;
    auto kubeconfig = fleet_->Kubeconfig(id);
    EXPECT_TRUE(kubeconfig) << kubeconfig.error().message();
    if (kubeconfig) c.Kubeconfig = *kubeconfig;
    return c;
  }

  // The log entries above DEBUG, in order.
  std::vector<LogEntry> Log() {
    std::vector<LogEntry> out;
    for (auto& e : log_->Entries()) {
      // Moving the text out relies on Entries returning a copy, since tests read the log more than
      // once.
      if (e.level != "DEBUG") out.push_back({e.level, std::move(e.rest)});
    }
    return out;
  }

  // What the tool was called with against one cluster ("" for calls that
  // named none).
  std::vector<Invocation> Invocations(const std::string& cluster) {
    std::vector<Invocation> out;
    // The log holds one JSON document per line. An empty cluster name adds no folder, so calls
    // that named no cluster are read from fake-tessor/argv.log itself.
    std::istringstream in(Slurp(stdfs::path(state_) / "fake-tessor" / cluster / "argv.log"));
    for (std::string line; std::getline(in, line);) {
      auto doc = json::ParseAny(line);
      EXPECT_TRUE(doc && doc->is_object()) << line;
      // Skips a bad line after recording it, since ASSERT cannot be used in a function that
      // returns a value.
      if (!doc || !doc->is_object()) continue;
      Invocation inv;
      for (const auto& a : doc->Find("argv")->as_array()) inv.argv.push_back(a.as_string());
      if (const json::Any* mode = doc->Find("kubeconfigMode"); mode && mode->is_string())
        inv.kubeconfig_mode = mode->as_string();
      out.push_back(std::move(inv));
    }
    return out;
  }

  std::vector<std::string> Subcommands(const std::string& cluster = "c1") {
    std::vector<std::string> out;
    for (const auto& inv : Invocations(cluster)) out.push_back(inv.argv.at(0));
    return out;
  }

  // The order is whatever the file system gives, so callers compare only an empty list or a single
  // entry.
  std::vector<std::string> TmpEntries() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(tmp_)) out.push_back(e.path().string());
    return out;
  }

  // The kubeconfig path that the driver announced in the log.
  std::string AnnouncedKubeconfig() {
    constexpr std::string_view kBefore = "Kubeconfig file ";
    constexpr std::string_view kAfter = " is generated for accessing cluster ";
    // Takes the text between the two fixed phrases of the first INFO entry that has both. Without
    // such an entry the result is empty.
    for (const auto& e : Log()) {
      size_t end = e.text.find(kAfter);
      if (e.level == "INFO" && e.text.starts_with(kBefore) && end != std::string::npos)
        return e.text.substr(kBefore.size(), end - kBefore.size());
    }
    return {};
  }

  // Every invocation against the cluster carried exactly the arguments of
  // its kind, with the one kubeconfig file, owner-only at that moment.
  void ExpectArguments(const std::string& kubeconfig, const std::string& image,
                       std::string* config_path) {
    // The wanted arguments are chosen by subcommand. One not listed here leaves want empty, so an
    // unexpected call fails the comparison.
    for (const auto& inv : Invocations("c1")) {
      const std::string& sub = inv.argv.at(0);
      std::vector<std::string> want;
      if (sub == "delete") {
        want = {"delete", "--kubeconfig", kubeconfig, "--all", "--wait=5"};
      } else if (sub == "run") {
        // Fatal because index 6, the configuration path, is read next. That file's name ends in
        // digits unknown beforehand, so its shape is checked and the path is then handed to the
        // caller for the log comparison. If there was no run, the caller's string keeps its old
        // value.
        ASSERT_EQ(inv.argv.size(), 7u);
        EXPECT_TRUE(PrefixDigitsSuffix(inv.argv[6], tmp_ + "/tessor-config", "")) << inv.argv[6];
        *config_path = inv.argv[6];
        want = {"run", "--kubeconfig", kubeconfig, "--tessor-image",
                image, "--config",     inv.argv[6]};
      } else if (sub == "status") {
        want = {"status", "--kubeconfig", kubeconfig, "--json"};
      } else if (sub == "retrieve") {
        want = {"retrieve", "--kubeconfig", kubeconfig};
      }
      EXPECT_EQ(inv.argv, want);
      // The mode is the one the tool recorded during the call; the file itself is normally gone by
      // the time the test looks.
      EXPECT_EQ(inv.kubeconfig_mode, std::optional<std::string>("0600")) << sub;
    }
  }

  // The log holds exactly these lines; {K}, {C}, {T}, {I} and {E} stand for
  // the kubeconfig path, the configuration path, the tool, the image and the
  // returned error's text.
  void ExpectLog(const std::vector<Line>& want, const std::map<std::string, std::string>& values) {
    auto log = Log();
    // Fatal, since the loop indexes both lists by the same number. The streamed text shows the
    // whole log when an entry is missing or extra.
    ASSERT_EQ(log.size(), want.size()) << LogText(log);
    for (size_t i = 0; i < want.size(); ++i) {
      std::string message = want[i].second;
      for (const auto& [k, v] : values) Replace(message, k, v);
      EXPECT_EQ(log[i].level, want[i].first) << "entry " << i << ": " << log[i].text;
      // The added line feed makes the whole first line count, not just a prefix, and still allows
      // the stack that follows WARN and ERROR messages.
      EXPECT_TRUE(log[i].text.starts_with(message + "\n"))
          << "entry " << i << " is\n  " << log[i].text << "wanted\n  " << message;
    }
  }

  static std::string LogText(const std::vector<LogEntry>& log) {
    std::string s;
    // Keeps only the first line of each entry, which leaves out stacks.
    for (const auto& e : log) s += e.level + " " + e.text.substr(0, e.text.find('\n')) + "\n";
    return s;
  }

  stdfs::path base_;
  std::string tmp_;
  std::string state_;
  stdfs::path work_;
  std::vector<std::unique_ptr<testsupport::EnvGuard>> env_;
  stdfs::path old_cwd_;
  std::unique_ptr<fleetsim::Fleet> fleet_;
  VirtualClock clock_;
  // Optional, so that SetUp and TearDown decide when capture begins and ends.
  std::optional<testsupport::LogCapture> log_;
};

// Lists the entry names of a gzipped tar without unpacking it. A file that cannot be opened gives
// an empty list, so callers have to check for an expected entry or for emptiness.
std::vector<std::string> ArchiveEntries(const std::string& path) {
  std::vector<std::string> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 1 << 16) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK)
      out.emplace_back(archive_entry_pathname(e));
  }
  archive_read_free(a);
  return out;
}

// Follows one full collection. With completeAfter at 3 the tool reports running twice and then
// complete, which gives the three status calls and three status lines expected below.
TEST_F(TessorTest, SuccessfulRunPollsUntilCompleteAndLeavesOnlyTheArchive) {
  ASSERT_NO_FATAL_FAILURE(StartFleet(R"(
clusters:
  - name: c1
    tessor:
      completeAfter: 3
      generate: {namespaces: 2, podsPerNamespace: 2}
)"));
  const std::string image = "registry.example/tools/tessor:test";
  // The image is a setting of the whole process. It is put back right after the collection, before
  // an ASSERT can leave the test, so later tests see the default again.
  SetTessorImage(image);
  Timing timing;
  timing.timer = &clock_.timer;
  auto archive = internal::CollectData(Cluster(), {.path = kTool}, timing);
  SetTessorImage(std::string(kDefaultTessorImage));
  ASSERT_TRUE(archive) << archive.error().message();

  // A relative path: the tool wrote into the working directory we share.
  EXPECT_TRUE(PrefixDigitsSuffix(*archive, "tessor_c1_", ".tar.gz")) << *archive;
  auto entries = ArchiveEntries((work_ / *archive).string());
  // team-2 is the second of the two generated namespaces, so finding its pods shows that the
  // archive goes beyond the first.
  EXPECT_NE(std::find(entries.begin(), entries.end(), "resources/ns/team-2/core_v1_pods.json"),
            entries.end());

  // Making the configuration template needs no cluster, so that call is recorded under the empty
  // name and is absent from c1's list.
  EXPECT_EQ(Subcommands(""), (std::vector<std::string>{"gen"}));
  EXPECT_EQ(Invocations("").at(0).argv, (std::vector<std::string>{"gen", "config"}));
  // A delete comes before the run as well as after the retrieve, so leftovers of an earlier run
  // are cleared first.
  EXPECT_EQ(Subcommands(), (std::vector<std::string>{"delete", "run", "status", "status", "status",
                                                     "retrieve", "delete"}));
  const std::string kubeconfig = AnnouncedKubeconfig();
  EXPECT_TRUE(PrefixDigitsSuffix(kubeconfig, tmp_ + "/kubeconfig", "")) << kubeconfig;
  std::string config;
  ExpectArguments(kubeconfig, image, &config);
  // The run line ends with a space after the configuration path, and the comparison covers the
  // whole line, so that space is required.
  ExpectLog({{"INFO", "Kubeconfig file {K} is generated for accessing cluster default/c1"},
             {"INFO", "{T} run --kubeconfig \"{K}\" --tessor-image \"{I}\" --config {C} "},
             {"INFO", "status of tessor in cluster default/c1: running"},
             {"INFO", "status of tessor in cluster default/c1: running"},
             {"INFO", "status of tessor in cluster default/c1: complete"}},
            {{"{K}", kubeconfig}, {"{C}", config}, {"{T}", kTool}, {"{I}", image}});
  // Two polls of 0.5 s between three status runs; the pod was running at once.
  EXPECT_EQ(clock_.Elapsed(), 1s);

  // The configuration the tool read: its template without plugins.
  auto seen = json::ParseAny(Slurp(stdfs::path(state_) / "fake-tessor/c1/config.json"));
  ASSERT_TRUE(seen && seen->is_object());
  EXPECT_TRUE(seen->Find("Plugins")->as_array().empty());
  EXPECT_EQ(seen->Find("Resources")->as_array().back(), json::Any("csidrivers"));

  // Both temporary files, kubeconfig and configuration, must be gone after a successful run.
  EXPECT_TRUE(TmpEntries().empty());
  EXPECT_FALSE(fleet_->GetObject("c1", "v1", "Pod", "tessor", "tessor"))
      << "the final clean-up removes the tool's pod";
}

struct FailureCase {
  // Becomes part of the test's name, so it has to be unique and made of letters and digits.
  const char* name;
  const char* fleet_tessor;   // fleet-wide tessor block (YAML flow style), or ""
  const char* cluster_extra;  // more keys of the cluster c1 (YAML, indented by 4)
  // When empty, the default of Timing applies.
  std::optional<steady_clock::duration> complete_timeout;
  const char* error;  // the returned error's text; nullptr: not checked
  std::vector<std::string> calls;
  std::vector<Line> log;
  // Virtual time, not real time; when empty it is not checked.
  std::optional<steady_clock::duration> elapsed;
};

// The names in braces are filled in by ExpectLog, because the paths are known only after the run.
const Line kKubeconfigLine{"INFO",
                           "Kubeconfig file {K} is generated for accessing cluster default/c1"};
const Line kRunLine{"INFO", "{T} run --kubeconfig \"{K}\" --tessor-image \"{I}\" --config {C} "};

class TessorFailureTest : public TessorTest, public ::testing::WithParamInterface<FailureCase> {};

// Whatever step fails, the same things must hold: the error comes back, calls and log match in
// order, and neither a temporary file nor the tool's pod remains.
TEST_P(TessorFailureTest, FailsWithItsErrorLogsInOrderAndCleansUp) {
  const FailureCase& c = GetParam();
  std::string yaml = "clusters:\n  - name: c1\n";
  // Has to follow the cluster entry directly, as its indentation makes it part of c1; the
  // fleet-wide block after it starts at the left margin.
  yaml += c.cluster_extra;
  if (*c.fleet_tessor != '\0') yaml += std::string("tessor: ") + c.fleet_tessor + "\n";
  ASSERT_NO_FATAL_FAILURE(StartFleet(yaml));
  Timing timing;
  timing.timer = &clock_.timer;
  if (c.complete_timeout) timing.complete_timeout = *c.complete_timeout;

  auto archive = internal::CollectData(Cluster(), {.path = kTool}, timing);
  ASSERT_FALSE(archive) << "archive " << *archive;
  if (c.error != nullptr) {
    EXPECT_EQ(archive.error().message(), c.error);
  }
  EXPECT_FALSE(archive.error().message().empty());

  EXPECT_EQ(Subcommands(), c.calls);
  const std::string kubeconfig = AnnouncedKubeconfig();
  std::string config;
  // Has to come before ExpectLog, because it fills in the configuration path that replaces {C}.
  ExpectArguments(kubeconfig, std::string(kDefaultTessorImage), &config);
  ExpectLog(c.log, {{"{K}", kubeconfig},
                    {"{C}", config},
                    {"{T}", kTool},
                    {"{I}", std::string(kDefaultTessorImage)},
                    {"{E}", archive.error().message()}});
  if (c.elapsed) {
    EXPECT_EQ(clock_.Elapsed(), *c.elapsed);
  }
  // The streamed front() is evaluated only when the list is not empty, so it never reads from an
  // empty vector.
  EXPECT_TRUE(TmpEntries().empty()) << TmpEntries().front();
  EXPECT_FALSE(fleet_->GetObject("c1", "v1", "Pod", "tessor", "tessor"));
}

std::vector<Line> StatusLines(int n, const std::string& status) {
  return std::vector<Line>(static_cast<size_t>(n),
                           {"INFO", "status of tessor in cluster default/c1: " + status});
}

template <class... Parts>
std::vector<Line> Lines(Parts&&... parts) {
  std::vector<Line> out;
  auto add = [&](auto&& p) {
    // Lets single lines and vectors of lines be mixed in one call. The branch has to be chosen at
    // compile time because a pair has no begin(); the comma fold below adds the parts from left to
    // right.
    if constexpr (std::is_same_v<std::decay_t<decltype(p)>, Line>)
      out.push_back(p);
    else
      out.insert(out.end(), p.begin(), p.end());
  };
  (add(parts), ...);
  return out;
}

// Named strings and not temporaries, because a case keeps only the pointer that c_str() gives.
const std::string kTemplateNotObject = "the tool's configuration template is not a JSON object";
const std::string kDeleteFailed = "Error exit status 1 deleting tessor: cannot delete";

// A failing template ends before the first delete, so c1 sees no call at all. Later failures still
// end with a delete, and one that fails is logged but does not replace the first error. When the
// first clean-up fails, run is never called. With status stuck at failed and a limit of 3 s, polls
// at 0, 0.5, 1, 1.5, 2 and 2.5 s make six calls before the time is up.
INSTANTIATE_TEST_SUITE_P(
    Table, TessorFailureTest,
    ::testing::Values(
        FailureCase{
            "TemplateInvocationFails",
            "{commands: {gen: {exit: 3, output: 'template broke'}}}",
            "",
            {},
            "exit status 3",
            {},
            Lines(kKubeconfigLine, Line{"ERROR", "exit status 3"}, Line{"ERROR", "exit status 3"}),
            std::nullopt},
        FailureCase{"TemplateIsNull",
                    "{commands: {gen: {output: 'null'}}}",
                    "",
                    {},
                    kTemplateNotObject.c_str(),
                    {},
                    Lines(kKubeconfigLine, Line{"ERROR", kTemplateNotObject},
                          Line{"ERROR", kTemplateNotObject}),
                    std::nullopt},
        FailureCase{"FirstCleanUpFailsRunNeverStarts",
                    "",
                    "    tessor: {commands: {delete: {exit: 1, output: 'cannot delete'}}}\n",
                    {},
                    "exit status 1",
                    {"delete", "delete"},
                    Lines(kKubeconfigLine, Line{"ERROR", kDeleteFailed},
                          Line{"ERROR", "exit status 1"}, Line{"ERROR", kDeleteFailed}),
                    std::nullopt},
        FailureCase{
            "OnlyFirstCleanUpFails",
            "",
            "    tessor: {commands: {delete: {exit: 1, output: 'cannot delete', times: 1}}}\n",
            {},
            "exit status 1",
            {"delete", "delete"},
            Lines(kKubeconfigLine, Line{"ERROR", kDeleteFailed}, Line{"ERROR", "exit status 1"}),
            std::nullopt},
        FailureCase{"RunFails",
                    "",
                    "    tessor: {commands: {run: {exit: 2, output: 'no image'}}}\n",
                    {},
                    "exit status 2",
                    {"delete", "run", "delete"},
                    Lines(kKubeconfigLine, kRunLine,
                          Line{"ERROR", "Command output: no image, Error: exit status 2."}),
                    std::nullopt},
        FailureCase{
            "NoPodWaitsTheFullReadinessTimeout",
            "",
            "    tessor: {pods: []}\n",
            {},
            "timed out waiting for the condition",
            {"delete", "run", "delete"},
            Lines(kKubeconfigLine, kRunLine, Line{"ERROR", "timed out waiting for the condition"}),
            30s},
        FailureCase{
            "OnlyTheFirstPodDecides",
            "",
            "    tessor: {pods: [Pending, Running]}\n",
            {},
            "timed out waiting for the condition",
            {"delete", "run", "delete"},
            Lines(kKubeconfigLine, kRunLine, Line{"ERROR", "timed out waiting for the condition"}),
            30s},
        FailureCase{"PodListFailsLoggedTwice",
                    "",
                    "    faults: [{method: GET, path: /api/v1/namespaces/tessor/pods, status: 403, "
                    "message: 'pods are off limits'}]\n",
                    {},
                    nullptr,
                    {"delete", "run", "delete"},
                    Lines(kKubeconfigLine, kRunLine, Line{"ERROR", "{E}"}, Line{"ERROR", "{E}"}),
                    0s},
        FailureCase{
            "StatusFailedKeepsPollingUntilTimeout",
            "",
            "    tessor: {completeAfter: 0, statusBefore: failed}\n",
            3s,
            "timed out waiting for the condition",
            {"delete", "run", "status", "status", "status", "status", "status", "status", "delete"},
            Lines(kKubeconfigLine, kRunLine, StatusLines(6, "failed")),
            3s},
        FailureCase{"StatusInvocationFailsEndsTheWaitAtOnce",
                    "",
                    "    tessor: {commands: {status: {exit: 4, output: 'status broke'}}}\n",
                    {},
                    "exit status 4",
                    {"delete", "run", "status", "delete"},
                    Lines(kKubeconfigLine, kRunLine, Line{"ERROR", "status broke"}),
                    0s},
        FailureCase{"StatusReportIsNoJsonUnlogged",
                    "",
                    "    tessor: {commands: {status: {garbage: true}}}\n",
                    {},
                    nullptr,
                    {"delete", "run", "status", "delete"},
                    Lines(kKubeconfigLine, kRunLine),
                    0s},
        FailureCase{"StatusOfTheWrongType",
                    "",
                    "    tessor: {commands: {status: {output: '{\"status\": 7}'}}}\n",
                    {},
                    "the tool's status report has a non-text status",
                    {"delete", "run", "status", "delete"},
                    Lines(kKubeconfigLine, kRunLine),
                    std::nullopt},
        FailureCase{"RetrieveFails",
                    "",
                    "    tessor: {commands: {retrieve: {exit: 5, output: 'no results'}}}\n",
                    {},
                    "exit status 5",
                    {"delete", "run", "status", "retrieve", "delete"},
                    Lines(kKubeconfigLine, kRunLine, StatusLines(1, "complete"),
                          Line{"ERROR", "exit status 5"}),
                    std::nullopt}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return p.param.name; });

// The printed path is returned as text: nothing in this test creates the file it names. The
// leading space in the second case has to survive.
TEST_F(TessorTest, RetrieveOutputLosesOnlyItsTrailingLineFeeds) {
  struct Case {
    const char* output;  // YAML double-quoted scalar
    std::string want;
  };
  // The raw strings keep the backslash, so it is the YAML reader that turns \n into a line feed.
  for (const Case& c : {Case{R"("/data/results/run.tar.gz\n\n")", "/data/results/run.tar.gz"},
                        Case{R"(" run.tar.gz\n")", " run.tar.gz"}}) {
    SCOPED_TRACE(c.want);
    // Ends the previous case's fleet before the next one starts on the same state folder.
    fleet_.reset();
    ASSERT_NO_FATAL_FAILURE(StartFleet(std::string("clusters:\n  - name: c1\n    tessor: "
                                                   "{commands: {retrieve: {output: ") +
                                       c.output + "}}}\n"));
    auto archive = collector::tessor::CollectData(Cluster(), {.path = kTool});
    ASSERT_TRUE(archive) << archive.error().message();
    EXPECT_EQ(*archive, c.want);
    EXPECT_TRUE(TmpEntries().empty());
  }
}

// A temporary file that cannot be removed is reported once, after the lines
// of a normal run, and the other one still goes. The tool here leaves a
// directory where one of them was, which even root cannot unlink.
TEST_F(TessorTest, AFileThatCannotBeRemovedIsLogged) {
  struct Case {
    const char* name;
    // The shell counts from $1, so $7 is argv[6] of run, the configuration path, and $3 is
    // argv[2], the kubeconfig path. The file x inside the new directory keeps it from being
    // removed as an empty one.
    const char* sabotage;  // shell, after the real tool's call succeeded
    const char* left;      // the path that stays: {K} or {C}
  };
  // Delete is called twice, first and last. In the second row retrieve leaves a marker next to the
  // script, and only a delete that finds the marker swaps the file for a directory.
  const Case cases[] = {
      {"configuration", R"(if [ "$1" = run ]; then rm -f "$7" && mkdir "$7" && : >"$7/x"; fi)",
       "{C}"},
      {"kubeconfig",
       // Only the final delete: the steps before still read the kubeconfig.
       R"(case "$1" in retrieve) : >"$0.retrieved" ;;
         delete) if [ -e "$0.retrieved" ]; then rm -f "$3" && mkdir "$3" && : >"$3/x"; fi ;;
       esac)",
       "{K}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fleet_.reset();
    log_->Clear();
    // Clears the previous case's call records, which ExpectArguments would otherwise check against
    // the new paths.
    for (const auto& e : stdfs::directory_iterator(state_)) stdfs::remove_all(e.path());
    ASSERT_NO_FATAL_FAILURE(StartFleet("clusters:\n  - name: c1\n"));
    // A script per case keeps the marker file apart as well, since its name is built from the
    // script's. Both lie outside TMPDIR and so do not show up in TmpEntries.
    const std::string tool = (base_ / (std::string("tool-") + c.name)).string();
    {
      std::ofstream script(tool);
      // Calls the real tool with the same arguments and passes its failure on at once, so the
      // sabotage runs only after a call that worked.
      script << "#!/bin/sh\n\"" << kTool << "\" \"$@\" || exit $?\n" << c.sabotage << "\n";
    }
    stdfs::permissions(tool, stdfs::perms::owner_all);

    auto archive = internal::CollectData(Cluster(), {.path = tool}, Timing{.timer = &clock_.timer});
    // The collection still succeeds: a file left behind is worth a log line, not a failure.
    ASSERT_TRUE(archive) << archive.error().message();

    const std::string kubeconfig = AnnouncedKubeconfig();
    std::string config;
    ExpectArguments(kubeconfig, std::string(kDefaultTessorImage), &config);
    const std::string left = std::string(c.left) == "{K}" ? kubeconfig : config;
    ExpectLog(Lines(kKubeconfigLine, kRunLine, StatusLines(1, "complete"),
                    Line{"ERROR", std::string("cannot remove ") + c.left + ": Is a directory"}),
              {{"{K}", kubeconfig},
               {"{C}", config},
               {"{T}", tool},
               {"{I}", std::string(kDefaultTessorImage)}});
    EXPECT_EQ(TmpEntries(), std::vector<std::string>{left});
    // Removes the directory left on purpose, so the next case starts with an empty TMPDIR.
    stdfs::remove_all(left);
  }
}

// Strips line feeds and nothing else: a carriage return, a space or a line feed inside the text
// stays, and output of line feeds alone becomes an empty path.
TEST(ArchivePathTest, RemovesLineFeedsAtTheEndOnly) {
  struct Case {
    std::string_view output, want;
  };
  for (const Case& c : {Case{"a.tar.gz\n\n", "a.tar.gz"}, Case{" a.tar.gz\n", " a.tar.gz"},
                        Case{"a\nb.tar.gz\n", "a\nb.tar.gz"}, Case{"a.tar.gz\r\n", "a.tar.gz\r"},
                        Case{"a.tar.gz \n", "a.tar.gz "}, Case{"\n\n", ""}})
    EXPECT_EQ(ArchivePath(c.output), c.want) << c.output;
}

TEST_F(TessorTest, ClustersCollectedAtOnceKeepTheirFilesApart) {
  ASSERT_NO_FATAL_FAILURE(StartFleet(R"(
clusters:
  - name: c1
  - name: c2
  - name: c3
)"));
  const std::vector<std::string> ids = {"c1", "c2", "c3"};
  std::vector<clusters::Cluster> records;
  // The records are made before the threads start, so the threads do not share the fixture's fleet
  // pointer.
  for (const auto& id : ids) records.push_back(Cluster(id));
  // Sized beforehand, so each thread writes to its own element and the vector neither grows nor
  // needs a lock.
  std::vector<platform::Result<std::string>> results(ids.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i)
    threads.emplace_back(
        [&, i] { results[i] = collector::tessor::CollectData(records[i], {.path = kTool}); });
  // Results are read only after all threads have ended.
  for (auto& t : threads) t.join();

  std::set<std::string> kubeconfigs;
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().message();
    EXPECT_EQ(ArchiveEntries((work_ / *results[i]).string()).empty(), false);
    EXPECT_NE(results[i]->find("_" + ids[i] + "_"), std::string::npos) << *results[i];
    // Every call against a cluster used one kubeconfig of its own.
    std::set<std::string> own;
    // Each call against a cluster has the form subcommand, --kubeconfig, path, so index 2 is the
    // path whatever the subcommand.
    for (const auto& inv : Invocations(ids[i])) own.insert(inv.argv.at(2));
    EXPECT_EQ(own.size(), 1u);
    kubeconfigs.insert(own.begin(), own.end());
  }
  // Three clusters must give three different paths; a shared file would make the set smaller.
  EXPECT_EQ(kubeconfigs.size(), ids.size());
  EXPECT_TRUE(TmpEntries().empty());
}

// The run's settings for the tool reach every invocation: its peak memory
// is told as each ends, and its time limit ends one that runs over. A peak
// counts only past this process's own, so the tool holds more than that.
TEST_F(TessorTest, EveryInvocationTellsItsPeakAndKeepsTheTimeLimit) {
  rusage self{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &self), 0);
  // On Linux ru_maxrss counts KiB, so dividing by 1024 gives MiB, and 64 more puts the tool above
  // this process. A peak of 102400 KiB is 100 MiB, so the tool is told to hold 164.
  const long resident_mib = self.ru_maxrss / 1024 + 64;
  ASSERT_NO_FATAL_FAILURE(StartFleet("tessor: {residentMiB: " + std::to_string(resident_mib) +
                                     R"(}
clusters:
  - name: c1
  - name: slow
    tessor: {invocationTime: 30s}
)"));
  std::vector<std::uint64_t> peaks;
  // This limit runs on real time for each process and is separate from the virtual clock that
  // drives the polling.
  Tool tool{.path = kTool, .timeout = 60s};
  tool.on_peak_rss = [&](std::uint64_t bytes) { peaks.push_back(bytes); };
  auto archive = internal::CollectData(Cluster(), tool, Timing{.timer = &clock_.timer});
  ASSERT_TRUE(archive) << archive.error().message();
  // gen config, delete, run, status, retrieve, delete.
  ASSERT_EQ(peaks.size(), 6u);
  // Shifting by 20 turns MiB into bytes: 164 becomes 171966464.
  for (auto p : peaks) EXPECT_GE(p, static_cast<std::uint64_t>(resident_mib) << 20);

  // The tool takes 30 s per call against this cluster, so a limit of 1 s must cut it off.
  tool.timeout = 1s;
  const auto started = std::chrono::steady_clock::now();
  auto slow = internal::CollectData(Cluster("slow"), tool, Timing{.timer = &clock_.timer});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), kTool + " timed out after 1 s");
  // Measured on the real clock. The bound leaves room for a slow machine and the final clean-up,
  // yet stays below the 30 s that one full call would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(TmpEntries().empty());
}

// Each folder holds a template and either the expected result or a file that marks it as an error.
// For errors only the failure is checked; the marker's text is not compared.
TEST(ConfigVectorsTest, TemplatesEditedAsTheVectorsSay) {
  const stdfs::path root = stdfs::path(testsupport::DataDir()) / "vectors" / "config";
  std::vector<stdfs::path> dirs;
  for (const auto& e : stdfs::directory_iterator(root))
    if (e.is_directory()) dirs.push_back(e.path());
  // Directory order is unspecified; sorting makes the vectors run in the same order on each
  // machine.
  std::sort(dirs.begin(), dirs.end());
  // Without a single vector the loop below would check nothing and still pass.
  ASSERT_FALSE(dirs.empty());
  for (const auto& dir : dirs) {
    SCOPED_TRACE(dir.filename().string());
    auto got = EditConfig(Slurp(dir / "template.json"));
    if (stdfs::exists(dir / "expected.json")) {
      ASSERT_TRUE(got) << got.error().message();
      // Compared byte by byte, so key order and white space count too.
      EXPECT_EQ(*got, Slurp(dir / "expected.json"));
    } else {
      // Guards against a folder with neither file, where a misnamed expected.json would otherwise
      // be taken for an error case.
      ASSERT_TRUE(stdfs::exists(dir / "expected-error.txt"));
      EXPECT_FALSE(got) << *got;
    }
  }
}

}  // namespace
}  // namespace collector::tessor::internal
