/*
 * Tests how the telemetry program reads its command line, from the label parser up to the built
 * binary. The table test calls the parser directly. The vector test walks folders of recorded
 * arguments and expectations, runs the binary against a simulated fleet and compares status and
 * stderr; where a folder has recorded settings, the same arguments are also parsed in this process
 * to compare the fields. The last test gives the binary a cluster that cannot be reached and
 * checks that it stops before flags matter.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "app/settings.h"
#include "support/paths.h"
#include "support/subprocess.h"
#include "tools/fleetsim/fleetsim.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;

namespace {

// The parser is strict about separators and lax about content: spaces stay, a key or value may be
// empty, bytes need not be UTF-8, and a repeated key keeps its last value, so "a=1,a=2" gives a=2.
// An empty piece before, between or after commas fails the whole text, while the wholly empty text
// means no labels.
TEST(ProcessLabels, Table) {
  struct Case {
    std::string text;
    std::optional<clusters::Labels> want;  // nullopt: fails
  };
  const Case cases[] = {
      {"", clusters::Labels{}},
      {"a=b,c=d", clusters::Labels{{"a", "b"}, {"c", "d"}}},
      {"a=1,a=2", clusters::Labels{{"a", "2"}}},
      {"a=", clusters::Labels{{"a", ""}}},
      {"=b", clusters::Labels{{"", "b"}}},
      {" a = b ", clusters::Labels{{" a ", " b "}}},
      {"k=\xff\xfe", clusters::Labels{{"k", "\xff\xfe"}}},
      {"a=b,", std::nullopt},
      {",a=b", std::nullopt},
      {"a=b,,c=d", std::nullopt},
      {"a=b=c", std::nullopt},
      {"ab", std::nullopt},
      {",", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = app::processLabels(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      // The message quotes the whole input, not the faulty piece: "a=b,,c=d" appears in full.
      EXPECT_EQ(got.error().message(),
                "incorrect label format: " + c.text +
                    ". e.g. --labels=<key1>=<value1>,<key2>=<value2> with no ',' and '=' allowed "
                    "in keys and values");
    }
  }
}

// Uses simdjson's throwing conversions, so a missing file or an element that is not a string ends
// the test with an exception instead of giving a shorter argument list.
std::vector<std::string> ReadArgv(const fs::path& file) {
  simdjson::dom::parser parser;
  std::vector<std::string> argv;
  for (auto v : parser.load(file.string()).get_array()) {
    // The view points into the parser's memory, which goes when this function returns, so the text
    // is copied.
    argv.emplace_back(std::string_view(v.get_string()));
  }
  return argv;
}

// The message field of the first log line: time, level, caller, message.
std::string FirstLogMessage(const std::string& err) {
  // With no line feed in err, find gives npos and substr takes the whole text.
  std::string line = err.substr(0, err.find('\n'));
  size_t pos = 0;
  // Steps past three tabs: in "t\tERROR\tf:1\tmsg" pos ends on the "m". Later tabs belong to the
  // message; fewer than three give an empty result.
  for (int i = 0; i < 3; ++i) {
    pos = line.find('\t', pos);
    if (pos == std::string::npos) return "";
    ++pos;
  }
  return line.substr(pos);
}

// An ASSERT in this helper leaves only the helper, and the caller goes on with its own checks.
void CheckSettings(const fs::path& dir, const std::vector<std::string>& argv) {
  simdjson::dom::parser parser;
  // The parsed document lives inside parser, so parser has to outlast want.
  auto want = parser.load((dir / "settings.json").string());
  platform::flags::FlagSet flags;
  flags.String("kubeconfig", "", "Paths to a kubeconfig. Only required if out-of-cluster.");
  auto got = app::ReadSettings(flags, argv);
  ASSERT_TRUE(got.has_value()) << dir;
  EXPECT_EQ(got->TessorBinPath, std::string_view(want["tessor-bin-path"].get_string()));
  EXPECT_EQ(got->DatastoreURL, std::string_view(want["datastore-url"].get_string()));
  EXPECT_EQ(got->TessorImage, std::string_view(want["tessor-image"].get_string()));
  clusters::Labels labels;
  for (auto field : want["labels"].get_object()) {
    labels[std::string(field.key)] = std::string(std::string_view(field.value.get_string()));
  }
  EXPECT_EQ(got->Labels, labels) << dir;
}

// Start-up needs a reachable management cluster before the command line is
// read. This fleet's management cluster is not ready, so an accepted command
// line runs discovery, finds nothing to collect and ends with status 0.
TEST(FlagVectors, AllPass) {
  const fs::path root = fs::path(testsupport::DataDir()) / "vectors" / "flags";
  const std::string binary = testsupport::BinaryDir() + "/ostrel-telemetry";
  fleetsim::Options options;
  options.fleet_yaml =
      "management: mgmt\nclusters:\n  - {name: mgmt, namespace: ostrel-system, phase: "
      "Provisioning}\n";
  // The process id keeps test processes that run at the same time out of each other's folder.
  options.state_dir = (fs::temp_directory_path() / ("flags-test-" + std::to_string(getpid())));
  auto fleet = fleetsim::Fleet::Start(options);
  ASSERT_TRUE(fleet.has_value()) << fleet.error().message();
  // The level is in colour whatever NO_COLOR the machine has.
  const std::vector<std::string> env = {"KUBECONFIG=" + (*fleet)->ManagementKubeconfigPath(),
                                        "NO_COLOR="};
  // The vectors name the tool bin/tessor: an executable file where the runs
  // start, as the start-up check wants.
  const fs::path cwd = fs::path(options.state_dir) / "cwd";
  fs::create_directories(cwd / "bin");
  {
    // The inner scope closes the stream, so the script is fully written before the binary is
    // started.
    std::ofstream tool(cwd / "bin" / "tessor");
    tool << "#!/bin/sh\nexit 0\n";
  }
  // A file made by ofstream has no execute permission of its own.
  fs::permissions(cwd / "bin" / "tessor", fs::perms::owner_all);
  int count = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (!entry.is_directory()) continue;
    const fs::path dir = entry.path();
    SCOPED_TRACE(dir.filename().string());
    auto argv = ReadArgv(dir / "argv.json");
    auto want_err = ReadFile((dir / "expected-stderr.txt").string());
    int want_status = std::stoi(ReadFile((dir / "expected-status.txt").string()));
    auto got = testsupport::Run(binary, argv, env, cwd.string());
    EXPECT_EQ(got.status, want_status);
    // The recorded text is only a prefix of stderr. The check is fatal because substr below throws
    // when err is shorter than want_err.
    ASSERT_TRUE(got.err.starts_with(want_err)) << got.err;
    std::string rest = got.err.substr(want_err.size());
    // Three outcomes: status 1 leaves a log line with the recorded message; status 2, or a vector
    // without settings.json, leaves nothing after the prefix; otherwise the settings are compared
    // and the log must show that discovery began.
    if (want_status == 1) {
      EXPECT_EQ(FirstLogMessage(rest), ReadFile((dir / "expected-log-message.txt").string()));
      EXPECT_NE(rest.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << rest;
    } else if (want_status == 2 || !fs::exists(dir / "settings.json")) {
      EXPECT_EQ(rest, "");
    } else {
      CheckSettings(dir, argv);
      // The run went on: discovery listed the clusters.
      EXPECT_NE(rest.find("Getting cluster list under namespace: ostrel-system"), std::string::npos)
          << rest;
    }
    ++count;
  }
  // An empty folder would let the loop pass without checking a single vector.
  EXPECT_GT(count, 0) << "no vectors under " << root;
  fleet->reset();
  fs::remove_all(options.state_dir);
}

// Without a reachable management cluster the run ends at start-up, before
// the command line is read: even -h gives status 1.
TEST(StartUp, UnreachableManagementClusterEndsWithStatusOne) {
  const std::string binary = testsupport::BinaryDir() + "/ostrel-telemetry";
  const fs::path dir = fs::temp_directory_path() / ("startup-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string kubeconfig = (dir / "kubeconfig").string();
  {
    std::ofstream out(kubeconfig);
    // Port 1 on loopback normally has no listener, so the connection is refused at once rather
    // than left to time out.
    out << "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: "
           "https://127.0.0.1:1\nusers:\n- name: u\n  user:\n    token: t\ncontexts:\n- "
           "name: x\n  context: {cluster: c, user: u}\ncurrent-context: x\n";
  }
  // One list asks for help and the other is an ordinary command line; the same outcome for both
  // shows that the arguments play no part.
  for (const auto& args : {std::vector<std::string>{"telemetry", "-h"},
                           std::vector<std::string>{"telemetry", "-tessor-bin-path", "t",
                                                    "-datastore-url", "http://127.0.0.1:1/"}}) {
    // A missing file in KUBECONFIG is skipped quietly: start-up writes no log line.
    auto got = testsupport::Run(binary, args,
                                {"KUBECONFIG=" + (dir / "missing").string() + ":" + kubeconfig});
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(got.err.starts_with("ostrel-telemetry: ")) << got.err;
    EXPECT_EQ(got.err.find("Usage of"), std::string::npos) << got.err;
    // Naming this server shows that the second entry of KUBECONFIG was used after the missing
    // first one.
    EXPECT_NE(got.err.find("127.0.0.1:1"), std::string::npos) << got.err;
  }
  fs::remove_all(dir);
}

}  // namespace
