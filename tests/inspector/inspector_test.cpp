// The infrastructure inspectors against a simulated management cluster and
// simulated Corvane servers.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "collector/capi/capi_testing.h"
#include "fleetsim/corvane/server.h"
#include "inspector/infra/infra.h"
#include "inspector/infra/providers/providers.h"
#include "platform/log/log.h"
#include "platform/strings/strings.h"
#include "support/log_capture.h"

namespace {

namespace providers = inspector::infra::providers;

// The tests search the captured log, and several error messages too, for this exact text.
// Malformed credential documents below carry it as well, so code that quotes its input in an error
// or a log line is caught.
constexpr char kPassword[] = "Pa55-w0rd-never-logged";
// Compared as a whole with the returned message, both from GetCorvaneCredential and through
// GetInfraID.
constexpr char kMissingKey[] = "improper secret content. The key credentials.yaml does not exist";
// The line the decoder logs for a document it cannot read. The error it returns must have a
// different message, so this text and that one are checked separately.
constexpr char kUnmarshal[] = "unable to unmarshal corvane credential";

using platform::strings::EncodeBase64;

// A Welkra machine in "ostrel-system" (or ns); server nullopt: no such key.
std::string Machine(const std::string& name, std::optional<std::string> server,
                    const std::string& ns = "ostrel-system") {
  // An empty server and a missing one are different inputs: "" gives {server: ""}, while nullopt
  // gives a spec with no server key at all.
  std::string spec = server ? "{server: \"" + *server + "\"}" : "{}";
  // The six leading blanks make the item fit under the "objects:" line that Fleet writes, so these
  // strings can simply be joined.
  return "      - {apiVersion: infrastructure.cluster.x-k8s.io/v1beta1, kind: WelkraMachine, "
         "metadata: {name: " +
         name + ", namespace: " + ns + "}, spec: " + spec + "}\n";
}

// The credential secret; data nullopt: no credentials.yaml key.
std::string CredentialSecret(std::optional<std::string> yaml) {
  // Kubernetes secrets carry their data in base64. With nullopt the secret still exists and holds
  // another key, which separates a missing key from a missing secret. An empty string gives the
  // key with an empty value, which is a third case.
  std::string data = yaml ? "{credentials.yaml: \"" + EncodeBase64(*yaml) + "\"}"
                          : "{other.yaml: \"" + EncodeBase64("username: a\n") + "\"}";
  return "      - {apiVersion: v1, kind: Secret, metadata: {name: "
         "capw-manager-bootstrap-credentials, namespace: capw-system}, data: " +
         data + "}\n";
}

// Builds the YAML for a fleet of one cluster that is its own management cluster and serves the
// WelkraMachine kind. The objects are ready-made list items from Machine and CredentialSecret.
std::string Fleet(const std::string& objects) {
  // The objects section is left out when there are none, so that the key does not stand there
  // without a list.
  return "management: mgmt\n"
         "clusters:\n"
         "  - name: mgmt\n"
         "    namespace: ostrel-system\n"
         "    infrastructure: WelkraCluster\n"
         "    kinds:\n"
         "      - {apiVersion: infrastructure.cluster.x-k8s.io/v1beta1, kind: WelkraMachine}\n" +
         (objects.empty() ? "" : "    objects:\n" + objects);
}

// Returns the text of one child of the Login element in a recorded request. Matching on
// local-name() makes the search independent of the namespace prefixes the client chose. An absent
// element would also read as "", so the check on the node is what tells it from an empty one.
std::string LoginElement(const fleetsim::corvane::ReceivedRequest& request, const char* name) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(request.body.c_str()));
  auto node = doc.select_node(
      (std::string("//*[local-name()='Login']/*[local-name()='") + name + "']").c_str());
  EXPECT_TRUE(node) << request.body;
  return node.node().text().get();
}

// Holds the simulated cluster and the log capture. A test calls Start before Welkra() or any use
// of fleet_, and may call it again for each case of a table.
class Inspectors : public ::testing::Test {
 protected:
  // Replaces any earlier fleet, so request counts belong to one case. A fatal check leaves only
  // this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Start(const std::string& yaml) {
    fleet_ = std::make_unique<capitest::TestFleet>();
    auto started = fleet_->Start(yaml);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // Cleared after the start, so that entries written while the fleet came up do not count
    // against the inspector.
    log_.Clear();
  }

  // What a call says of its failure, written as the one who reports it
  // would.
  template <class T>
  static platform::Result<T> Said(platform::Result<T> r) {
    // Runs before the log is examined, so the expected ERROR entries include whatever this writes.
    // For a missing key, CorvaneCredential expects nothing in the log even after this step.
    if (!r) platform::log::WriteContext(r.error());
    return r;
  }

  // Makes a new inspector on the current fleet's client for each call, so no inspector is carried
  // over from one case to the next.
  providers::WelkraInspector Welkra() const { return providers::WelkraInspector(fleet_->client()); }

  // A Corvane server that accepts the user "admin" with kPassword.
  static std::unique_ptr<fleetsim::corvane::Server> Corvane(const std::string& uuid) {
    // The uuid is what GetInfraID is expected to return after a login here, so distinct values
    // tell which server was asked.
    fleetsim::corvane::Options options;
    options.instance_uuid = uuid;
    options.user_name = "admin";
    options.password = kPassword;
    auto server = fleetsim::corvane::Server::Start(options);
    EXPECT_TRUE(server.has_value());
    // Null when the server did not start; callers assert on the pointer before they use it.
    return server ? std::move(*server) : nullptr;
  }

  std::unique_ptr<capitest::TestFleet> fleet_;
  testsupport::LogCapture log_;
};

TEST_F(Inspectors, KindsWithoutARequest) {
  struct Case {
    std::string kind, type;
  };
  // The kind is matched exactly: a lower-case spelling or a trailing blank gives the same empty
  // type as an unknown kind.
  const Case cases[] = {{"AWSCluster", "AWSCluster"}, {"AzureCluster", "AzureCluster"},
                        {"DockerCluster", ""},        {"awscluster", ""},
                        {"AWSCluster ", ""},          {"", ""}};
  ASSERT_NO_FATAL_FAILURE(Start(Fleet("")));
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.kind + "'");
    // A kind that is not recognised still yields an inspector that can be called, not a null
    // pointer.
    auto inspector = inspector::infra::NewInfraInspector(c.kind, fleet_->client());
    EXPECT_EQ(inspector->GetInfraType(), c.type);
    auto id = Said(inspector->GetInfraID());
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, "");
  }
  // Checked once after the loop, so it covers all the cases: neither the type nor the empty ID may
  // cost a request.
  EXPECT_EQ(fleet_->RequestCount(), 0u);
  EXPECT_TRUE(log_.All().empty());
  // Kept out of the table, which expects an empty ID without a request; only the type is asked for
  // here.
  EXPECT_EQ(inspector::infra::NewInfraInspector("WelkraCluster", fleet_->client())->GetInfraType(),
            "WelkraCluster");
}

// The first machine in "ostrel-system", in list order, that names a server.
TEST_F(Inspectors, CorvaneURLOfTheFirstMachineNamingOne) {
  struct Case {
    std::string what, machines, want;
  };
  // An empty server is passed over just like a missing one. The value is returned as written, so
  // "b.example" comes back without a scheme. Finding no server is a success with an empty string,
  // not an error.
  const Case cases[] = {
      {"second of three",
       Machine("m0", "") + Machine("m1", "https://a.example/sdk") +
           Machine("m2", "https://b.example/sdk"),
       "https://a.example/sdk"},
      {"no server key", Machine("m0", std::nullopt) + Machine("m1", "b.example"), "b.example"},
      {"none names one", Machine("m0", "") + Machine("m1", std::nullopt), ""},
      {"other namespace", Machine("m0", "a.example", "default"), ""},
      {"no machines", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Start(Fleet(c.machines)));
    auto url = Said(Welkra().GetCorvaneURL());
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(*url, c.want);
    // One list request for each lookup, limited to the namespace in its path; that is why the
    // machine in "default" never counts.
    EXPECT_EQ(
        fleet_->RequestsTo("/apis/infrastructure.cluster.x-k8s.io/v1beta1/namespaces/ostrel-system/"
                           "welkramachines"),
        1);
    EXPECT_TRUE(log_.All().empty());
  }
}

TEST_F(Inspectors, CorvaneURLFailuresAreLogged) {
  // Served by a fleet that does not know the kind: the list fails.
  ASSERT_NO_FATAL_FAILURE(
      Start("management: mgmt\nclusters:\n  - {name: mgmt, namespace: ostrel-system}\n"));
  auto url = Said(Welkra().GetCorvaneURL());
  ASSERT_FALSE(url.has_value());
  // Comparing the whole list also shows that the failure is logged once, with the same text the
  // caller receives.
  EXPECT_EQ(log_.Messages("ERROR"), std::vector<std::string>{url.error().message()});
}

TEST_F(Inspectors, CorvaneCredential) {
  struct Case {
    std::string what;
    std::optional<std::string> yaml;  // nullopt: the key is missing
    bool ok;
    std::string username, password;
    std::vector<std::string> errors;  // logged by GetCorvaneCredential
  };
  const std::string pw = kPassword;
  // Absent fields and an empty document decode to empty strings, and unknown keys are ignored. A
  // document that is not a mapping, a field of the wrong type and broken YAML all fail. Each of
  // those four inputs contains the password, so a decoder that quotes the offending text would be
  // noticed.
  const Case cases[] = {
      {"mapping", "username: admin\npassword: " + pw + "\n", true, "admin", pw, {}},
      {"extra keys",
       "username: admin\nserver: x\npassword: " + pw + "\nport: 443\n",
       true,
       "admin",
       pw,
       {}},
      {"missing password", "username: admin\n", true, "admin", "", {}},
      {"empty", "", true, "", "", {}},
      {"missing key", std::nullopt, false, "", "", {}},
      {"scalar", pw, false, "", "", {kUnmarshal}},
      {"list", "- admin\n- " + pw + "\n", false, "", "", {kUnmarshal}},
      {"list member", "username: [a, b]\npassword: " + pw + "\n", false, "", "", {kUnmarshal}},
      {"not YAML", "username: admin\npassword: [" + pw + "\n", false, "", "", {kUnmarshal}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Start(Fleet(CredentialSecret(c.yaml))));
    auto cred = Said(Welkra().GetCorvaneCredential());
    // These checks come before the fatal one on the result, so the log is examined in every case,
    // including one whose outcome is wrong.
    EXPECT_EQ(log_.Messages("ERROR"), c.errors);
    EXPECT_EQ(log_.All().find(kPassword), std::string::npos);
    ASSERT_EQ(cred.has_value(), c.ok) << (cred ? "" : cred.error().message());
    if (c.ok) {
      EXPECT_EQ(cred->Username, c.username);
      EXPECT_EQ(cred->Password, c.password);
    } else if (!c.yaml) {
      EXPECT_EQ(cred.error().message(), kMissingKey);
    } else {
      // The logged line is general, while the returned error has a text of its own, still without
      // the password.
      EXPECT_NE(cred.error().message(), kUnmarshal);
      EXPECT_EQ(cred.error().message().find(kPassword), std::string::npos);
    }
  }
}

TEST_F(Inspectors, MissingCredentialSecret) {
  ASSERT_NO_FATAL_FAILURE(Start(Fleet("")));
  auto cred = Said(Welkra().GetCorvaneCredential());
  ASSERT_FALSE(cred.has_value());
  // The reason from the API server survives in the returned error, so a caller can tell an absent
  // secret from other failures.
  EXPECT_EQ(cred.error().reason(), "NotFound");
  EXPECT_EQ(log_.Messages("ERROR"), std::vector<std::string>{cred.error().message()});
}

// The whole inspection: machines, credential, session. Every failure is
// logged where it arises and again by GetInfraID, but for the missing key,
// which only GetInfraID logs.
TEST_F(Inspectors, WelkraInfraID) {
  // Both servers outlive the loop, while the fleet is replaced for each case. Requests to them
  // therefore add up, and a is measured by difference.
  auto a = Corvane("uuid-of-a");
  auto b = Corvane("uuid-of-b");
  ASSERT_TRUE(a && b);
  const std::string good = "username: admin\npassword: " + std::string(kPassword) + "\n";
  struct Case {
    std::string what, machines;
    std::optional<std::string> credential;
    std::string want_id;     // empty: GetInfraID fails
    int errors_logged;       // ERROR entries, the same text each
    std::size_t a_requests;  // seen by server a
  };
  // The first machine names no server, so a must be chosen and b, the third machine's, left alone.
  const std::string three = Machine("m0", "") + Machine("m1", a->URL()) + Machine("m2", b->URL());
  // A refused login costs a the same two requests as a successful inspection. With no machines or
  // no key there is nothing to log in to or with, and a sees none.
  const Case cases[] = {
      {"second machine's server", three, good, "uuid-of-a", 0, 2},
      {"wrong password", three, "username: admin\npassword: not-" + std::string(kPassword) + "\n",
       "", 2, 2},
      {"no machines", "", good, "", 2, 0},
      {"missing key", three, std::nullopt, "", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Start(Fleet(c.machines + CredentialSecret(c.credential))));
    const std::size_t a_before = a->Requests().size();
    auto id = Said(Welkra().GetInfraID());
    // The whole list is compared, so this one INFO line is expected exactly once, in failing cases
    // as well.
    EXPECT_EQ(log_.Messages("INFO"), std::vector<std::string>{"Getting Corvane client"});
    EXPECT_EQ(a->Requests().size() - a_before, c.a_requests);
    EXPECT_TRUE(b->Requests().empty());
    // The credential is read before the address is found wanting.
    EXPECT_EQ(fleet_->RequestsTo("/secrets/capw-manager-bootstrap-credentials"), 1);
    EXPECT_EQ(log_.All().find(kPassword), std::string::npos);
    if (!c.want_id.empty()) {
      ASSERT_TRUE(id.has_value()) << id.error().message();
      EXPECT_EQ(*id, c.want_id);
      EXPECT_TRUE(log_.Messages("ERROR").empty());
      continue;
    }
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(log_.Count("ERROR", id.error().message()), c.errors_logged);
    // Together with the count above, this proves that every ERROR entry has the text of the
    // returned error: as many match as there are in all.
    EXPECT_EQ(log_.Messages("ERROR").size(), static_cast<std::size_t>(c.errors_logged));
    EXPECT_EQ(id.error().message().find(kPassword), std::string::npos);
    if (!c.credential) {
      EXPECT_EQ(id.error().message(), kMissingKey);
    }
  }
}

// An empty credential document still logs in, with empty values.
TEST_F(Inspectors, EmptyCredentialLogsInWithEmptyValues) {
  auto server = Corvane("uuid");
  ASSERT_TRUE(server);
  ASSERT_NO_FATAL_FAILURE(Start(Fleet(Machine("m0", server->URL()) + CredentialSecret(""))));
  auto id = Said(Welkra().GetInfraID());
  ASSERT_FALSE(id.has_value());  // the server wants "admin"
  // Requests other than Login may be recorded too, so they are filtered out before counting.
  std::vector<fleetsim::corvane::ReceivedRequest> logins;
  for (const auto& r : server->Requests()) {
    if (r.operation == "Login") logins.push_back(r);
  }
  // Fatal, because the lines below index the first login.
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(LoginElement(logins[0], "userName"), "");
  EXPECT_EQ(LoginElement(logins[0], "password"), "");
}

// An undecodable credential: the decoder's line, then its error from
// GetInfraID; no session is tried.
TEST_F(Inspectors, UndecodableCredentialThroughGetInfraID) {
  auto server = Corvane("uuid");
  ASSERT_TRUE(server);
  ASSERT_NO_FATAL_FAILURE(
      Start(Fleet(Machine("m0", server->URL()) + CredentialSecret("- " + std::string(kPassword)))));
  auto id = Said(Welkra().GetInfraID());
  ASSERT_FALSE(id.has_value());
  const std::string& e = id.error().message();
  const auto errors = log_.Messages("ERROR");
  // Fatal, because errors[0] is read next. The order matters: the decoder's line must come first.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], kUnmarshal);
  EXPECT_EQ(log_.Count("ERROR", e), 1) << e;
  EXPECT_TRUE(server->Requests().empty());
  EXPECT_EQ(log_.All().find(kPassword), std::string::npos);
}

}  // namespace
