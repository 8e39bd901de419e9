/*
 * Runs cluster discovery against a simulated fleet described in YAML and checks what it returns,
 * logs, requests and waits for. The fixture's Discover starts the fleet, builds clients from its
 * management kubeconfig, clears the recorded requests and calls GetClusters with a timer that
 * notes pauses instead of sleeping. The fleet and the log capture stay alive in the fixture, so a
 * test can question them afterwards. Tests that loop over cases call TearDown and SetUp by hand,
 * so no case sees the requests, log lines or pauses of the one before.
 */
#include "discovery/discovery.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inspector/infra/providers/providers.h"
#include "support/log_capture.h"
#include "tools/fleetsim/corvane/server.h"
#include "tools/fleetsim/fleetsim.h"

namespace kube = platform::kube;

namespace {

// Keeps the order of the records, so comparisons against a vector also check discovery's order.
std::vector<std::string> Keys(const std::vector<clusters::Cluster>& records) {
  std::vector<std::string> out;
  for (const auto& c : records) out.push_back(c.ObjectKey.String());
  return out;
}

// Each cluster found as "namespace/name finding", in discovery's order.
std::vector<std::string> Found(const discovery::Discovered& d) {
  std::vector<std::string> out;
  for (const auto& f : d.Clusters) {
    const char* what = "";
    // There is no default label, so a compiler can warn when a new Finding value has no case. Such
    // a value would leave the text after the key empty and fail the comparison.
    switch (f.What) {
      case discovery::Finding::kRecord:
        what = "record";
        break;
      case discovery::Finding::kNotReady:
        what = "not ready";
        break;
      case discovery::Finding::kNoKubeconfig:
        what = "no kubeconfig";
        break;
      case discovery::Finding::kUnreadableSecret:
        what = "unreadable";
        break;
    }
    out.push_back(f.Key.String() + " " + what);
  }
  return out;
}

// Holds what must outlive a call to Discover: the scheme that records point to, the fleet that
// answers requests, and the captured log.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset here rather than left to the member initialisers, because tests call SetUp again on
    // the same object, where those initialisers do not run a second time.
    scheme_ = kube::Scheme();
    sleeps_.clear();
    // A failure here makes googletest skip the test body, but in a test that calls SetUp itself it
    // only returns from SetUp.
    ASSERT_TRUE(discovery::FillScheme(scheme_).has_value());
    (void)inspector::infra::providers::InitScheme();
    log_.emplace();
    // The process ID keeps test processes that run at the same time apart, and the counter
    // separates the tests and cases within one process.
    state_ = std::filesystem::temp_directory_path() /
             ("discovery-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
  }
  void TearDown() override {
    log_.reset();
    // The fleet goes before its state folder is removed, since it was started with that folder.
    // Resetting something empty or removing a missing folder does nothing, so calling TearDown
    // before any fleet exists is allowed.
    fleet_.reset();
    std::filesystem::remove_all(state_);
  }

  // Shared by Discover and by the test that has to start its fleet itself. The state folder comes
  // from SetUp, so that must have run first.
  fleetsim::Options FleetOptions(const std::string& yaml) const {
    fleetsim::Options o;
    o.fleet_yaml = yaml;
    o.state_dir = state_.string();
    return o;
  }

  // Starts the fleet and runs discovery against its management cluster.
  platform::Result<discovery::Discovered> Discover(const std::string& yaml,
                                                   std::optional<discovery::Shard> shard = {}) {
    auto fleet = fleetsim::Fleet::Start(FleetOptions(yaml));
    if (!fleet) return std::unexpected(fleet.error());
    // Stored in the fixture so that the fleet outlives this call; RequestsTo and ServerURL need it
    // afterwards. An error before this point leaves fleet_ empty, so tests check the result before
    // they ask for requests.
    fleet_ = std::move(*fleet);
    auto config = kube::ConfigFromKubeconfigFile(fleet_->ManagementKubeconfigPath());
    if (!config) return std::unexpected(config.error());
    auto client = kube::Client::New(*config);
    if (!client) return std::unexpected(client.error());
    auto objects = kube::ObjectClient::New(*client, scheme_);
    if (!objects) return std::unexpected(objects.error());
    discovery::Management mgmt{*client, *client, *objects};
    // Starting up and building the clients may have made requests of their own. Clearing them
    // here, directly before discovery, makes the later counts cover discovery alone.
    fleet_->ClearRequests();
    return discovery::GetClusters(mgmt, scheme_, timer_, shard);
  }

  std::vector<std::string> Messages(const std::string& level) const {
    return log_->Messages(level);
  }

  // Matches any part of the path and counts repeats, so retries show up. "/secrets/" with the
  // closing slash matches the read of a named Secret but not a listing that ends in "/secrets".
  int RequestsTo(std::string_view path_part) const {
    int n = 0;
    for (const auto& r : fleet_->Requests())
      if (r.path.find(path_part) != std::string::npos) ++n;
    return n;
  }

  kube::Scheme scheme_;
  std::optional<testsupport::LogCapture> log_;
  std::unique_ptr<fleetsim::Fleet> fleet_;
  std::filesystem::path state_;
  std::vector<std::chrono::steady_clock::duration> sleeps_;
  // The sleep function only records its argument, so retries take no real time, and the clock does
  // not advance by the recorded pauses. The last function returns a constant, so whatever is
  // derived from it repeats from run to run.
  kube::Timer timer_{[] { return std::chrono::steady_clock::now(); },
                     [this](std::chrono::steady_clock::duration d) { sleeps_.push_back(d); },
                     [] { return 0.5; }};
  // Static because googletest builds a new fixture object for each test; an ordinary member would
  // start again from 0 and give the same folder name.
  static inline int counter_ = 0;
};

TEST_F(Discovery, HealthyAwsFleet) {
  auto got = Discover(R"(
management: mgmt
clusters:
  - {name: mgmt, namespace: ostrel-system, uid: uid-mgmt, infrastructure: AWSCluster, ostrelVersion: "2.1"}
  - {name: c1, namespace: default, uid: uid-c1, ostrelVersion: "2.0"}
  - {name: c2, namespace: team-a, uid: uid-c2, ostrelVersion: "2.0"}
)");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Fatal, because the lines below index into the records.
  ASSERT_EQ(got->Records.size(), 3u);
  const auto& m = got->Records[0];
  EXPECT_EQ(m.ObjectKey.String(), "ostrel-system/mgmt");
  EXPECT_EQ(m.ClusterID, "uid-mgmt");
  EXPECT_EQ(m.MgmtClusterID, "uid-mgmt");
  EXPECT_TRUE(m.IsMgmtCluster);
  EXPECT_EQ(m.OstrelVersion, "2.1");
  // c1 and c2 give no infrastructure in the YAML, yet their records show the same AWSCluster type
  // as the management cluster, and all three name it as their manager.
  for (const auto& c : got->Records) {
    EXPECT_EQ(c.MgmtClusterObjectKey.String(), "ostrel-system/mgmt");
    EXPECT_EQ(c.InfraType, "AWSCluster");
    EXPECT_EQ(c.InfraID, "");
    // Compares addresses: the records point at the fixture's scheme and hold no copy, so it has to
    // live as long as they do.
    EXPECT_EQ(c.Scheme, &scheme_);
    EXPECT_FALSE(c.Kubeconfig.empty());
  }
  EXPECT_EQ(got->Records[1].ObjectKey.String(), "default/c1");
  EXPECT_FALSE(got->Records[1].IsMgmtCluster);
  EXPECT_EQ(got->Records[2].ClusterID, "uid-c2");
  // The workload kubeconfig reaches that cluster's own API server.
  auto config = kube::ConfigFromKubeconfig(got->Records[1].Kubeconfig);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->Host, fleet_->ServerURL("c1"));
  EXPECT_EQ(Messages("WARN"), std::vector<std::string>{});
  // Two listings in this order: the management namespace first, then the empty namespace, which in
  // Kubernetes means all of them. The comparison is exact, so an extra INFO line fails the test.
  EXPECT_EQ(Messages("INFO"),
            (std::vector<std::string>{"Getting cluster list under namespace: ostrel-system",
                                      "Getting cluster list under namespace: "}));
  // AWS inspection asks nothing; no pause, no retry.
  EXPECT_EQ(RequestsTo("welkramachines"), 0);
  EXPECT_TRUE(sleeps_.empty());
}

// The fleet calls this cluster its management cluster, but it lies in "default", and discovery
// looks for one in ostrel-system. The error is returned without an ERROR line, unlike a failed
// listing.
TEST_F(Discovery, NoManagementCluster) {
  auto got = Discover(R"(
management: mgmt
clusters:
  - {name: mgmt, namespace: default}
)");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "unable to get ostrel management cluster under namespace: ostrel-system");
  EXPECT_TRUE(Messages("ERROR").empty());
}

TEST_F(Discovery, InfrastructureKinds) {
  struct Case {
    std::string kind, want_type;
  };
  // Kinds are matched with their exact case, so "awscluster" is as unknown as "DockerCluster".
  // Both give an empty type and a record, not an error. The last case leaves the infrastructure
  // out of the YAML altogether.
  for (const Case& c : {Case{"AzureCluster", "AzureCluster"}, Case{"DockerCluster", ""},
                        Case{"awscluster", ""}, Case{"", ""}}) {
    // The first pass repeats what googletest has just done, which is harmless; later passes need
    // it to drop the previous fleet and log.
    TearDown();
    SetUp();
    std::string infra = c.kind.empty() ? "" : ", infrastructure: " + c.kind;
    auto got = Discover("management: m\nclusters:\n  - {name: m, namespace: ostrel-system" + infra +
                        "}\n");
    ASSERT_TRUE(got.has_value()) << c.kind;
    ASSERT_EQ(got->Records.size(), 1u);
    EXPECT_EQ(got->Records[0].InfraType, c.want_type) << c.kind;
    EXPECT_EQ(got->Records[0].InfraID, "");
    // The one warning comes from the version missing in the YAML. Demanding exactly one shows that
    // an unknown or absent kind adds no warning of its own.
    EXPECT_TRUE(Messages("WARN").size() == 1 &&
                Messages("WARN")[0].starts_with("Unable to find the Ostrel version"))
        << c.kind;
  }
}

// Puts one cluster per obstacle next to healthy ones: a phase that is not ready, an unready
// control plane, a missing Secret and a Secret without a value all cost the record, while a
// missing version does not.
TEST_F(Discovery, SkipsClustersThatDoNotQualify) {
  auto got = Discover(R"(
management: mgmt
clusters:
  - {name: mgmt, namespace: ostrel-system, uid: uid-mgmt, phase: Provisioning, ostrelVersion: "1"}
  - {name: second, namespace: ostrel-system, uid: uid-second, ostrelVersion: "1"}
  - {name: cpnotready, namespace: default, controlPlaneReady: false, ostrelVersion: "1"}
  - {name: noversion, namespace: default, uid: uid-nv}
  - {name: nosecret, namespace: default, kubeconfigSecret: missing, ostrelVersion: "1"}
  - {name: novalue, namespace: default, kubeconfigSecret: no-value, ostrelVersion: "1"}
  - {name: ok, namespace: default, uid: uid-ok, ostrelVersion: "1"}
)");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(Keys(got->Records),
            (std::vector<std::string>{"ostrel-system/second", "default/noversion", "default/ok"}));
  // Every Cluster object, in the server's order, with what became of it.
  EXPECT_EQ(Found(*got),
            (std::vector<std::string>{"ostrel-system/mgmt not ready", "ostrel-system/second record",
                                      "default/cpnotready not ready", "default/noversion record",
                                      "default/nosecret no kubeconfig",
                                      "default/novalue no kubeconfig", "default/ok record"}));
  // The management cluster is not ready and has no record itself, yet the others still carry its
  // ID and key.
  for (const auto& c : got->Records) {
    EXPECT_EQ(c.MgmtClusterID, "uid-mgmt");
    EXPECT_EQ(c.MgmtClusterObjectKey.String(), "ostrel-system/mgmt");
  }
  // "second" is flagged as a management cluster although its own ID differs from MgmtClusterID, so
  // the flag cannot be read as equality of the two.
  EXPECT_TRUE(got->Records[0].IsMgmtCluster);
  EXPECT_EQ(got->Records[0].ClusterID, "uid-second");
  EXPECT_EQ(got->Records[1].OstrelVersion, "");
  // Four warnings for the skipped clusters and one for the missing version, in listing order. The
  // last two skipped clusters share the finding "no kubeconfig" but get different texts, which
  // tell a missing Secret from one without a value.
  EXPECT_EQ(Messages("WARN"),
            (std::vector<std::string>{
                "The cluster ostrel-system/mgmt is not ready",
                "The cluster default/cpnotready is not ready",
                "Unable to find the Ostrel version of cluster default/noversion",
                "The kubeconfig of cluster default/nosecret is not found",
                "Cluster novalue under namespace default does not have kubeconfig ready."}));
}

// A kubeconfig Secret that cannot be read fails its own cluster, logged once;
// only when every Secret read made fails does discovery fail, with the first
// error. A Secret that does not exist is an answer, not a failed read.
TEST_F(Discovery, UnreadableKubeconfigFailsItsClusterUnlessEveryReadFails) {
  struct Case {
    std::string name, clusters;
    std::vector<std::string> records;  // empty with failing: discovery fails
    std::vector<std::string> found;
    bool failing = false;
    size_t errors = 0;
  };
  // "idle" is not ready, so its Secret is never read, and the two forbidden reads are all that
  // were made: discovery fails. In the third case the missing Secret counts as an answered read,
  // so one of two failed and discovery succeeds without records. With no read at all there is
  // nothing to fail.
  const Case cases[] = {
      {"one among healthy ones",
       "  - {name: mgmt, namespace: ostrel-system, ostrelVersion: '1'}\n"
       "  - {name: locked, namespace: default, kubeconfigSecret: forbidden, ostrelVersion: '1'}\n"
       "  - {name: ok, namespace: default, ostrelVersion: '1'}\n",
       {"ostrel-system/mgmt", "default/ok"},
       {"ostrel-system/mgmt record", "default/locked unreadable", "default/ok record"},
       false,
       1},
      {"every read",
       "  - {name: mgmt, namespace: ostrel-system, kubeconfigSecret: forbidden}\n"
       "  - {name: idle, namespace: default, phase: Provisioning}\n"
       "  - {name: locked, namespace: default, kubeconfigSecret: forbidden, ostrelVersion: '1'}\n",
       {},
       {},
       true,
       2},
      {"with a missing one, no record at all",
       "  - {name: mgmt, namespace: ostrel-system, kubeconfigSecret: missing, ostrelVersion: '1'}\n"
       "  - {name: locked, namespace: default, kubeconfigSecret: forbidden, ostrelVersion: '1'}\n",
       {},
       {"ostrel-system/mgmt no kubeconfig", "default/locked unreadable"},
       false,
       1},
      {"no read made",
       "  - {name: mgmt, namespace: ostrel-system, phase: Provisioning}\n",
       {},
       {"ostrel-system/mgmt not ready"},
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto got = Discover("management: mgmt\nclusters:\n" + c.clusters);
    const auto errors = Messages("ERROR");
    EXPECT_EQ(errors.size(), c.errors);
    // The lines are checked whether or not discovery as a whole fails, so an unrelated error
    // cannot make up the expected count.
    for (const auto& e : errors) EXPECT_NE(e.find("is forbidden"), std::string::npos) << e;
    if (c.failing) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().reason(), "Forbidden");
      // Both reads fail in the "every read" case; the name in the message shows that the error
      // returned is the first one, that of the management cluster.
      EXPECT_NE(got.error().message().find("mgmt-kubeconfig"), std::string::npos)
          << got.error().message();
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors[0], got.error().message());
      // There is no value to inspect after a failure, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(Keys(got->Records), c.records);
    EXPECT_EQ(Found(*got), c.found);
  }
}

// A shard looks at its own Cluster objects only: it reads their Secrets and
// logs their WARN lines, and no other shard's; every Cluster object is in
// exactly one shard, and the shards' findings add up to one whole discovery.
TEST_F(Discovery, ShardReadsOnlyItsOwnSecrets) {
  std::string fleet =
      "management: mgmt\nclusters:\n"
      "  - {name: mgmt, namespace: ostrel-system, ostrelVersion: '1'}\n";
  // The remainder by 4 picks the kind of cluster and the remainder by 3 its namespace. Over 12
  // clusters each of the 12 pairs occurs once, so every kind appears in every namespace. For
  // example, c5 is Provisioning in team-2.
  for (int i = 0; i < 12; ++i) {
    const std::string name = "c" + std::to_string(i);
    std::string extra = ", ostrelVersion: '1'";
    if (i % 4 == 1) extra = ", phase: Provisioning";
    if (i % 4 == 2) extra = ", kubeconfigSecret: missing, ostrelVersion: '1'";
    if (i % 4 == 3) extra = "";  // no version: a WARN, and a record
    fleet += "  - {name: " + name + ", namespace: team-" + std::to_string(i % 3) + extra + "}\n";
  }
  auto whole = Discover(fleet);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  // Copied now, because the TearDown in the loop below destroys the log capture.
  const auto whole_warns = Messages("WARN");
  const auto whole_found = Found(*whole);
  // The management cluster and the 12 generated ones. Three of them, c1, c5 and c9, are still
  // Provisioning, which leaves ten Secret reads; a missing Secret costs a request too.
  EXPECT_EQ(whole_found.size(), 13u);
  EXPECT_EQ(RequestsTo("/secrets/"), 10);  // every ready one

  constexpr std::uint64_t kShards = 3;
  // Multisets ignore the order in which shards report but keep duplicates, so a cluster handled by
  // two shards makes the totals differ. A plain set would hide it.
  std::multiset<std::string> found, warns, secret_reads;
  std::multiset<std::string> records;
  for (std::uint64_t index = 0; index < kShards; ++index) {
    SCOPED_TRACE(index);
    TearDown();
    SetUp();
    // Each shard gets a fresh fleet from the same YAML, so the recorded requests belong to that
    // shard alone.
    auto got = Discover(fleet, discovery::Shard{index, kShards});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // ShardOf is the public answer to where a cluster belongs, and discovery must have picked its
    // clusters by the same rule.
    for (const auto& f : got->Clusters)
      EXPECT_EQ(discovery::ShardOf(f.Key, kShards), index) << f.Key.String();
    for (const auto& f : Found(*got)) found.insert(f);
    for (const auto& k : Keys(got->Records)) records.insert(k);
    for (const auto& w : Messages("WARN")) warns.insert(w);
    for (const auto& r : fleet_->Requests())
      if (r.path.find("/secrets/") != std::string::npos) secret_reads.insert(r.path);
    // The total is 13 in every shard: each one lists all clusters and narrows them down only
    // afterwards, before Secrets are read.
    EXPECT_EQ(Messages("INFO"),
              (std::vector<std::string>{"Getting cluster list under namespace: ostrel-system",
                                        "Getting cluster list under namespace: ",
                                        "shard " + std::to_string(index) + " of 3: collecting " +
                                            std::to_string(got->Clusters.size()) +
                                            " of the 13 clusters found"}));
  }
  EXPECT_EQ(found, std::multiset<std::string>(whole_found.begin(), whole_found.end()));
  const auto whole_records = Keys(whole->Records);
  EXPECT_EQ(records, std::multiset<std::string>(whole_records.begin(), whole_records.end()));
  EXPECT_EQ(warns, std::multiset<std::string>(whole_warns.begin(), whole_warns.end()));
  // Ten reads in total and ten distinct paths together mean that no Secret was read twice and none
  // was left out.
  EXPECT_EQ(secret_reads.size(), 10u);
  EXPECT_EQ(std::set<std::string>(secret_reads.begin(), secret_reads.end()).size(), 10u)
      << "a Secret read by two shards";
}

// The fault answers the listing of the management namespace with status 500. The error comes back
// to the caller, and the same message stands in the log twice, which the exact comparison pins
// down.
TEST_F(Discovery, ListingFailureIsLoggedTwice) {
  auto got = Discover(R"(
management: mgmt
clusters:
  - name: mgmt
    namespace: ostrel-system
    faults:
      - {path: /apis/cluster.x-k8s.io/v1beta1/namespaces/ostrel-system/clusters, status: 500}
)");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(Messages("ERROR"),
            (std::vector<std::string>{got.error().message(), got.error().message()}));
}

// A template: tests copy it and replace CORVANE_URL. The first machine has an empty server and the
// third names another host, so the tests can tell that the second one's was used.
const char kWelkraFleet[] = R"(
management: mgmt
clusters:
  - name: mgmt
    namespace: ostrel-system
    infrastructure: WelkraCluster
    ostrelVersion: "3"
    objects:
      - object:
          apiVersion: infrastructure.cluster.x-k8s.io/v1beta1
          kind: WelkraMachine
          metadata: {name: m0, namespace: ostrel-system}
          spec: {server: ""}
      - object:
          apiVersion: infrastructure.cluster.x-k8s.io/v1beta1
          kind: WelkraMachine
          metadata: {name: m1, namespace: ostrel-system}
          spec: {server: "CORVANE_URL"}
      - object:
          apiVersion: infrastructure.cluster.x-k8s.io/v1beta1
          kind: WelkraMachine
          metadata: {name: m2, namespace: ostrel-system}
          spec: {server: "https://elsewhere.invalid/sdk"}
)";

TEST_F(Discovery, WelkraFailingThreeTimesWarnsOnceAndGoesOn) {
  // No credential secret: every inspection fails at the secret read.
  std::string fleet = kWelkraFleet;
  // 11 is the length of "CORVANE_URL". If the placeholder were renamed, find would return npos and
  // replace would throw.
  fleet.replace(fleet.find("CORVANE_URL"), 11, "127.0.0.1:1");
  auto got = Discover(fleet);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Failing to inspect the infrastructure does not cost the cluster its record; only InfraID stays
  // empty.
  ASSERT_EQ(got->Records.size(), 1u);
  EXPECT_EQ(got->Records[0].InfraType, "WelkraCluster");
  EXPECT_EQ(got->Records[0].InfraID, "");
  EXPECT_EQ(RequestsTo("/welkramachines"), 3);
  // Three attempts have two pauses between them; there is none after the last.
  ASSERT_EQ(sleeps_.size(), 2u);
  for (auto d : sleeps_) {
    // The pauses were recorded, not slept, so these bounds check the requested lengths, from 1 to
    // 1.1 seconds, without depending on how fast the test runs.
    EXPECT_GE(d, std::chrono::seconds(1));
    EXPECT_LE(d, std::chrono::milliseconds(1100));
  }
  auto warns = Messages("WARN");
  // Only one warning for three failed attempts, and it names the Secret that could not be read.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("capw-manager-bootstrap-credentials"), std::string::npos) << warns[0];
}

TEST_F(Discovery, WelkraInstanceUuidBecomesInfraID) {
  fleetsim::corvane::Options options;
  options.instance_uuid = "uuid-1234";
  options.user_name = "admin";
  // The same literal is searched for in the log at the end of this test; change both together, or
  // that check would pass without testing anything.
  options.password = "s3cret-pass";
  auto server = fleetsim::corvane::Server::Start(options);
  ASSERT_TRUE(server.has_value());
  std::string fleet = kWelkraFleet;
  fleet.replace(fleet.find("CORVANE_URL"), 11, (*server)->URL());
  // The credential goes in as data (base64 of the YAML document).
  auto got = [&] {
    // Discover cannot be used here, because the Secret has to be added after the fleet starts and
    // before discovery runs. For the same reason the requests are not cleared.
    auto f = fleetsim::Fleet::Start(FleetOptions(fleet));
    // ASSERT macros return without a value, so they do not compile in a lambda that returns a
    // result; EXPECT records the failure and goes on.
    EXPECT_TRUE(f.has_value());
    fleet_ = std::move(*f);
    EXPECT_TRUE(
        fleet_
            ->AddObject(
                "mgmt",
                R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"capw-manager-bootstrap-credentials","namespace":"capw-system"},"data":{"credentials.yaml":"dXNlcm5hbWU6IGFkbWluCnBhc3N3b3JkOiBzM2NyZXQtcGFzcwpleHRyYToga2VwdAo="}})")
            .has_value());
    auto config = kube::ConfigFromKubeconfigFile(fleet_->ManagementKubeconfigPath());
    auto client = kube::Client::New(*config);
    auto objects = kube::ObjectClient::New(*client, scheme_);
    discovery::Management mgmt{*client, *client, *objects};
    return discovery::GetClusters(mgmt, scheme_, timer_);
  }();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Records[0].InfraID, "uuid-1234");
  // An empty list shows that the first attempt succeeded.
  EXPECT_TRUE(sleeps_.empty());
  // The second machine's server was used, and the password never reached the log.
  EXPECT_EQ((*server)->Requests().size(), 2u);
  // Looks at the entries of all levels, not just warnings and errors.
  for (const auto& e : log_->Entries()) EXPECT_EQ(e.message.find("s3cret-pass"), std::string::npos);
}

}  // namespace
