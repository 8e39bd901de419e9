// Tells which Kubernetes API requests the RBAC rules of a set of manifests
// allow to one service account, the way the API server's authorizer decides:
// the request's attributes (verb, API group, resource, subresource,
// namespace, name, or a non-resource path) against the rules of every Role
// and ClusterRole bound to the account.
//
// Feed it the requests that a run made, such as those fleetsim records:
//
//   std::vector<deploy::Request> requests;
//   for (const auto& r : fleet.Requests()) requests.push_back({r.method, r.path, r.query});
//   EXPECT_THAT(deploy::Uncovered(*policy, requests), ::testing::IsEmpty());
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace deploy {

struct ServiceAccount {
  std::string ns{};
  std::string name{};
};

struct Rule {
  std::vector<std::string> api_groups{};
  std::vector<std::string> resources{};
  std::vector<std::string> verbs{};
  std::vector<std::string> resource_names{};
  std::vector<std::string> non_resource_urls{};
  std::string ns{};      // the only namespace where it applies; empty: all
  std::string source{};  // where it came from, for messages
};

struct Policy {
  std::vector<Rule> rules;
};

// The manifests are every document of the .yaml and .yml files directly in
// dirs (not below them).

// The service account that the (single) CronJob of the manifests runs as; an
// error when there is no CronJob or the manifests do not create that account.
platform::Result<ServiceAccount> CronJobAccount(const std::vector<std::filesystem::path>& dirs);

// The rules that the manifests' bindings give the account, plus the API
// discovery paths that Kubernetes grants every authenticated user by default
// (ClusterRole "system:discovery"). A binding whose role the manifests do not
// define is an error.
platform::Result<Policy> PolicyFor(const std::vector<std::filesystem::path>& dirs,
                                   const ServiceAccount& account);

// Rules that use "*" anywhere, as "source: field".
std::vector<std::string> Wildcards(const Policy& policy);

struct Request {
  std::string method{};
  std::string path{};   // without query, e.g. "/api/v1/namespaces/x/secrets/y"
  std::string query{};  // raw, without "?"
};

// What the authorizer sees of a request.
struct Attributes {
  bool resource_request = false;
  std::string verb{};  // get, list, watch, create, update, patch, delete, deletecollection
  std::string group{};
  std::string resource{};
  std::string subresource{};
  std::string ns{};
  std::string name{};
  std::string path{};

  std::string String() const;
};

Attributes Describe(const Request& request);

bool Allows(const Policy& policy, const Attributes& attributes);

// The requests that the policy does not allow, each as "METHOD path (attributes)".
std::vector<std::string> Uncovered(const Policy& policy, const std::vector<Request>& requests);

}  // namespace deploy
