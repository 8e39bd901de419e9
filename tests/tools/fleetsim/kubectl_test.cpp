// kubectl itself, with the kubeconfigs that fleetsim writes, cannot tell the
// simulated fleet from a real one for what the collector uses.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "fleetsim/fleetsim.h"
#include "platform/strings/strings.h"
#include "support/fleetsim_testing.h"
#include "support/subprocess.h"

namespace fleetsim {
namespace {

using ::testing::HasSubstr;

// Serves both as the existence check in SetUp and as the program that Kubectl runs, so the skip
// and the run cannot disagree about which binary is meant.
constexpr char kKubectl[] = "/usr/bin/kubectl";

// Each entry feeds a particular check. The two pods of w1 share a namespace and differ in their
// component label, so a selector has one to leave out. The kubeconfigSecret setting of w2 makes
// reading its secret answer Forbidden, not NotFound.
constexpr char kFleet[] = R"(
clusters:
  - name: mgmt
    namespace: ostrel-system
    infrastructure: AWSCluster
  - name: w1
    namespace: team-a
    objects:
      - {apiVersion: v1, kind: Namespace, metadata: {name: tessor}}
      - apiVersion: v1
        kind: Pod
        metadata: {name: helper, namespace: tessor, labels: {component: helper}}
      - apiVersion: v1
        kind: Pod
        metadata: {name: tessor-0, namespace: tessor, labels: {component: tessor}}
        status: {phase: Running}
  - name: w2
    namespace: team-b
    kubeconfigSecret: forbidden
)";

class KubectlTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here returns early with fleet_ still null; GoogleTest then doesn't
  // run the test body, so the tests dereference fleet_ without checking it.
  void SetUp() override {
    if (!std::filesystem::exists(kKubectl)) GTEST_SKIP() << "no kubectl";
    auto started = Fleet::Start({.fleet_yaml = kFleet, .state_dir = dir_.path() + "/state"});
    ASSERT_TRUE(started) << started.error().message();
    fleet_ = std::move(*started);
  }

  // Runs kubectl with its home, cache and configuration inside the test's
  // directory, so nothing reaches the real home.
  testsupport::Completed Kubectl(const std::string& kubeconfig, std::vector<std::string> args) {
    // The first element is argv[0], the name the program sees for itself; the binary is chosen by
    // the path given to Run. The global flags come ahead of the subcommand in args.
    std::vector<std::string> argv = {"kubectl", "--kubeconfig", kubeconfig, "--cache-dir",
                                     dir_.path() + "/cache"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run(kKubectl, argv, {"HOME=" + dir_.path(), "KUBECONFIG=" + kubeconfig});
  }

  // Returns the full path, ready to be passed to Kubectl. Names must differ within one test, since
  // writing the same name again truncates the earlier file.
  std::string WriteKubeconfig(const std::string& name, const std::string& text) {
    std::string path = dir_.path() + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // kubectl opens it.
    std::ofstream(path) << text;
    // Sets the mode to exactly 0600 whatever the umask left, as a kubeconfig holds credentials.
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
  }

  // Declared before fleet_ and so destroyed after it: the fleet's state directory lies inside and
  // has to outlast the fleet.
  testing::TempDir dir_;
  std::unique_ptr<Fleet> fleet_;
  // Owns the document behind every element that parse returns. The next parse overwrites it, so
  // values needed later are copied into std::string first.
  simdjson::dom::parser parser_;
};

TEST_F(KubectlTest, ListsClusterObjectsOfAllNamespaces) {
  auto table =
      Kubectl(fleet_->ManagementKubeconfigPath(), {"get", "clusters.cluster.x-k8s.io", "-A"});
  ASSERT_EQ(table.status, 0) << table.err;
  // The pattern allows one or more spaces because kubectl pads its columns to the widest value.
  EXPECT_THAT(table.out, ::testing::ContainsRegex("ostrel-system +mgmt"));
  EXPECT_THAT(table.out, ::testing::ContainsRegex("team-b +w2"));

  auto json = Kubectl(fleet_->ManagementKubeconfigPath(),
                      {"get", "clusters.cluster.x-k8s.io", "-A", "-o", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  std::vector<std::string> names;
  for (auto item : parser_.parse(json.out)["items"].get_array())
    names.emplace_back(item.at_pointer("/metadata/name").get_string().value());
  // ElementsAre also fixes the order, which here is that of the fleet text and of the namespaces:
  // ostrel-system, team-a, team-b.
  EXPECT_THAT(names, ::testing::ElementsAre("mgmt", "w1", "w2"));
}

// Walks the whole chain from the management cluster to a workload cluster: read the secret, decode
// it, then talk to w1 with nothing but the decoded text.
TEST_F(KubectlTest, ReadsAKubeconfigSecretAndUsesIt) {
  auto secret = Kubectl(fleet_->ManagementKubeconfigPath(),
                        {"get", "secret", "w1-kubeconfig", "-n", "team-a", "-o", "json"});
  ASSERT_EQ(secret.status, 0) << secret.err;
  // Values under a Secret's data are base64 in the API's JSON, hence the decoding before the
  // comparison.
  std::string value(parser_.parse(secret.out).at_pointer("/data/value").get_string().value());
  std::string kubeconfig = platform::strings::DecodeBase64(value).value();
  EXPECT_EQ(kubeconfig, *fleet_->Kubeconfig("w1"));

  // With "-o name" each match is one "pod/NAME" line, so comparing the whole output proves that
  // the selector dropped the helper pod.
  auto pods = Kubectl(WriteKubeconfig("w1", kubeconfig),
                      {"get", "pods", "-n", "tessor", "-l", "component=tessor", "-o", "name"});
  ASSERT_EQ(pods.status, 0) << pods.err;
  EXPECT_EQ(pods.out, "pod/tessor-0\n");
}

// With --raw kubectl prints the response body as it came, so this checks the server's own JSON and
// not kubectl's rendering of it.
TEST_F(KubectlTest, RawDiscovery) {
  auto raw = Kubectl(fleet_->ManagementKubeconfigPath(), {"get", "--raw", "/api"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  simdjson::dom::element doc = parser_.parse(raw.out);
  EXPECT_EQ(doc["kind"].get_string().value(), "APIVersions");
  EXPECT_EQ(doc.at_pointer("/versions/0").get_string().value(), "v1");
}

TEST_F(KubectlTest, TokensAndErrors) {
  auto token = Kubectl(WriteKubeconfig("token", *fleet_->Kubeconfig("w1", Credential::kToken)),
                       {"get", "pods", "-A", "-o", "name"});
  ASSERT_EQ(token.status, 0) << token.err;
  EXPECT_THAT(token.out, HasSubstr("pod/tessor-0"));

  // Only the token's text is swapped, so the cluster address and the rest stay valid and the
  // refusal can only come from the token. Were the token not in the text, find would give npos and
  // replace would throw, failing the test.
  std::string wrong = *fleet_->Kubeconfig("w1", Credential::kToken);
  wrong.replace(wrong.find(*fleet_->Token("w1")), fleet_->Token("w1")->size(), "wrong");
  auto rejected = Kubectl(WriteKubeconfig("wrong", wrong), {"get", "pods", "-A"});
  EXPECT_NE(rejected.status, 0);
  EXPECT_THAT(rejected.err, HasSubstr("Unauthorized"));

  const std::string mgmt = fleet_->ManagementKubeconfigPath();
  auto missing = Kubectl(mgmt, {"get", "secret", "nope", "-n", "team-a"});
  EXPECT_NE(missing.status, 0);
  // kubectl builds this line from the reason and the message of the returned Status object, so
  // matching it pins both fields.
  EXPECT_THAT(missing.err, HasSubstr(R"(Error from server (NotFound): secrets "nope" not found)"));
  auto forbidden = Kubectl(mgmt, {"get", "secret", "w2-kubeconfig", "-n", "team-b"});
  EXPECT_NE(forbidden.status, 0);
  EXPECT_THAT(forbidden.err,
              HasSubstr(R"(Error from server (Forbidden): secrets "w2-kubeconfig" is forbidden)"));
}

}  // namespace
}  // namespace fleetsim
