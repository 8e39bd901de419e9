/*
 * Reads a fleet file's YAML into a FleetPlan, stopping at the first mistake with a message that
 * says where it is. ParseFleet checks the top level and has ParseCluster build each cluster, which
 * in turn reads its objects, kinds and forbidden rules. Faults from the clusters and from the top
 * level end up in one list, told apart by cluster id. Blocks under extension keys are not
 * interpreted: they are kept as YAML text, which FleetBlocksYAML and ClusterBlocksYAML later put
 * together into small documents.
 */
#include "fleetsim/fleet_file.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

namespace fleetsim::internal {
namespace {

// Keys accepted beside the known ones at the top level and in a cluster. A key added here is also
// carried into the extensions map.
bool IsExtension(const std::string& key) {
  return key == "tessor" || key == "corvane" || key == "datastore" || key.starts_with("x-");
}

std::string EmitYAML(const YAML::Node& node) {
  YAML::Emitter out;
  out << node;
  return out.c_str();
}

// Turns yaml-cpp's conversion exception into a failed result that names the place, so callers can
// report which entry is wrong.
template <class T>
platform::Result<T> As(const YAML::Node& node, std::string_view where) {
  try {
    return node.as<T>();
  } catch (const YAML::Exception&) {
    return platform::Failf("{}: {:?} has the wrong type", where,
                           node.IsScalar() ? node.Scalar() : "(not a scalar)");
  }
}

// Refuses unknown keys, so that a misspelt one is reported instead of silently ignored. A new key
// has to be added to the caller's list before it can be read.
platform::Status CheckKeys(const YAML::Node& map, std::string_view where,
                           std::initializer_list<std::string_view> known, bool extensions) {
  if (!map.IsMap()) return platform::Failf("{}: expected a mapping", where);
  for (const auto& kv : map) {
    std::string key = kv.first.Scalar();
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    if (extensions && IsExtension(key)) continue;
    return platform::Failf("{}: unknown key {:?}", where, key);
  }
  return {};
}

// A stable uid per cluster, so a fleet file gives the same uids every run.
std::string UidFor(std::string_view text) {
  // Two running hashes over the same bytes supply the digits. Changing a constant or the format
  // changes every derived uid.
  std::uint64_t h1 = 1469598103934665603ULL, h2 = 1099511628211ULL;
  for (char c : text) {
    // The cast keeps bytes above 127 from being sign-extended, which would make the uid depend on
    // the platform's char.
    h1 = (h1 ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    h2 = (h2 ^ static_cast<unsigned char>(c)) * 6364136223846793005ULL + 1;
  }
  // The groups are the upper 32 bits of h1, its next 16 and its lowest 12, then the top 12 and the
  // low 48 bits of h2. The fixed 4 and 8 sit where a UUID has its version and variant.
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", h1 >> 32, (h1 >> 16) & 0xffff,
                     h1 & 0xfff, h2 >> 52, h2 & 0xffffffffffffULL);
}

platform::Result<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Failf("cannot read {}", path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A plain string is short for a prefix rule: "/api/v1/secrets" means the same as {prefix:
// "/api/v1/secrets"}. When a mapping has both keys, regex wins and prefix is ignored.
platform::Result<PathRule> ParseRule(const YAML::Node& node, std::string_view where) {
  PathRule rule;
  if (node.IsScalar()) {
    rule.prefix = node.Scalar();
    return rule;
  }
  if (auto st = CheckKeys(node, where, {"prefix", "regex"}, false); !st)
    return std::unexpected(st.error());
  if (node["regex"]) {
    auto re = Regex::Compile(node["regex"].Scalar());
    if (!re) return platform::Failf("{}: {}", where, re.error().message());
    rule.regex = std::move(*re);
  } else if (node["prefix"]) {
    rule.prefix = node["prefix"].Scalar();
  } else {
    return platform::Failf("{}: a rule needs prefix or regex", where);
  }
  return rule;
}

// Only a top-level fault may name a cluster; inside a cluster the key is refused, and ParseFleet
// fills in the id. Fields not given keep the defaults of Fault. The regex is stored as text here
// and compiled in Faults::Add.
platform::Result<Fault> ParseFault(const YAML::Node& node, std::string_view where, bool top_level) {
  auto st = top_level ? CheckKeys(node, where,
                                  {"cluster", "method", "path", "regex", "delay", "action",
                                   "status", "message", "truncateAt", "times", "bombBytes"},
                                  false)
                      : CheckKeys(node, where,
                                  {"method", "path", "regex", "delay", "action", "status",
                                   "message", "truncateAt", "times", "bombBytes"},
                                  false);
  if (!st) return std::unexpected(st.error());
  Fault f;
  if (node["cluster"]) f.cluster = node["cluster"].Scalar();
  if (node["method"]) f.method = node["method"].Scalar();
  if (node["path"]) f.path_prefix = node["path"].Scalar();
  if (node["regex"]) f.path_regex = node["regex"].Scalar();
  if (node["delay"]) {
    auto d = ParseDuration(node["delay"].Scalar());
    if (!d) return platform::Failf("{}: {}", where, d.error().message());
    f.delay = *d;
  }
  // A status alone implies the action: {status: 503} answers with 503, while {delay: 2s} only
  // delays. With an explicit action such as hang, a status is still checked and stored but does
  // not change the action.
  std::string action =
      node["action"] ? node["action"].Scalar() : (node["status"] ? "status" : "none");
  static const std::pair<std::string_view, FaultAction> kActions[] = {
      {"none", FaultAction::kNone},        {"status", FaultAction::kStatus},
      {"garbage", FaultAction::kGarbage},  {"truncate", FaultAction::kTruncate},
      {"close", FaultAction::kClose},      {"hang", FaultAction::kHang},
      {"gzipBomb", FaultAction::kGzipBomb}};
  bool found = false;
  for (const auto& [name, value] : kActions)
    if (name == action) f.action = value, found = true;
  if (!found) return platform::Failf("{}: unknown action {:?}", where, action);
  if (node["status"]) {
    auto s = As<int>(node["status"], where);
    if (!s) return std::unexpected(s.error());
    if (*s < 100 || *s > 599) return platform::Failf("{}: status {} is no HTTP status", where, *s);
    f.status = *s;
  }
  if (node["message"]) f.message = node["message"].Scalar();
  if (node["truncateAt"]) {
    auto n = As<std::size_t>(node["truncateAt"], where);
    if (!n) return std::unexpected(n.error());
    f.truncate_at = *n;
  }
  if (node["bombBytes"]) {
    auto n = As<std::uint64_t>(node["bombBytes"], where);
    if (!n) return std::unexpected(n.error());
    f.bomb_bytes = *n;
  }
  if (node["times"]) {
    auto n = As<int>(node["times"], where);
    if (!n) return std::unexpected(n.error());
    f.times = *n;
  }
  return f;
}

// An entry is either an object written in place or, when it has a file or object key, a wrapper
// that adds settings. Objects are appended one at a time, so out may already hold some of them
// when this fails; ParseCluster then drops the whole plan.
platform::Status AppendObjects(const YAML::Node& entry, const std::filesystem::path& base,
                               std::string_view where, std::vector<ObjectEntry>& out) {
  std::vector<Value> values;
  bool forbidden = false;
  std::string ns;
  if (entry.IsMap() && (entry["file"] || entry["object"])) {
    if (auto st = CheckKeys(entry, where, {"file", "object", "namespace", "forbidden"}, false); !st)
      return st;
    if (entry["forbidden"]) {
      auto b = As<bool>(entry["forbidden"], where);
      if (!b) return std::unexpected(b.error());
      forbidden = *b;
    }
    if (entry["namespace"]) ns = entry["namespace"].Scalar();
    // file wins over object when both are given. One file may yield several objects, which all get
    // the entry's namespace and forbidden flag.
    if (entry["file"]) {
      std::filesystem::path path(entry["file"].Scalar());
      if (path.is_relative()) path = base / path;
      auto text = ReadFile(path);
      if (!text) return platform::Failf("{}: {}", where, text.error().message());
      auto parsed = ParseObjects(*text);
      if (!parsed)
        return platform::Failf("{}: {}: {}", where, path.string(), parsed.error().message());
      values = std::move(*parsed);
    } else {
      auto v = FromYAML(entry["object"]);
      if (!v) return platform::Failf("{}: {}", where, v.error().message());
      values.push_back(std::move(*v));
    }
  } else {
    auto v = FromYAML(entry);
    if (!v) return platform::Failf("{}: {}", where, v.error().message());
    values.push_back(std::move(*v));
  }
  for (auto& v : values) {
    // This also catches a wrapper that has neither file nor object, such as {forbidden: true},
    // since it was taken for an object itself.
    if (!v.IsObject() || v.StringAt({"apiVersion"}).empty() || v.StringAt({"kind"}).empty() ||
        v.StringAt({"metadata", "name"}).empty())
      return platform::Failf("{}: an object needs apiVersion, kind and metadata.name", where);
    // The entry's namespace replaces one that the object already has.
    if (!ns.empty()) v.Child("metadata").Set("namespace", ns);
    out.push_back(ObjectEntry{std::move(v), forbidden});
  }
  return {};
}

// The faults key is allowed here but read by ParseFleet, which collects the faults of the whole
// fleet.
platform::Result<ClusterPlan> ParseCluster(const YAML::Node& node, size_t index,
                                           const std::filesystem::path& base) {
  std::string where = fmt::format("clusters[{}]", index);
  if (auto st = CheckKeys(node, where,
                          {"id", "name", "namespace", "uid", "phase", "controlPlaneReady",
                           "ostrelVersion", "infrastructure", "clusterObject", "kubeconfigSecret",
                           "podPhase", "kinds", "objects", "forbidden", "faults"},
                          true);
      !st)
    return std::unexpected(st.error());
  ClusterPlan plan;
  ClusterSpec& c = plan.spec;
  // Until the name is known, messages can only point at the list index; from here on they use the
  // name.
  if (!node["name"] || node["name"].Scalar().empty())
    return platform::Failf("{}: name is required", where);
  c.name = node["name"].Scalar();
  where = fmt::format("cluster {:?}", c.name);
  c.id = node["id"] ? node["id"].Scalar() : c.name;
  // The id falls back to the name, so a name with a space or slash needs an explicit id. An id of
  // "" is refused as well.
  if (c.id.empty() || c.id.find_first_of("/?#% ") != std::string::npos)
    return platform::Failf("{}: id {:?} cannot be a path segment", where, c.id);
  c.ns = node["namespace"] ? node["namespace"].Scalar() : "default";
  // The uid is made from the namespace and name, "default/a" for a cluster a without a namespace,
  // so ns has to be set first. Renaming or moving a cluster changes its uid unless the file gives
  // one.
  c.uid = node["uid"] ? node["uid"].Scalar() : UidFor(c.ns + "/" + c.name);
  c.phase = node["phase"] ? node["phase"].Scalar() : "Provisioned";
  if (node["controlPlaneReady"]) {
    auto b = As<bool>(node["controlPlaneReady"], where);
    if (!b) return std::unexpected(b.error());
    c.control_plane_ready = *b;
  }
  // An explicit null counts as not given, here and for infrastructure, and leaves the default of
  // ClusterSpec in place.
  if (node["ostrelVersion"] && !node["ostrelVersion"].IsNull())
    c.ostrel_version = node["ostrelVersion"].Scalar();
  if (node["infrastructure"] && !node["infrastructure"].IsNull())
    c.infrastructure_kind = node["infrastructure"].Scalar();
  if (node["clusterObject"]) {
    auto b = As<bool>(node["clusterObject"], where);
    if (!b) return std::unexpected(b.error());
    c.cluster_object = *b;
  }
  if (node["kubeconfigSecret"]) {
    std::string v = node["kubeconfigSecret"].Scalar();
    if (v == "present")
      c.kubeconfig_secret = KubeconfigSecret::kPresent;
    else if (v == "missing")
      c.kubeconfig_secret = KubeconfigSecret::kMissing;
    else if (v == "no-value")
      c.kubeconfig_secret = KubeconfigSecret::kNoValue;
    else if (v == "forbidden")
      c.kubeconfig_secret = KubeconfigSecret::kForbidden;
    else
      return platform::Failf(
          "{}: kubeconfigSecret {:?} is none of present, missing, no-value, forbidden", where, v);
  }
  if (node["podPhase"]) c.pod_phase = node["podPhase"].Scalar();
  for (const auto& kv : node) {
    std::string key = kv.first.Scalar();
    if (IsExtension(key)) c.extensions.emplace(key, EmitYAML(kv.second));
  }
  if (const auto& kinds = node["kinds"]) {
    for (size_t i = 0; i < kinds.size(); ++i) {
      std::string kw = fmt::format("{}: kinds[{}]", where, i);
      if (auto st = CheckKeys(kinds[i], kw, {"apiVersion", "kind", "namespaced"}, false); !st)
        return std::unexpected(st.error());
      // Kept as three states, so that ResolveKind can tell an omitted namespaced from an explicit
      // false.
      std::optional<bool> namespaced;
      if (kinds[i]["namespaced"]) {
        auto b = As<bool>(kinds[i]["namespaced"], kw);
        if (!b) return std::unexpected(b.error());
        namespaced = *b;
      }
      auto k = ResolveKind(kinds[i]["apiVersion"] ? kinds[i]["apiVersion"].Scalar() : "",
                           kinds[i]["kind"] ? kinds[i]["kind"].Scalar() : "", namespaced);
      if (!k) return platform::Failf("{}: needs apiVersion and kind", kw);
      plan.kinds.push_back(std::move(*k));
    }
  }
  if (const auto& objects = node["objects"]) {
    if (!objects.IsSequence()) return platform::Failf("{}: objects must be a list", where);
    // Relative file paths in the entries are resolved against base.
    for (size_t i = 0; i < objects.size(); ++i)
      if (auto st = AppendObjects(objects[i], base, fmt::format("{}: objects[{}]", where, i),
                                  plan.objects);
          !st)
        return std::unexpected(st.error());
  }
  if (const auto& rules = node["forbidden"]) {
    for (size_t i = 0; i < rules.size(); ++i) {
      auto rule = ParseRule(rules[i], fmt::format("{}: forbidden[{}]", where, i));
      if (!rule) return std::unexpected(rule.error());
      plan.forbidden.push_back(std::move(*rule));
    }
  }
  return plan;
}

// The blocks under their keys of out, each parsed again from its text.
platform::Result<std::string> BlocksYAML(const std::map<std::string, std::string>& blocks,
                                         YAML::Node out) {
  try {
    // The text is parsed again so that each block is nested as YAML; assigning the text itself
    // would give one long string. out is a handle to the caller's node, so keys already set on it
    // are kept and come out too.
    for (const auto& [key, text] : blocks) out[key] = YAML::Load(text);
    return EmitYAML(out) + "\n";
  } catch (const YAML::Exception& e) {
    return platform::Failf("the blocks for other tools: {}", e.what());
  }
}

}  // namespace

platform::Result<std::string> FleetBlocksYAML(const FleetSpec& spec) {
  // ParseFleet admits only extension keys to the map, and neither management nor baseDir is one,
  // so a block cannot overwrite them.
  YAML::Node root(YAML::NodeType::Map);
  root["management"] = spec.management;
  root["baseDir"] = spec.base_dir;
  return BlocksYAML(spec.extensions, root);
}

platform::Result<std::string> ClusterBlocksYAML(const ClusterSpec& spec) {
  return BlocksYAML(spec.extensions, YAML::Node(YAML::NodeType::Map));
}

// Whole numbers only, with the unit right behind: "250ms" reads 250 and leaves "ms", while "1.5s"
// reads 1, leaves ".5s" and is refused. So are empty text, negative numbers and "2 s".
platform::Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  long long n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  std::string_view unit(ptr, static_cast<size_t>(text.data() + text.size() - ptr));
  if (ec != std::errc() || n < 0) return platform::Failf("bad duration {:?}", text);
  if (unit.empty() || unit == "ms") return std::chrono::milliseconds(n);
  if (unit == "s") return std::chrono::seconds(n);
  if (unit == "m") return std::chrono::minutes(n);
  return platform::Failf("bad duration {:?}", text);
}

platform::Result<std::vector<Value>> ParseObjects(std::string_view text) {
  std::vector<Value> docs;
  size_t first = text.find_first_not_of(" \t\r\n");
  // The first character that is not blank decides the format, so YAML in flow style that starts
  // with a brace or bracket is read as JSON.
  if (first != std::string_view::npos && (text[first] == '{' || text[first] == '[')) {
    auto v = Parse(text);
    if (!v) return std::unexpected(v.error());
    docs.push_back(std::move(*v));
  } else {
    try {
      for (const auto& node : YAML::LoadAll(std::string(text))) {
        // An empty document, as between two "---" lines, is skipped. Text without any documents
        // gives an empty result, not an error.
        if (node.IsNull()) continue;
        auto v = FromYAML(node);
        if (!v) return std::unexpected(v.error());
        docs.push_back(std::move(*v));
      }
    } catch (const YAML::Exception& e) {
      return platform::Failf("invalid YAML: {}", e.what());
    }
  }
  std::vector<Value> out;
  for (auto& doc : docs) {
    Value* items = doc.Find("items");
    // Both signs are needed: a PodList with two items gives two objects and the wrapper is
    // dropped, but without an items array the document is kept as it is. Only one level is
    // unpacked; a List among the items stays a List.
    if (doc.StringAt({"kind"}).ends_with("List") && items &&
        std::holds_alternative<Array>(items->v)) {
      for (auto& item : std::get<Array>(items->v)) out.push_back(std::move(item));
    } else {
      out.push_back(std::move(doc));
    }
  }
  return out;
}

// Clusters are read before the top-level faults and management, because both refer to cluster ids
// that must be known by then.
platform::Result<FleetPlan> ParseFleet(std::string_view text, const std::string& base_dir) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return platform::Failf("fleet file: invalid YAML: {}", e.what());
  }
  FleetPlan plan;
  plan.spec.base_dir = base_dir;
  // yaml-cpp can also throw when nodes of an unexpected shape are accessed, so the whole walk sits
  // in one try block and such a file gives an error result.
  try {
    if (auto st = CheckKeys(root, "fleet file", {"management", "clusters", "faults"}, true); !st)
      return std::unexpected(st.error());
    const auto& clusters = root["clusters"];
    if (!clusters || !clusters.IsSequence() || clusters.size() == 0)
      return platform::Fail("fleet file: clusters must be a non-empty list");
    std::set<std::string> ids;
    for (size_t i = 0; i < clusters.size(); ++i) {
      auto c = ParseCluster(clusters[i], i, base_dir);
      if (!c) return std::unexpected(c.error());
      // Ids must differ, as faults and management refer to clusters by id alone. Two clusters may
      // share a name if their ids differ.
      if (!ids.insert(c->spec.id).second)
        return platform::Failf("fleet file: the id {:?} is used twice", c->spec.id);
      if (const auto& faults = clusters[i]["faults"]) {
        for (size_t j = 0; j < faults.size(); ++j) {
          auto f =
              ParseFault(faults[j], fmt::format("cluster {:?}: faults[{}]", c->spec.id, j), false);
          if (!f) return std::unexpected(f.error());
          // Ties the fault to this cluster. An empty value would make Faults::Take match it for
          // every cluster.
          f->cluster = c->spec.id;
          plan.faults.push_back(std::move(*f));
        }
      }
      plan.clusters.push_back(std::move(*c));
    }
    // These go behind all the clusters' own faults, wherever the key stands in the file. Added in
    // this order, a cluster's own fault is tried before a fleet-wide one, since Take uses the
    // first match.
    if (const auto& faults = root["faults"]) {
      for (size_t j = 0; j < faults.size(); ++j) {
        auto f = ParseFault(faults[j], fmt::format("faults[{}]", j), true);
        if (!f) return std::unexpected(f.error());
        if (!f->cluster.empty() && !ids.contains(f->cluster))
          return platform::Failf("faults[{}]: unknown cluster {:?}", j, f->cluster);
        plan.faults.push_back(std::move(*f));
      }
    }
    for (const auto& kv : root) {
      std::string key = kv.first.Scalar();
      if (IsExtension(key)) plan.spec.extensions.emplace(key, EmitYAML(kv.second));
    }
    if (root["management"]) {
      plan.spec.management = root["management"].Scalar();
      if (!ids.contains(plan.spec.management))
        return platform::Failf("fleet file: management names the unknown cluster {:?}",
                               plan.spec.management);
    } else {
      // Without a management key, the first cluster whose namespace is ostrel-system is chosen, or
      // else the first in the file. front() is valid because an empty list was refused above.
      plan.spec.management = plan.clusters.front().spec.id;
      for (const auto& c : plan.clusters) {
        if (c.spec.ns == "ostrel-system") {
          plan.spec.management = c.spec.id;
          break;
        }
      }
    }
  } catch (const YAML::Exception& e) {
    return platform::Failf("fleet file: {}", e.what());
  }
  // Copied once the clusters are complete, so spec.clusters has the same order and content as the
  // plans. A later change to one of the two does not reach the other.
  for (const auto& c : plan.clusters) plan.spec.clusters.push_back(c.spec);
  return plan;
}

}  // namespace fleetsim::internal
