/*
 * Flattens the RBAC manifests into a list of rules for one service account and checks API requests
 * against it. PolicyFor loads the YAML, indexes the roles, follows the bindings that name the
 * account to their roles, and copies the roles' rules with the binding's namespace attached.
 * Describe turns a method, path and query into attributes, and Allows passes them if a single rule
 * accepts them, since RBAC has no deny rules. Uncovered joins the two for a list of requests.
 * CronJobAccount finds the account to ask about; it and PolicyFor read the folders separately,
 * with nothing cached between calls.
 */
#include "deploy/rbac.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace deploy {

namespace fs = std::filesystem;
using platform::Fail;
using platform::Failf;
using platform::Result;

namespace {

struct Document {
  YAML::Node node;
};

// Keeps the caller's order of folders and sorts the files within one, because directory iteration
// has no defined order. One file that does not parse fails the whole load, so callers never work
// on part of the manifests.
Result<std::vector<Document>> Load(const std::vector<fs::path>& dirs) {
  std::vector<Document> out;
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".yaml" || ext == ".yml")) {
        files.push_back(entry.path());
      }
    }
    // A folder that cannot be opened sets ec and yields the end iterator, so the loop above runs
    // zero times and the failure shows only here.
    if (ec) return Failf("unable to read {}: {}", dir.string(), ec.message());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      try {
        for (const auto& doc : YAML::LoadAllFromFile(file.string())) {
          if (doc && !doc.IsNull()) out.push_back({doc});
        }
      } catch (const YAML::Exception& e) {
        return Failf("{}: {}", file.string(), e.what());
      }
    }
  }
  return out;
}

// A missing node, a map and a list all read as "", so callers test for emptiness instead of node
// types.
std::string Text(const YAML::Node& node) {
  return node && node.IsScalar() ? node.Scalar() : std::string();
}

std::string Kind(const Document& d) {
  return Text(d.node["kind"]);
}
std::string Name(const Document& d) {
  return Text(d.node["metadata"]["name"]);
}
std::string Namespace(const Document& d) {
  return Text(d.node["metadata"]["namespace"]);
}

// A missing or non-list node gives an empty list. An item that is not a scalar becomes "" rather
// than being dropped.
std::vector<std::string> Strings(const YAML::Node& node) {
  std::vector<std::string> out;
  if (node && node.IsSequence()) {
    for (const auto& item : node) out.push_back(Text(item));
  }
  return out;
}

bool Has(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// "*" counts only as an item of its own: "get*" is compared literally. The core API group is "",
// so a rule must list "" or "*" to cover it.
bool HasOrAll(const std::vector<std::string>& list, const std::string& value) {
  return Has(list, "*") || Has(list, value);
}

// Whether a binding subject names the account, directly or through one of the
// groups that every service account belongs to.
bool Names(const YAML::Node& subject, const std::string& binding_ns,
           const ServiceAccount& account) {
  const std::string kind = Text(subject["kind"]);
  const std::string name = Text(subject["name"]);
  if (kind == "ServiceAccount") {
    std::string ns = Text(subject["namespace"]);
    // A subject without a namespace takes the binding's. For a ClusterRoleBinding that is empty
    // too, so such a subject cannot match an account that has a namespace.
    if (ns.empty()) ns = binding_ns;
    return ns == account.ns && name == account.name;
  }
  if (kind == "Group") {
    return name == "system:authenticated" || name == "system:serviceaccounts" ||
           name == "system:serviceaccounts:" + account.ns;
  }
  // For the account ns1/s this is "system:serviceaccount:ns1:s", singular, unlike the group names
  // above.
  if (kind == "User") return name == "system:serviceaccount:" + account.ns + ":" + account.name;
  return false;
}

// Also the mark by which Wildcards recognises the built-in rule, so both uses must share this
// constant.
constexpr char kDiscoverySource[] =
    "ClusterRole system:discovery (Kubernetes' default for every authenticated user)";

// The rules of Kubernetes' default ClusterRole "system:discovery", bound to
// every authenticated user.
Rule DiscoveryRule() {
  // With no API groups or resources this rule cannot match a resource request, and its empty ns is
  // what RuleAllows demands for non-resource paths.
  return Rule{.verbs = {"get"},
              .non_resource_urls = {"/api", "/api/*", "/apis", "/apis/*", "/healthz", "/livez",
                                    "/openapi", "/openapi/*", "/readyz", "/version", "/version/"},
              .source = kDiscoverySource};
}

// Drops empty parts, so leading, doubled and trailing separators vanish: "/api/v1/" split at '/'
// gives "api" and "v1".
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Compares whole pairs: "limit=5&watch=true" watches, while "watch=false" or a bare "watch" does
// not.
bool QueryWatches(std::string_view query) {
  for (const auto& pair : Split(query, '&')) {
    if (pair == "watch=true" || pair == "watch=1") return true;
  }
  return false;
}

// A resource and its subresource are separate grants: "deployments" does not cover
// "deployments/scale", nor the other way round.
bool ResourceMatches(const Rule& rule, const Attributes& a) {
  const std::string combined =
      a.subresource.empty() ? a.resource : a.resource + "/" + a.subresource;
  for (const auto& r : rule.resources) {
    if (r == "*" || r == combined) return true;
    // "*/status" grants that subresource of every resource; "pods/*" is no
    // pattern to the authorizer.
    if (!a.subresource.empty() && r == "*/" + a.subresource) return true;
  }
  return false;
}

bool UrlMatches(const Rule& rule, const std::string& path) {
  for (const auto& u : rule.non_resource_urls) {
    if (u == "*" || u == path) return true;
    if (!u.empty() && u.back() == '*' && path.starts_with(u.substr(0, u.size() - 1))) return true;
  }
  return false;
}

bool RuleAllows(const Rule& rule, const Attributes& a) {
  if (!HasOrAll(rule.verbs, a.verb)) return false;
  if (!a.resource_request) return rule.ns.empty() && UrlMatches(rule, a.path);
  // A rule bound in ns2 also refuses a request across all namespaces, whose ns is empty.
  if (!rule.ns.empty() && rule.ns != a.ns) return false;
  if (!HasOrAll(rule.api_groups, a.group)) return false;
  if (!ResourceMatches(rule, a)) return false;
  // Without resource names the rule covers any object. With them, a list or create is refused,
  // because its name is empty and the list holds only real names.
  return rule.resource_names.empty() || Has(rule.resource_names, a.name);
}

}  // namespace

Result<ServiceAccount> CronJobAccount(const std::vector<fs::path>& dirs) {
  auto docs = Load(dirs);
  if (!docs) return std::unexpected(docs.error());
  // Points into docs, which must stay unchanged while the pointer is in use.
  const Document* cronjob = nullptr;
  for (const auto& d : *docs) {
    if (Kind(d) != "CronJob") continue;
    if (cronjob) return Fail("more than one CronJob");
    cronjob = &d;
  }
  if (!cronjob) return Fail("no CronJob");
  ServiceAccount account{
      Namespace(*cronjob),
      Text(cronjob->node["spec"]["jobTemplate"]["spec"]["template"]["spec"]["serviceAccountName"])};
  if (account.ns.empty() || account.name.empty()) {
    return Fail("the CronJob names no namespace or no service account");
  }
  // The account must be in the CronJob's own namespace; one of the same name elsewhere does not
  // count.
  for (const auto& d : *docs) {
    if (Kind(d) == "ServiceAccount" && Namespace(d) == account.ns && Name(d) == account.name) {
      return account;
    }
  }
  return Failf("no ServiceAccount {}/{} for the CronJob", account.ns, account.name);
}

Result<Policy> PolicyFor(const std::vector<fs::path>& dirs, const ServiceAccount& account) {
  auto docs = Load(dirs);
  if (!docs) return std::unexpected(docs.error());

  // Roles by "namespace/name", ClusterRoles by "/name".
  std::map<std::string, const Document*> roles;
  // Indexed before the bindings are read, since a binding may come before its role. Of two roles
  // with the same key, the later one wins. The pointers refer into docs.
  for (const auto& d : *docs) {
    if (Kind(d) == "Role") roles[Namespace(d) + "/" + Name(d)] = &d;
    if (Kind(d) == "ClusterRole") roles["/" + Name(d)] = &d;
  }

  Policy policy;
  policy.rules.push_back(DiscoveryRule());
  for (const auto& d : *docs) {
    const std::string kind = Kind(d);
    if (kind != "RoleBinding" && kind != "ClusterRoleBinding") continue;
    // Empty stands for a ClusterRoleBinding from here on: it decides the default subject
    // namespace, the scope of the rules and whether their non-resource paths survive.
    const std::string binding_ns = kind == "RoleBinding" ? Namespace(d) : std::string();
    bool bound = false;
    for (const auto& subject : d.node["subjects"])
      bound = bound || Names(subject, binding_ns, account);
    // Bindings of other accounts are left before their roleRef is looked at, so a dangling
    // reference there is no error.
    if (!bound) continue;

    const std::string ref_kind = Text(d.node["roleRef"]["kind"]);
    const std::string ref_name = Text(d.node["roleRef"]["name"]);
    if (ref_kind != "Role" && ref_kind != "ClusterRole") {
      return Failf("{} {}: roleRef kind {:?}", kind, Name(d), ref_kind);
    }
    // Without this check the key below would be "/name" and could find a ClusterRole of the same
    // name.
    if (ref_kind == "Role" && kind == "ClusterRoleBinding") {
      return Failf("ClusterRoleBinding {} refers to a Role", Name(d));
    }
    // A RoleBinding in ns5 looks for Role r under "ns5/r" and for ClusterRole r under "/r", so a
    // Role r in ns4 is not found.
    const std::string key = (ref_kind == "Role" ? binding_ns : std::string()) + "/" + ref_name;
    auto role = roles.find(key);
    if (role == roles.end()) {
      return Failf("{} {} refers to {} {}, which the manifests do not define", kind, Name(d),
                   ref_kind, ref_name);
    }
    const std::string source =
        fmt::format("{} {} via {} {}", ref_kind, ref_kind == "Role" ? key : ref_name, kind,
                    binding_ns.empty() ? Name(d) : binding_ns + "/" + Name(d));
    for (const auto& r : role->second->node["rules"]) {
      // The scope comes from the binding, not the role, so a ClusterRole bound in two namespaces
      // yields two copies of its rules.
      Rule rule{.api_groups = Strings(r["apiGroups"]),
                .resources = Strings(r["resources"]),
                .verbs = Strings(r["verbs"]),
                .resource_names = Strings(r["resourceNames"]),
                .non_resource_urls = Strings(r["nonResourceURLs"]),
                .ns = binding_ns,
                .source = source};
      // The authorizer ignores non-resource rules that reach it through a
      // RoleBinding.
      if (!binding_ns.empty()) rule.non_resource_urls.clear();
      policy.rules.push_back(std::move(rule));
    }
  }
  return policy;
}

std::vector<std::string> Wildcards(const Policy& policy) {
  std::vector<std::string> out;
  for (const auto& rule : policy.rules) {
    const std::pair<const char*, const std::vector<std::string>*> fields[] = {
        {"apiGroups", &rule.api_groups},
        {"resources", &rule.resources},
        {"verbs", &rule.verbs},
        {"resourceNames", &rule.resource_names},
        {"nonResourceURLs", &rule.non_resource_urls}};
    for (const auto& [field, values] : fields) {
      for (const auto& v : *values) {
        // Kubernetes' own discovery grant ends its paths in "*"; it is not
        // one of the manifests.
        if (v.find('*') != std::string::npos && rule.source != kDiscoverySource) {
          out.push_back(fmt::format("{}: {} {}", rule.source, field, v));
        }
      }
    }
  }
  return out;
}

std::string Attributes::String() const {
  if (!resource_request) return fmt::format("non-resource {} {}", verb, path);
  return fmt::format("verb={} group={:?} resource={}{} namespace={:?} name={:?}", verb, group,
                     resource, subresource.empty() ? "" : "/" + subresource, ns, name);
}

// After the API server's request-info parsing: /api/VERSION/... and
// /apis/GROUP/VERSION/... with at least a resource are resource requests;
// everything else (discovery included) is a non-resource path.
Attributes Describe(const Request& request) {
  Attributes a;
  a.path = request.path;
  std::string method = request.method;
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Non-resource requests keep the lower-case method as their verb, so a POST to /healthz is
  // "post", not "create".
  a.verb = method;

  std::vector<std::string> parts = Split(request.path, '/');
  if (parts.size() < 3 || (parts[0] != "api" && parts[0] != "apis")) return a;
  size_t at = 1;
  if (parts[0] == "apis") {
    if (parts.size() < 4) return a;
    a.group = parts[1];
    at = 2;
  }
  // Leaves at on the resource: index 2 after "api", 3 after "apis". The size checks above ensure
  // that rest has at least one part.
  ++at;  // the version
  std::vector<std::string> rest(parts.begin() + static_cast<std::ptrdiff_t>(at), parts.end());

  a.resource_request = true;
  static const std::map<std::string, std::string> kVerbs = {
      {"get", "get"},    {"head", "get"},    {"post", "create"},
      {"put", "update"}, {"patch", "patch"}, {"delete", "delete"}};
  auto verb = kVerbs.find(method);
  a.verb = verb == kVerbs.end() ? method : verb->second;

  if (!rest.empty() && rest[0] == "namespaces" && rest.size() > 1) {
    a.ns = rest[1];
    // "namespaces/NAME/status" and ".../finalize" are subresources of the
    // namespace itself; anything else names a resource inside it.
    if (rest.size() > 2 && rest[2] != "status" && rest[2] != "finalize") {
      // "namespaces/a/secrets/b" becomes "secrets/b" with ns "a". "namespaces/a" alone is kept,
      // giving resource "namespaces" with both name and ns "a".
      rest.erase(rest.begin(), rest.begin() + 2);
    }
  }
  if (rest.size() >= 3) a.subresource = rest[2];
  if (rest.size() >= 2) a.name = rest[1];
  if (!rest.empty()) a.resource = rest[0];

  // Must follow the name's assignment, as only the missing name tells a list from a get. HEAD was
  // mapped to "get", so it becomes a list too.
  if (a.name.empty() && a.verb == "get") a.verb = QueryWatches(request.query) ? "watch" : "list";
  if (a.name.empty() && a.verb == "delete") a.verb = "deletecollection";
  return a;
}

bool Allows(const Policy& policy, const Attributes& attributes) {
  return std::any_of(policy.rules.begin(), policy.rules.end(),
                     [&](const Rule& rule) { return RuleAllows(rule, attributes); });
}

// Keeps the requests' order and repeats an entry for a request made twice.
std::vector<std::string> Uncovered(const Policy& policy, const std::vector<Request>& requests) {
  std::vector<std::string> out;
  for (const auto& request : requests) {
    Attributes a = Describe(request);
    if (!Allows(policy, a)) {
      out.push_back(fmt::format("{} {} ({})", request.method, request.path, a.String()));
    }
  }
  return out;
}

}  // namespace deploy
