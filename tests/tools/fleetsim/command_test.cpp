// The fleetsim command: writes its state, serves, and ends with status 0 on
// SIGTERM.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fleetsim_testing.h"
#include "support/paths.h"
#include "support/subprocess.h"

extern char** environ;

namespace fleetsim {
namespace {

using ::testing::HasSubstr;

std::string FleetsimBin() {
  return testsupport::BinaryDir() + "/tools/fleetsim/fleetsim";
}

TEST(FleetsimCommand, ServesUntilSIGTERM) {
  testing::TempDir dir;
  std::string fleet_file = dir.path() + "/fleet.yaml";
  std::ofstream(fleet_file)
      << "clusters:\n  - {name: mgmt, namespace: ostrel-system}\n  - {name: w1}\n";
  std::string state = dir.path() + "/state";
  std::vector<std::string> args = {"fleetsim", "--fleet", fleet_file, "--state", state};
  // The pointers lead into the strings of args, which must stay unchanged until posix_spawn
  // returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, FleetsimBin().c_str(), nullptr, nullptr, argv.data(), environ), 0);

  // The port file is written last, once everything else is in place.
  const std::string port_path = state + "/port";
  // Gives the command up to 60 seconds. If the file never appears, the read below fails, port
  // stays 0 and the check on it reports the failure.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(port_path) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int port = 0;
  std::ifstream(port_path) >> port;
  EXPECT_GT(port, 0);

  struct stat st {};
  ASSERT_EQ(stat((state + "/kubeconfig").c_str(), &st), 0);
  // The kubeconfig carries a client key, so only the owner may read it. The mask drops the file
  // type bits of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string kubeconfig = testsupport::ReadFile(state + "/kubeconfig");
  EXPECT_THAT(kubeconfig, HasSubstr(fmt::format("server: \"https://127.0.0.1:{}\"", port)));
  EXPECT_THAT(kubeconfig, HasSubstr("client-certificate-data: "));

  testing::Call call;
  call.ca_pem = testsupport::ReadFile(state + "/ca.crt");
  // The call has neither a certificate nor a token. CURLE_OK shows that ca.crt vouches for the
  // server, and 401 that the refusal comes as an HTTP answer and not as a failed handshake.
  auto anonymous = testing::Fetch(fmt::format("https://127.0.0.1:{}/clusters/w1/api", port), call);
  EXPECT_EQ(anonymous.code, CURLE_OK);
  EXPECT_EQ(anonymous.status, 401);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  // A process without a handler dies from SIGTERM, and WIFEXITED is then false, so this tells an
  // orderly end from a kill.
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0);
}

TEST(FleetsimCommand, RejectsBadInvocations) {
  testing::TempDir dir;
  std::string bad_fleet = dir.path() + "/bad.yaml";
  std::ofstream(bad_fleet) << "clusters: [{name: a, colour: red}]\n";
  // Status 2 is for a bad command line and 1 for a fleet file that cannot be used. The cases with
  // bad_fleet and a missing --state or a bad port expect 2, so the options must be checked before
  // the fleet file is read.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{}, 2, "--fleet and --state are required"},
      {{"--fleet", bad_fleet}, 2, "--fleet and --state are required"},
      {{"--fleet", bad_fleet, "--state", dir.path(), "--port", "x"}, 2, R"(bad port "x")"},
      {{"--bogus", "1"}, 2, "unknown option --bogus"},
      {{"--fleet", bad_fleet, "--state", dir.path()}, 1, R"(unknown key "colour")"},
      {{"--fleet", dir.path() + "/none.yaml", "--state", dir.path()},
       1,
       "cannot read the fleet file"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"fleetsim"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = testsupport::Run(FleetsimBin(), argv);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace fleetsim
