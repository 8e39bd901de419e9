/*
 * Holds one cluster's Kubernetes objects in memory and answers API requests about them. Handle
 * splits the path, takes mu_ shared or exclusive depending on the verb, and works on the
 * collection the path names. Objects are kept as finished JSON text beside the few fields that
 * lookups and selectors need, so reads only copy or join text. AddLocked and EraseLocked keep each
 * collection's list and index in step. Helpers named Locked, and the private lookups and reply
 * builders, rely on the caller holding mu_.
 */
#include "fleetsim/store.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <random>
#include <span>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/strings/strings.h"

namespace fleetsim::internal {
namespace {

using platform::strings::Lower;
using platform::strings::Split;
using platform::strings::Trim;

constexpr std::string_view kVerbs =
    R"(["create","delete","deletecollection","get","list","patch","update","watch"])";

// The columns are group, version, kind, resource, whether it is namespaced, and short name; an
// empty group is the core group under /api/v1. Their order here is the order in which discovery
// lists them.
const std::vector<KindInfo>& BuiltinKinds() {
  static const std::vector<KindInfo> kinds = {
      {"", "v1", "Namespace", "namespaces", false, "ns"},
      {"", "v1", "Pod", "pods", true, "po"},
      {"", "v1", "Secret", "secrets", true, ""},
      {"", "v1", "ConfigMap", "configmaps", true, "cm"},
      {"", "v1", "Service", "services", true, "svc"},
      {"", "v1", "ServiceAccount", "serviceaccounts", true, "sa"},
      {"", "v1", "Endpoints", "endpoints", true, "ep"},
      {"", "v1", "Event", "events", true, "ev"},
      {"", "v1", "Node", "nodes", false, "no"},
      {"", "v1", "PersistentVolume", "persistentvolumes", false, "pv"},
      {"", "v1", "PersistentVolumeClaim", "persistentvolumeclaims", true, "pvc"},
      {"", "v1", "ReplicationController", "replicationcontrollers", true, "rc"},
      {"", "v1", "ResourceQuota", "resourcequotas", true, "quota"},
      {"", "v1", "LimitRange", "limitranges", true, "limits"},
      {"apps", "v1", "Deployment", "deployments", true, "deploy"},
      {"apps", "v1", "ReplicaSet", "replicasets", true, "rs"},
      {"apps", "v1", "DaemonSet", "daemonsets", true, "ds"},
      {"apps", "v1", "StatefulSet", "statefulsets", true, "sts"},
      {"batch", "v1", "Job", "jobs", true, ""},
      {"batch", "v1", "CronJob", "cronjobs", true, "cj"},
      {"rbac.authorization.k8s.io", "v1", "Role", "roles", true, ""},
      {"rbac.authorization.k8s.io", "v1", "RoleBinding", "rolebindings", true, ""},
      {"rbac.authorization.k8s.io", "v1", "ClusterRole", "clusterroles", false, ""},
      {"rbac.authorization.k8s.io", "v1", "ClusterRoleBinding", "clusterrolebindings", false, ""},
      {"storage.k8s.io", "v1", "StorageClass", "storageclasses", false, "sc"},
      {"storage.k8s.io", "v1", "CSIDriver", "csidrivers", false, ""},
      {"apiextensions.k8s.io", "v1", "CustomResourceDefinition", "customresourcedefinitions", false,
       "crd"},
      {"networking.k8s.io", "v1", "Ingress", "ingresses", true, "ing"},
      {"networking.k8s.io", "v1", "NetworkPolicy", "networkpolicies", true, "netpol"},
      {"policy", "v1", "PodDisruptionBudget", "poddisruptionbudgets", true, "pdb"},
  };
  return kinds;
}

// Follows the English rules Kubernetes resource names usually keep: "Ingress" becomes "ingresses",
// "NetworkPolicy" becomes "networkpolicies", and "Gateway" becomes "gateways" because a vowel
// stands before the y.
std::string Plural(std::string_view kind) {
  std::string s = Lower(kind);
  auto ends = [&](std::string_view suffix) { return s.ends_with(suffix); };
  if (ends("s") || ends("x") || ends("z") || ends("ch") || ends("sh")) return s + "es";
  if (s.size() > 1 && s.back() == 'y' &&
      std::string_view("aeiou").find(s[s.size() - 2]) == std::string_view::npos)
    return s.substr(0, s.size() - 1) + "ies";
  return s + "s";
}

// Orders versions as Kubernetes prefers them: GA, then beta, then alpha,
// newer first; anything else last, by name.
std::tuple<int, int, int, std::string> VersionRank(std::string_view v) {
  int major = 0, minor = 0, level = 0;  // level: 3 GA, 2 beta, 1 alpha, 0 other
  // Parsing starts after the leading "v". "v1beta2" yields {-2, -1, -2, "v1beta2"} and "v2" yields
  // {-3, -2, 0, "v2"}. The negated numbers make an ascending sort put "v2" first.
  size_t i = 1;
  auto number = [&](int& out) {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') out = out * 10 + (v[i++] - '0');
    // False when no digit was read, so "v" or "vbeta1" does not count as a version number.
    return i > start;
  };
  if (v.starts_with("v") && number(major)) {
    std::string_view rest = v.substr(i);
    if (rest.empty()) {
      level = 3;
    } else if (rest.starts_with("beta") || rest.starts_with("alpha")) {
      i += rest.starts_with("beta") ? 4 : 5;
      // The whole text must be used up: "v1beta1x" keeps level 0 and is ranked among the others.
      if (number(minor) && i == v.size()) level = rest.starts_with("beta") ? 2 : 1;
    }
  }
  // Numbers read from a name that turned out irregular are dropped, so that such names compare by
  // text alone.
  if (level == 0) major = minor = 0;
  return {-level, -major, -minor, std::string(v)};
}

// One comma-separated term of a selector. value stays empty for the two existence tests.
struct Requirement {
  std::string key;
  enum Op { kEquals, kNotEquals, kExists, kNotExists } op = kEquals;
  std::string value;
};

// Equality-based selectors: a=b, a==b, a!=b, a, !a.
platform::Result<std::vector<Requirement>> ParseSelector(std::string_view text) {
  std::vector<Requirement> out;
  // A blank selector gives no requirements, and Satisfies then accepts every object.
  if (Trim(text, " ").empty()) return out;
  for (auto part : Split(text, ',')) {
    part = Trim(part, " ");
    Requirement r;
    // Set-based terms end here: "a in (x,y)" is split at its comma, and its first piece "a in (x"
    // has both a space and a parenthesis. Inner spaces as in "a = b" and the empty piece after a
    // trailing comma are refused too.
    if (part.find('(') != std::string_view::npos || part.find(' ') != std::string_view::npos ||
        part.empty())
      return platform::Failf("unsupported selector {:?}: only equality-based selectors are served",
                             part);
    // The longer operators are tried first, since both contain a plain "=": otherwise "a!=b" would
    // be read as key "a!" and "a==b" as value "=b".
    if (auto pos = part.find("!="); pos != std::string_view::npos) {
      r = {std::string(part.substr(0, pos)), Requirement::kNotEquals,
           std::string(part.substr(pos + 2))};
    } else if (auto pos2 = part.find("=="); pos2 != std::string_view::npos) {
      r = {std::string(part.substr(0, pos2)), Requirement::kEquals,
           std::string(part.substr(pos2 + 2))};
    } else if (auto pos3 = part.find('='); pos3 != std::string_view::npos) {
      r = {std::string(part.substr(0, pos3)), Requirement::kEquals,
           std::string(part.substr(pos3 + 1))};
    } else if (part.front() == '!') {
      r = {std::string(part.substr(1)), Requirement::kNotExists, {}};
    } else {
      r = {std::string(part), Requirement::kExists, {}};
    }
    // Catches terms such as "=b" or a lone "!".
    if (r.key.empty()) return platform::Failf("invalid selector {:?}", part);
    out.push_back(std::move(r));
  }
  return out;
}

// All requirements must hold. lookup returns nullopt for a missing key, which fails a=b but passes
// a!=b, as in Kubernetes: an object without the label counts as different.
template <class Lookup>
bool Satisfies(const std::vector<Requirement>& reqs, Lookup lookup) {
  for (const auto& r : reqs) {
    std::optional<std::string_view> v = lookup(r.key);
    switch (r.op) {
      case Requirement::kEquals:
        if (!v || *v != r.value) return false;
        break;
      case Requirement::kNotEquals:
        if (v && *v == r.value) return false;
        break;
      case Requirement::kExists:
        if (!v) return false;
        break;
      case Requirement::kNotExists:
        if (v) return false;
        break;
    }
  }
  return true;
}

// Gives the name used in error messages, such as "deployments.apps", or just "pods" for the core
// group.
std::string Qualified(const KindInfo& k) {
  return k.group.empty() ? k.resource : k.resource + "." + k.group;
}

std::string Now() {
  // Rounded down to whole seconds, because %S would otherwise print the clock's fraction as well.
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

std::string RandomSuffix(size_t n, std::string_view alphabet) {
  // One generator per thread, seeded once, so callers need no lock for it.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive, hence the minus one; the alphabet must not be empty.
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (size_t i = 0; i < n; ++i) out += alphabet[pick(rng)];
  return out;
}

std::string NewUID() {
  std::string h = RandomSuffix(32, "0123456789abcdef");
  // Index 12 is the first digit of the third group in the 8-4-4-4-12 layout, where a UUID carries
  // its version, here 4 for random.
  h[12] = '4';
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20, 12));
}

// The watch flag counts only for a read without a name. POST is "create" even when the path has a
// name; Handle refuses that combination later.
std::string_view VerbOf(std::string_view method, bool has_name, bool watch) {
  if (method == "GET" || method == "HEAD") return has_name ? "get" : (watch ? "watch" : "list");
  if (method == "POST") return "create";
  if (method == "PUT") return "update";
  if (method == "PATCH") return "patch";
  if (method == "DELETE") return has_name ? "delete" : "deletecollection";
  return "unknown";
}

Reply NotFoundPath() {
  return StatusReply(404, "NotFound", "the server could not find the requested resource",
                     std::string_view{});
}

Reply ObjectReply(int status, std::string json) {
  return Reply{status, std::move(json)};
}

}  // namespace

// Splits "apps/v1" into group "apps" and version "v1", while a plain "v1" leaves the group empty.
// Forms such as "/v1", "apps/" or "a/b/c" give nullopt.
std::optional<KindInfo> ResolveKind(std::string_view api_version, std::string_view kind,
                                    std::optional<bool> namespaced) {
  if (api_version.empty() || kind.empty()) return std::nullopt;
  KindInfo k;
  auto slash = api_version.find('/');
  if (slash == std::string_view::npos) {
    k.version = api_version;
  } else {
    k.group = api_version.substr(0, slash);
    k.version = api_version.substr(slash + 1);
    if (k.group.empty() || k.version.empty() || k.version.find('/') != std::string::npos)
      return std::nullopt;
  }
  k.kind = kind;
  for (const auto& b : BuiltinKinds()) {
    // The version is left out of the match, so a built-in kind keeps its resource name and scope
    // under another version too. The short name is given only when the version agrees as well.
    if (b.group == k.group && b.kind == kind) {
      k.resource = b.resource;
      k.namespaced = b.namespaced;
      if (b.version == k.version) k.short_name = b.short_name;
      return k;
    }
  }
  // An unlisted kind gets a derived plural and the scope the caller suggests, or namespaced when
  // there is no suggestion.
  k.resource = Plural(kind);
  k.namespaced = namespaced.value_or(true);
  return k;
}

platform::Result<std::shared_ptr<const Regex>> Regex::Compile(const std::string& pattern) {
  regex_t compiled;
  // Patterns are POSIX extended expressions; REG_NOSUB because only whether they match is ever
  // asked.
  if (int rc = regcomp(&compiled, pattern.c_str(), REG_EXTENDED | REG_NOSUB); rc != 0) {
    char buf[256];
    regerror(rc, &compiled, buf, sizeof buf);
    return platform::Failf("bad regex {:?}: {}", pattern, buf);
  }
  std::shared_ptr<Regex> re(new Regex());
  re->re_ = compiled;  // ownership of the compiled pattern moves with the struct
  return re;
}

Regex::~Regex() {
  regfree(&re_);
}

bool Regex::Search(std::string_view text) const {
  // regexec needs a null-terminated string, which a string_view does not promise. The match may
  // lie anywhere in the text unless the pattern has anchors.
  std::string copy(text);
  return regexec(&re_, copy.c_str(), 0, nullptr, 0) == 0;
}

bool PathRule::Matches(std::string_view path) const {
  // When a regex is set it decides alone and prefix is not looked at.
  if (regex) return regex->Search(path);
  return path.starts_with(prefix);
}

// A code without an entry gives an empty reason, which StatusReply leaves out of the body.
std::string_view ReasonFor(int code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "AlreadyExists";
    case 410:
      return "Expired";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      return "";
  }
}

// Builds a Kubernetes Status object by hand. Empty members are left out of details, so with
// nothing to say it is sent as an empty object; details false drops it altogether, as the router
// does for its 401.
Reply StatusReply(int code, std::string_view reason, std::string_view message,
                  std::optional<std::string_view> name, std::string_view group,
                  std::string_view kind, bool details) {
  std::string body =
      R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":)";
  AppendQuoted(body, message);
  if (!reason.empty()) {
    body += R"(,"reason":)";
    AppendQuoted(body, reason);
  }
  if (details) {
    body += R"(,"details":{)";
    bool first = true;
    auto member = [&](std::string_view key, std::string_view value) {
      if (!first) body += ',';
      first = false;
      AppendQuoted(body, key);
      body += ':';
      AppendQuoted(body, value);
    };
    if (name && !name->empty()) member("name", *name);
    if (!group.empty()) member("group", group);
    if (!kind.empty()) member("kind", kind);
    body += '}';
  }
  body += fmt::format(R"(,"code":{}}})", code);
  return Reply{code, std::move(body)};
}

Store::Store(Config config) : config_(std::move(config)) {
  // The built-in kinds must be served first, because EnsureNamespaceLocked uses the
  // "v1/namespaces" collection without checking that it exists. No lock is taken, as no other
  // thread can have the store yet.
  for (const auto& k : BuiltinKinds()) ServeLocked(k);
  for (const char* ns : {"default", "kube-system", "kube-public"}) EnsureNamespaceLocked(ns);
}

void Store::Serve(const KindInfo& kind) {
  std::unique_lock lock(mu_);
  ServeLocked(kind);
}

// Registers a kind in all lookup tables at once. A Deployment gets the key "apps/v1/deployments"
// in collections_, and by_kind_ maps "apps/v1|Deployment" to that key. Serving a known resource
// again returns its collection unchanged, objects included.
Store::Collection& Store::ServeLocked(const KindInfo& kind) {
  std::string gv = kind.GroupVersion();
  std::string key = gv + "/" + kind.resource;
  auto it = collections_.find(key);
  if (it != collections_.end()) return it->second;
  Collection& c = collections_[key];
  c.kind = kind;
  by_kind_[gv + "|" + kind.kind] = key;
  if (std::find(groups_.begin(), groups_.end(), kind.group) == groups_.end())
    groups_.push_back(kind.group);
  auto& versions = versions_[kind.group];
  if (std::find(versions.begin(), versions.end(), kind.version) == versions.end()) {
    versions.push_back(kind.version);
    // Kept sorted with the preferred version in front, which is the one Discovery reports as
    // preferredVersion.
    std::sort(versions.begin(), versions.end(),
              [](const auto& a, const auto& b) { return VersionRank(a) < VersionRank(b); });
  }
  resources_[gv].push_back(key);
  return c;
}

Store::Collection* Store::Find(std::string_view group_version, std::string_view resource) {
  std::string key;
  key.reserve(group_version.size() + resource.size() + 1);
  key.append(group_version).append("/").append(resource);
  auto it = collections_.find(key);
  return it == collections_.end() ? nullptr : &it->second;
}

// by_kind_ holds only keys that ServeLocked has also put into collections_, so the second lookup
// is used without a check.
const Store::Collection* Store::FindByKind(std::string_view api_version,
                                           std::string_view kind) const {
  auto it = by_kind_.find(fmt::format("{}|{}", api_version, kind));
  if (it == by_kind_.end()) return nullptr;
  return &collections_.find(it->second)->second;
}

void Store::EnsureNamespaceLocked(const std::string& ns) {
  Collection& c = collections_.find("v1/namespaces")->second;
  // Objects outside a namespace are indexed with an empty namespace part, so the namespace
  // "default" has the key "/default".
  if (c.index.contains("/" + ns)) return;
  Value obj(Members{{"apiVersion", "v1"}, {"kind", "Namespace"}});
  Value& meta = obj.Child("metadata");
  meta.Set("name", ns);
  obj.Child("status").Set("phase", "Active");
  (void)AddLocked(std::move(obj), false, &c.kind);
}

void Store::EraseLocked(Collection& c, std::list<Object>::iterator it) {
  // The index entry goes first, since its key is built from the object that the next line
  // destroys.
  c.index.erase(it->ns + "/" + it->name);
  c.items.erase(it);
  // Each removal raises the store-wide version, so a list taken afterwards shows a different
  // resourceVersion.
  ++resource_version_;
}

platform::Status Store::Add(Value object, bool forbidden) {
  std::unique_lock lock(mu_);
  return AddLocked(std::move(object), forbidden, nullptr);
}

// Adds an object or replaces the one of the same name. expected names the kind when the caller
// already knows it; when null, the kind comes from the object, and one not served yet is
// registered on the way.
platform::Status Store::AddLocked(Value object, bool forbidden, const KindInfo* expected) {
  if (!object.IsObject()) return platform::Fail("an object must be a JSON object");
  std::string api_version = object.StringAt({"apiVersion"});
  std::string kind = object.StringAt({"kind"});
  std::string name = object.StringAt({"metadata", "name"});
  std::string ns = object.StringAt({"metadata", "namespace"});
  if (name.empty()) return platform::Fail("the object has no metadata.name");
  const KindInfo* info = expected;
  std::optional<KindInfo> resolved;
  if (!info) {
    if (const Collection* c = FindByKind(api_version, kind)) {
      info = &c->kind;
    } else {
      // For an unknown kind the object itself is the only hint of scope: with a metadata.namespace
      // it is taken as namespaced, without one as cluster-wide.
      resolved = ResolveKind(api_version, kind, !ns.empty());
      if (!resolved) return platform::Failf("object {:?} has no usable apiVersion and kind", name);
      info = &ServeLocked(*resolved).kind;
    }
  }
  // Brings namespace and scope into line before anything is stored, so the index key and the JSON
  // agree: a Pod without a namespace lands in "default", and a Node that names one loses it.
  if (info->namespaced && ns.empty()) {
    ns = "default";
    object.Child("metadata").Set("namespace", ns);
  } else if (!info->namespaced && !ns.empty()) {
    ns.clear();
    object.Child("metadata").Erase("namespace");
  }
  Value& meta = object.Child("metadata");
  // Values the object brings along are kept and only missing ones are made up. A fleet file can
  // thus fix its uids and times, and Handle erases what a client must not choose before calling.
  if (!meta.Find("uid")) meta.Set("uid", NewUID());
  if (!meta.Find("creationTimestamp")) meta.Set("creationTimestamp", Now());
  if (!meta.Find("resourceVersion")) meta.Set("resourceVersion", NextVersionLocked());

  Object stored{ns, name, {}, {}, forbidden};
  // Labels are copied out so that selectors need not parse the JSON again; values that are not
  // strings are skipped.
  if (const Value* labels = meta.Find("labels"); labels && labels->Object()) {
    for (const auto& [k, v] : *labels->Object())
      if (const std::string* s = v.String()) stored.labels.emplace(k, *s);
  }
  // Dumped only now, after the last change to the metadata, because this text is what reads
  // return.
  stored.json = Dump(object);

  Collection& c = collections_.find(info->GroupVersion() + "/" + info->resource)->second;
  std::string key = ns + "/" + name;
  // A replacement reuses the list node, so the object keeps its place in lists and the indexed
  // iterator stays valid. A new object goes to the end, and the index stores the iterator to it,
  // which std::list keeps valid while others come and go.
  if (auto it = c.index.find(key); it != c.index.end()) {
    *it->second = std::move(stored);
  } else {
    c.items.push_back(std::move(stored));
    c.index.emplace(std::move(key), std::prev(c.items.end()));
  }
  // Creates a missing namespace on the fly. That calls AddLocked again for a Namespace, whose own
  // ns is empty, so the recursion ends after one step.
  if (!ns.empty()) EnsureNamespaceLocked(ns);
  return {};
}

// Removes just the one object: unlike a DELETE request through Handle, it neither empties a
// deleted namespace nor looks at the forbidden flag. ns is ignored for kinds outside namespaces.
platform::Status Store::Delete(std::string_view api_version, std::string_view kind,
                               std::string_view ns, std::string_view name) {
  std::unique_lock lock(mu_);
  const Collection* found = FindByKind(api_version, kind);
  if (!found) return platform::Failf("the kind {} {} is not served", api_version, kind);
  // The const comes only from FindByKind; this method is not const and holds the lock exclusively,
  // so changing the collection is sound.
  Collection& c = const_cast<Collection&>(*found);
  auto it = c.index.find(fmt::format("{}/{}", c.kind.namespaced ? ns : "", name));
  if (it == c.index.end())
    return platform::Fail(fmt::format(R"({} "{}" not found)", Qualified(c.kind), name), "NotFound");
  EraseLocked(c, it->second);
  return {};
}

platform::Result<std::string> Store::Get(std::string_view api_version, std::string_view kind,
                                         std::string_view ns, std::string_view name) const {
  std::shared_lock lock(mu_);
  const Collection* c = FindByKind(api_version, kind);
  if (!c) return platform::Failf("the kind {} {} is not served", api_version, kind);
  auto it = c->index.find(fmt::format("{}/{}", c->kind.namespaced ? ns : "", name));
  if (it == c->index.end())
    return platform::Fail(fmt::format(R"({} "{}" not found)", Qualified(c->kind), name),
                          "NotFound");
  return it->second->json;
}

// Expects mu_ held and a path without trailing slash: "/api", "/apis" or "/apis/GROUP".
Reply Store::Discovery(std::string_view path) const {
  // Describes one group, either as an entry of the group list or, with with_kind, as a document of
  // its own. The group must be in versions_ with at least one version, which ServeLocked ensures.
  auto group_json = [&](const std::string& group, bool with_kind) {
    const auto& versions = versions_.find(group)->second;
    std::string out = with_kind ? R"({"kind":"APIGroup","apiVersion":"v1","name":)" : R"({"name":)";
    AppendQuoted(out, group);
    out += R"(,"versions":[)";
    for (size_t i = 0; i < versions.size(); ++i) {
      if (i) out += ',';
      out += fmt::format(R"({{"groupVersion":{},"version":{}}})", Quoted(group + "/" + versions[i]),
                         Quoted(versions[i]));
    }
    out += fmt::format(R"(],"preferredVersion":{{"groupVersion":{},"version":{}}}}})",
                       Quoted(group + "/" + versions.front()), Quoted(versions.front()));
    return out;
  };
  if (path == "/api") {
    return Reply{
        200,
        fmt::format(
            R"({{"kind":"APIVersions","versions":["v1"],)"
            R"("serverAddressByClientCIDRs":[{{"clientCIDR":"0.0.0.0/0","serverAddress":{}}}]}})",
            Quoted(config_.server_address))};
  }
  if (path == "/apis") {
    std::string out = R"({"kind":"APIGroupList","apiVersion":"v1","groups":[)";
    bool first = true;
    for (const auto& g : groups_) {
      // The core group has no name and is announced under /api, so it is left out here.
      if (g.empty()) continue;
      if (!first) out += ',';
      first = false;
      out += group_json(g, false);
    }
    out += "]}";
    return Reply{200, std::move(out)};
  }
  // /apis/GROUP
  std::string group(path.substr(std::string_view("/apis/").size()));
  if (group.empty() || !versions_.contains(group)) return NotFoundPath();
  return Reply{200, group_json(group, true)};
}

Reply Store::ResourceList(std::string_view group_version) const {
  auto it = resources_.find(group_version);
  if (it == resources_.end()) return NotFoundPath();
  std::string out = R"({"kind":"APIResourceList","apiVersion":"v1","groupVersion":)";
  AppendQuoted(out, group_version);
  out += R"(,"resources":[)";
  for (size_t i = 0; i < it->second.size(); ++i) {
    // resources_ lists keys that ServeLocked added together with their collections, so this lookup
    // finds its entry.
    const KindInfo& k = collections_.find(it->second[i])->second.kind;
    if (i) out += ',';
    out += fmt::format(R"({{"name":{},"singularName":{},"namespaced":{},"kind":{},"verbs":{})",
                       Quoted(k.resource), Quoted(Lower(k.kind)), k.namespaced, Quoted(k.kind),
                       kVerbs);
    if (!k.short_name.empty()) out += fmt::format(R"(,"shortNames":[{}])", Quoted(k.short_name));
    out += '}';
  }
  out += "]}";
  return Reply{200, std::move(out)};
}

Reply Store::List(const Collection& c, std::string_view ns, const ApiRequest& r) const {
  auto labels = ParseSelector(r.label_selector);
  if (!labels) return StatusReply(400, "BadRequest", labels.error().message());
  auto fields = ParseSelector(r.field_selector);
  if (!fields) return StatusReply(400, "BadRequest", fields.error().message());
  // Other fields are refused rather than ignored, since ignoring one would return objects the
  // client meant to filter out.
  for (const auto& f : *fields) {
    if (f.key != "metadata.name" && f.key != "metadata.namespace")
      return StatusReply(400, "BadRequest", fmt::format(R"(field label not supported: {})", f.key));
  }
  std::string out = R"({"apiVersion":)";
  AppendQuoted(out, c.kind.GroupVersion());
  out += R"(,"kind":)";
  AppendQuoted(out, c.kind.kind + "List");
  // The version is that of the whole store, not of this collection.
  out += fmt::format(R"(,"metadata":{{"resourceVersion":"{}"}},"items":[)", resource_version_);
  bool first = true;
  for (const Object& o : c.items) {
    // An empty ns lists across all namespaces.
    if (!ns.empty() && o.ns != ns) continue;
    if (!Satisfies(*labels, [&](const std::string& key) -> std::optional<std::string_view> {
          auto it = o.labels.find(key);
          if (it == o.labels.end()) return std::nullopt;
          return it->second;
        }))
      continue;
    if (!Satisfies(*fields, [&](const std::string& key) -> std::optional<std::string_view> {
          // Two cases are enough, as the loop above let only these two keys through.
          return key == "metadata.name" ? std::string_view(o.name) : std::string_view(o.ns);
        }))
      continue;
    if (!first) out += ',';
    first = false;
    // The stored text is pasted in unchanged, so a list costs no parsing or dumping per object.
    out += o.json;
  }
  out += "]}";
  return Reply{200, std::move(out)};
}

// Works in stages: version and discovery paths, then the split into namespace, resource, name and
// subresource, then locking, the forbidden rules, and at last the verb. Each stage returns as soon
// as it has an answer, so later ones can rely on what earlier ones ruled out.
Reply Store::Handle(const ApiRequest& r) {
  std::string_view path = r.path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/version") {
    return Reply{
        200,
        R"({"major":"1","minor":"32","gitVersion":"v1.32.0-fleetsim","gitCommit":"0000000000000000000000000000000000000000","gitTreeState":"clean","buildDate":"2025-01-01T00:00:00Z","goVersion":"go1.23","compiler":"gc","platform":"linux/amd64"})"};
  }
  // The leading slash is dropped first, so "/api/v1/pods" gives "api", "v1" and "pods" with no
  // empty piece in front.
  std::vector<std::string_view> segs = Split(path.substr(path.empty() ? 0 : 1), '/');
  std::string_view gv;
  size_t rest = 0;
  bool is_read = r.method == "GET" || r.method == "HEAD";
  if (!segs.empty() && segs[0] == "api") {
    if (segs.size() == 1 || (segs.size() == 2 && segs[1] == "v1")) {
      if (!is_read)
        return StatusReply(405, "MethodNotAllowed",
                           "the server does not allow this method on the requested resource",
                           std::string_view{});
      std::shared_lock lock(mu_);
      return segs.size() == 1 ? Discovery(path) : ResourceList("v1");
    }
    if (segs[1] != "v1") return NotFoundPath();
    gv = segs[1];
    rest = 2;
  } else if (!segs.empty() && segs[0] == "apis") {
    // Up to three segments are discovery: /apis, /apis/GROUP and /apis/GROUP/VERSION.
    if (segs.size() <= 3) {
      if (!is_read)
        return StatusReply(405, "MethodNotAllowed",
                           "the server does not allow this method on the requested resource",
                           std::string_view{});
      std::shared_lock lock(mu_);
      if (segs.size() <= 2) return Discovery(path);
      return ResourceList(path.substr(std::string_view("/apis/").size()));
    }
    // Cuts "GROUP/VERSION" out in one piece. In "/apis/apps/v1/deployments" it starts at 6, after
    // "/apis/", and is 4 + 1 + 2 = 7 long: "apps/v1".
    gv = path.substr(6, segs[1].size() + 1 + segs[2].size());
    rest = 3;
  } else {
    // Paths outside the API, such as /healthz, have no resource, so a matching rule answers with
    // the path in its message; the rest are 404.
    for (const auto& rule : config_.forbidden)
      if (rule.Matches(path))
        return StatusReply(403, "Forbidden",
                           fmt::format(R"(forbidden: User "{}" cannot {} path "{}")", r.user,
                                       Lower(r.method), path),
                           std::string_view{});
    return NotFoundPath();
  }

  // What follows the group version. The discovery branches above have returned for shorter paths,
  // so at least one segment is left and res[0] is valid.
  std::span<const std::string_view> res(segs.begin() + static_cast<std::ptrdiff_t>(rest),
                                        segs.end());
  std::string_view ns, resource, name, sub;
  // "namespaces/web/deployments/api/status" gives ns "web", resource "deployments", name "api" and
  // sub "status". "namespaces/web" has only two segments and takes the other branch, where it is
  // the Namespace object "web" itself.
  if (res.size() >= 3 && res[0] == "namespaces") {
    if (res.size() > 5) return NotFoundPath();
    ns = res[1];
    resource = res[2];
    if (res.size() > 3) name = res[3];
    if (res.size() > 4) sub = res[4];
  } else {
    if (res.size() > 3) return NotFoundPath();
    resource = res[0];
    if (res.size() > 1) name = res[1];
    if (res.size() > 2) sub = res[2];
  }
  // Empty segments ("//") name nothing.
  if (std::any_of(res.begin(), res.end(), [](std::string_view seg) { return seg.empty(); }))
    return NotFoundPath();

  std::string_view verb = VerbOf(r.method, !name.empty(), r.watch);
  // Patch is not among the writes: it ends in the 405 at the bottom without changing anything, so
  // a shared lock will do.
  bool writes =
      verb == "create" || verb == "update" || verb == "delete" || verb == "deletecollection";
  // Both locks start unlocked and exactly one is taken. It is held until the return, which keeps
  // the collection and the iterators below valid.
  std::unique_lock<std::shared_mutex> wlock(mu_, std::defer_lock);
  std::shared_lock<std::shared_mutex> rlock(mu_, std::defer_lock);
  if (writes)
    wlock.lock();
  else
    rlock.lock();

  Collection* c = Find(gv, resource);
  // A cluster-wide resource under a namespace, such as namespaces/web/nodes, is not a path that
  // exists.
  if (!c || (!ns.empty() && !c->kind.namespaced)) return NotFoundPath();
  const KindInfo& kind = c->kind;
  const std::string qualified = Qualified(kind);

  auto forbidden = [&] {
    std::string scope = ns.empty() ? std::string("at the cluster scope")
                                   : fmt::format(R"(in the namespace "{}")", ns);
    std::string subject = name.empty() ? qualified : fmt::format(R"({} "{}")", qualified, name);
    return StatusReply(
        403, "Forbidden",
        fmt::format(R"({} is forbidden: User "{}" cannot {} resource "{}" in API group "{}" {})",
                    subject, r.user, verb, kind.resource, kind.group, scope),
        name, kind.group, kind.resource);
  };
  // Checked after the resource is known to exist, so an unknown resource is 404 even where a rule
  // would match. The path compared has its trailing slashes removed and no query.
  for (const auto& rule : config_.forbidden)
    if (rule.Matches(path)) return forbidden();

  auto not_found = [&](std::string_view what_name) {
    return StatusReply(404, "NotFound", fmt::format(R"({} "{}" not found)", qualified, what_name),
                       what_name, kind.group, kind.resource);
  };
  // ns is part of the key, so a namespaced object is not found through a path that leaves its
  // namespace out.
  auto find = [&](std::string_view n) {
    auto it = c->index.find(fmt::format("{}/{}", ns, n));
    return it == c->index.end() ? std::optional<std::list<Object>::iterator>() : it->second;
  };

  // status is the one subresource let through, and from here on it is handled like the object
  // itself.
  if (!sub.empty() && sub != "status") return NotFoundPath();

  if (verb == "watch")
    return StatusReply(405, "MethodNotAllowed", "fleetsim does not serve watches",
                       std::string_view{});
  if (verb == "list") return List(*c, ns, r);
  if (verb == "get") {
    auto it = find(name);
    if (!it) return not_found(name);
    if ((*it)->forbidden) return forbidden();
    return ObjectReply(200, (*it)->json);
  }
  if (verb == "delete") {
    auto it = find(name);
    if (!it) return not_found(name);
    if ((*it)->forbidden) return forbidden();
    // Copied before the erase, as the reply carries the object that was deleted.
    std::string json = (*it)->json;
    // Deleting a namespace takes its contents with it. Only namespaced collections are touched, so
    // the iterator into the namespaces collection is still valid for the erase below.
    if (kind.resource == "namespaces" && kind.group.empty()) {
      std::string doomed(name);
      for (auto& [key, other] : collections_) {
        if (!other.kind.namespaced) continue;
        for (auto o = other.items.begin(); o != other.items.end();) {
          // Taken before the erase, which invalidates o.
          auto next = std::next(o);
          if (o->ns == doomed) EraseLocked(other, o);
          o = next;
        }
      }
    }
    EraseLocked(*c, *it);
    return ObjectReply(200, std::move(json));
  }
  if (verb == "deletecollection") {
    auto labels = ParseSelector(r.label_selector);
    if (!labels) return StatusReply(400, "BadRequest", labels.error().message());
    std::string out = fmt::format(R"({{"apiVersion":{},"kind":{},"metadata":{{}},"items":[)",
                                  Quoted(kind.GroupVersion()), Quoted(kind.kind + "List"));
    bool first = true;
    for (auto o = c->items.begin(); o != c->items.end();) {
      auto next = std::next(o);
      bool match =
          (ns.empty() || o->ns == ns) &&
          Satisfies(*labels, [&](const std::string& key) -> std::optional<std::string_view> {
            auto l = o->labels.find(key);
            if (l == o->labels.end()) return std::nullopt;
            return l->second;
          });
      // Forbidden objects are passed over and stay; the reply lists only what was removed.
      if (match && !o->forbidden) {
        if (!first) out += ',';
        first = false;
        out += o->json;
        EraseLocked(*c, o);
      }
      o = next;
    }
    out += "]}";
    return Reply{200, std::move(out)};
  }
  if (verb == "create" || verb == "update") {
    // A missing content type is accepted, and so is one with parameters, such as
    // "application/json; charset=utf-8".
    if (!r.content_type.empty() && r.content_type.find("json") == std::string_view::npos)
      return StatusReply(
          415, "UnsupportedMediaType",
          fmt::format("the body of the request was in an unknown format ({}); fleetsim "
                      "accepts application/json",
                      r.content_type),
          std::string_view{});
    if (verb == "create" && !name.empty())
      return StatusReply(405, "MethodNotAllowed",
                         "the server does not allow this method on the requested resource",
                         std::string_view{});
    auto parsed = Parse(r.body);
    if (!parsed || !parsed->IsObject())
      return StatusReply(
          400, "BadRequest",
          parsed ? std::string("the request body is not a JSON object") : parsed.error().message());
    Value obj = std::move(*parsed);
    std::string body_kind = obj.StringAt({"kind"});
    std::string body_version = obj.StringAt({"apiVersion"});
    // The body may leave out kind and apiVersion, which are then filled in from the path, but it
    // may not contradict the path.
    if ((!body_kind.empty() && body_kind != kind.kind) ||
        (!body_version.empty() && body_version != kind.GroupVersion()))
      return StatusReply(400, "BadRequest",
                         fmt::format("the object's kind {} {} does not match the path's {} {}",
                                     body_version, body_kind, kind.GroupVersion(), kind.kind));
    obj.Set("apiVersion", kind.GroupVersion());
    obj.Set("kind", kind.kind);
    Value& meta = obj.Child("metadata");
    std::string obj_name = obj.StringAt({"metadata", "name"});
    std::string obj_ns = obj.StringAt({"metadata", "namespace"});
    if (verb == "update") {
      // An update may omit the name in the body; if it gives one, it must be the one in the URL.
      if (obj_name.empty()) obj_name = name, meta.Set("name", obj_name);
      if (obj_name != name)
        return StatusReply(400, "BadRequest",
                           "the name of the object does not match the name on the URL");
    } else if (obj_name.empty()) {
      std::string generate = obj.StringAt({"metadata", "generateName"});
      if (generate.empty())
        return StatusReply(
            422, "Invalid",
            fmt::format(
                R"({} "" is invalid: metadata.name: Required value: name or generateName is required)",
                kind.kind),
            std::string_view{}, kind.group, kind.kind);
      // "web-" becomes something like "web-x7k2q". The alphabet has no vowels, so no words turn up
      // by chance. A name already taken is not retried but meets the 409 below.
      obj_name = generate + RandomSuffix(5, "bcdfghjklmnpqrstvwxz2456789");
      meta.Set("name", obj_name);
    }
    if (kind.namespaced) {
      // Creating needs the namespace in the path: a POST to /api/v1/pods is refused even if the
      // body names one.
      if (ns.empty()) return NotFoundPath();
      if (!obj_ns.empty() && obj_ns != ns)
        return StatusReply(400, "BadRequest",
                           "the namespace of the provided object does not match the namespace sent "
                           "on the request");
      meta.Set("namespace", std::string(ns));
      // A client must create the namespace first; Add, by contrast, makes a missing one itself.
      if (!collections_.find("v1/namespaces")->second.index.contains(fmt::format("/{}", ns)))
        return StatusReply(404, "NotFound", fmt::format(R"(namespaces "{}" not found)", ns), ns, "",
                           "namespaces");
    }
    auto existing = find(obj_name);
    if (verb == "create" && existing)
      return StatusReply(409, "AlreadyExists",
                         fmt::format(R"({} "{}" already exists)", qualified, obj_name), obj_name,
                         kind.group, kind.resource);
    if (verb == "update") {
      // PUT does not create: a missing object is 404.
      if (!existing) return not_found(name);
      if ((*existing)->forbidden) return forbidden();
    }
    // Dropped so that AddLocked assigns the next version. The version a client sent is not
    // compared with the stored one, so the last write wins.
    meta.Erase("resourceVersion");
    if (verb == "create") {
      // A new object gets its uid and creation time from AddLocked, whatever the body said.
      meta.Erase("uid");
      meta.Erase("creationTimestamp");
      // No kubelet runs here, so a created Pod is given the configured phase at once, replacing
      // any status in the body.
      if (kind.group.empty() && kind.kind == "Pod")
        obj.Set("status", Value(Members{{"phase", Value(config_.pod_phase)}}));
      if (kind.group.empty() && kind.kind == "Namespace")
        obj.Set("status", Value(Members{{"phase", "Active"}}));
    } else {
      // Identity outlives an update: uid and creation time are carried over from the stored JSON
      // unless the body has its own. Otherwise AddLocked would make up new ones.
      auto old = Parse((*existing)->json);
      if (old) {
        for (const char* key : {"uid", "creationTimestamp"})
          if (!meta.Find(key))
            if (const Value* v = old->Child("metadata").Find(key)) meta.Set(key, *v);
      }
    }
    if (auto added = AddLocked(std::move(obj), false, &kind); !added)
      return StatusReply(400, "BadRequest", added.error().message());
    // Read back from the store, so the reply includes the metadata that AddLocked filled in.
    return ObjectReply(verb == "create" ? 201 : 200, (*find(obj_name))->json);
  }
  // Reached by patch and by methods VerbOf does not know.
  return StatusReply(405, "MethodNotAllowed",
                     "the server does not allow this method on the requested resource",
                     std::string_view{});
}

}  // namespace fleetsim::internal
