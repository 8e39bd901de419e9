// Untyped objects from response bodies, the registry of kinds and the
// conversion into typed records.
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <simdjson.h>

#include "platform/kube/internal.h"
#include "platform/kube/kube.h"
#include "platform/strings/strings.h"

namespace platform::kube {

namespace dom = simdjson::dom;
namespace ondemand = simdjson::ondemand;

// Turns JSON response bodies into untyped objects and lists, keeps the registry of kinds, and
// converts untyped objects into typed records. ParseObject and ParseList check a body, read each
// object's identity and keep its JSON text. The Convert templates later check that identity
// against the Scheme, then DecodeObject parses the kept text again and hands its root, wrapped in
// Fields, to the record's DecodeRecord. Fields forwards to the Read functions, which all find
// their member through Path and succeed without touching the output when it is absent or null. A
// Scheme must therefore hold a kind, and for lists its List kind too, before anything of that kind
// is converted.
std::string GroupVersionResource::String() const {
  return fmt::format("{}/{}, Resource={}", Group, Version, Resource);
}

std::string GroupVersionKind::ApiVersion() const {
  return Group.empty() ? Version : Group + "/" + Version;
}

namespace {

// The reverse of ApiVersion(): "apps/v1" splits at the first slash into group "apps" and version
// "v1", while "v1" has no slash and leaves the group empty, which is the core group. Nothing is
// validated here. An empty apiVersion gives an empty version, which no Scheme can contain because
// AddKnownType refuses it.
GroupVersionKind ParseGVK(std::string_view api_version, std::string_view kind) {
  GroupVersionKind gvk;
  if (auto slash = api_version.find('/'); slash != std::string_view::npos) {
    gvk.Group = api_version.substr(0, slash);
    gvk.Version = api_version.substr(slash + 1);
  } else {
    gvk.Version = api_version;
  }
  gvk.Kind = kind;
  return gvk;
}

// A member of an object, or nothing when absent or null.
std::optional<dom::element> Member(dom::element e, std::string_view key) {
  dom::object obj;
  // An element that is not an object counts as having no members. A wrong type midway along a path
  // thus reads as absent, and only the value at the end of the path has its type checked by the
  // Read functions.
  if (e.get(obj) != simdjson::SUCCESS) return std::nullopt;
  dom::element v;
  if (obj.at_key(key).get(v) != simdjson::SUCCESS || v.is_null()) return std::nullopt;
  return v;
}

// Walks one key at a time and gives up at the first missing member. With no keys the result is e
// itself.
std::optional<dom::element> Path(dom::element e, std::initializer_list<std::string_view> keys) {
  std::optional<dom::element> cur = e;
  for (auto k : keys) {
    if (!cur) return std::nullopt;
    cur = Member(*cur, k);
  }
  return cur;
}

std::string Dotted(std::initializer_list<std::string_view> keys) {
  std::string out;
  for (auto k : keys) {
    if (!out.empty()) out += '.';
    out += k;
  }
  return out;
}

// Success does not mean the member was there: out then still holds what the caller put in it. The
// view s points into the parser's memory, so the assignment to out makes the copy that outlives
// it.
Status ReadString(dom::element e, std::initializer_list<std::string_view> keys, std::string& out) {
  auto v = Path(e, keys);
  if (!v) return {};
  std::string_view s;
  if (v->get(s) != simdjson::SUCCESS) return Failf("{}: expected a string", Dotted(keys));
  out = s;
  return {};
}

Status ReadOptString(dom::element e, std::initializer_list<std::string_view> keys,
                     std::optional<std::string>& out) {
  // ReadString reports success for an absent member as well, so presence has to be tested first.
  // That keeps "absent" (out untouched) apart from a present "" (out holds an empty string).
  if (!Path(e, keys)) return {};
  std::string s;
  if (auto st = ReadString(e, keys, s); !st) return st;
  out = std::move(s);
  return {};
}

Status ReadBool(dom::element e, std::initializer_list<std::string_view> keys, bool& out) {
  auto v = Path(e, keys);
  if (!v) return {};
  if (v->get(out) != simdjson::SUCCESS) return Failf("{}: expected a boolean", Dotted(keys));
  return {};
}

Status ReadInt32(dom::element e, std::initializer_list<std::string_view> keys,
                 std::optional<std::int32_t>& out) {
  auto v = Path(e, keys);
  if (!v) return {};
  std::int64_t n = 0;
  // The value is read as 64 bits so that the range can be tested before the cast narrows it:
  // 2147483647 passes, 2147483648 fails instead of wrapping to a negative number. A number written
  // as 3.0 fails too, since simdjson holds it as a double.
  if (v->get(n) != simdjson::SUCCESS || n < std::numeric_limits<std::int32_t>::min() ||
      n > std::numeric_limits<std::int32_t>::max()) {
    return Failf("{}: expected a 32-bit integer", Dotted(keys));
  }
  out = static_cast<std::int32_t>(n);
  return {};
}

Status ReadStringMap(dom::element e, std::initializer_list<std::string_view> keys,
                     std::map<std::string, std::string>& out) {
  auto v = Path(e, keys);
  if (!v) return {};
  dom::object obj;
  if (v->get(obj) != simdjson::SUCCESS) return Failf("{}: expected an object", Dotted(keys));
  for (auto field : obj) {
    std::string_view s;
    // A null value drops its key, in line with null members elsewhere; any other non-string fails
    // the whole map.
    if (field.value.is_null()) continue;
    if (field.value.get(s) != simdjson::SUCCESS) {
      return Failf("{}.{}: expected a string", Dotted(keys), field.key);
    }
    // emplace keeps the first value of a repeated key, and also an entry the caller's map already
    // had.
    out.emplace(field.key, s);
  }
  return {};
}

Status ReadMeta(dom::element e, ObjectMeta& m) {
  Status st;
  if (st = ReadString(e, {"metadata", "name"}, m.Name); !st) return st;
  if (st = ReadString(e, {"metadata", "namespace"}, m.Namespace); !st) return st;
  if (st = ReadString(e, {"metadata", "uid"}, m.UID); !st) return st;
  if (st = ReadStringMap(e, {"metadata", "labels"}, m.Labels); !st) return st;
  return ReadStringMap(e, {"metadata", "annotations"}, m.Annotations);
}

// The reference is built aside and moved into out only when all four members were read, so a
// failure leaves out as it was. Missing members do not fail: an empty object gives a reference
// whose fields are all empty.
Status ReadRef(dom::element e, std::initializer_list<std::string_view> keys,
               std::optional<ObjectReference>& out) {
  auto v = Path(e, keys);
  if (!v) return {};
  ObjectReference ref;
  Status st;
  if (st = ReadString(*v, {"apiVersion"}, ref.APIVersion); !st) return st;
  if (st = ReadString(*v, {"kind"}, ref.Kind); !st) return st;
  if (st = ReadString(*v, {"namespace"}, ref.Namespace); !st) return st;
  if (st = ReadString(*v, {"name"}, ref.Name); !st) return st;
  out = std::move(ref);
  return {};
}

// For callers whose field is not optional: an absent reference keeps the caller's value, so it
// looks the same as one with empty fields if out started that way.
Status ReadRef(dom::element e, std::initializer_list<std::string_view> keys, ObjectReference& out) {
  std::optional<ObjectReference> ref;
  if (auto st = ReadRef(e, keys, ref); !st) return st;
  if (ref) out = std::move(*ref);
  return {};
}

std::string NotRegistered(const GroupVersionKind& gvk) {
  return fmt::format("no kind \"{}\" is registered for version \"{}\" in scheme", gvk.Kind,
                     gvk.ApiVersion());
}

// Fails only on a value of another type. An absent or null member leaves out alone, and an empty
// string is accepted, so callers that need a value must test out for empty themselves, as
// ParseList does for its items.
Status NonEmptyString(dom::object obj, std::string_view key, std::string& out) {
  dom::element v;
  if (obj.at_key(key).get(v) != simdjson::SUCCESS || v.is_null()) return {};
  std::string_view s;
  if (v.get(s) != simdjson::SUCCESS) return Failf("{} is not a string", key);
  out = s;
  return {};
}

// Identity of one object from its parsed form.
Status FillIdentity(dom::object obj, Object& out) {
  Status st;
  if (st = NonEmptyString(obj, "apiVersion", out.ApiVersion); !st) return st;
  if (st = NonEmptyString(obj, "kind", out.Kind); !st) return st;
  dom::element meta;
  if (obj.at_key("metadata").get(meta) == simdjson::SUCCESS && !meta.is_null()) {
    dom::object m;
    // Stricter than Member: metadata of the wrong type is an error here, not an absence. Missing
    // metadata is accepted and leaves name and namespace empty.
    if (meta.get(m) != simdjson::SUCCESS) return Fail("metadata is not an object");
    if (st = NonEmptyString(m, "namespace", out.Namespace); !st) return st;
    if (st = NonEmptyString(m, "name", out.Name); !st) return st;
  }
  return {};
}

// The whitespace JSON allows between tokens.
constexpr std::string_view kJsonSpace = " \t\r\n";

}  // namespace

// --- Scheme -----------------------------------------------------------------

Status Scheme::AddKnownType(const GroupVersionKind& gvk) {
  if (gvk.Kind.empty()) return Failf("kind is empty for version \"{}\"", gvk.ApiVersion());
  if (gvk.Version.empty()) return Failf("version is empty for kind \"{}\"", gvk.Kind);
  // The insert is both the duplicate test and the registration, so a refused kind leaves the set
  // unchanged. An empty group is valid, being the core group.
  if (!kinds_.insert(gvk).second) {
    return Failf("kind \"{}\" is already registered for version \"{}\"", gvk.Kind,
                 gvk.ApiVersion());
  }
  return {};
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const {
  return kinds_.contains(gvk);
}

std::vector<GroupVersionKind> Scheme::Kinds() const {
  // The order is that of the defaulted comparison: group, then version, then kind, so the core
  // group's kinds come first.
  return {kinds_.begin(), kinds_.end()};
}

// "Pod" registers both "Pod" and "PodList"; ConvertList looks up the list's own kind, so it
// depends on the second. The first failure stops the loop, and the kinds added before it stay
// registered.
Status AddWithLists(Scheme& scheme, std::string_view group, std::string_view version,
                    std::initializer_list<std::string_view> kinds) {
  for (auto kind : kinds) {
    for (auto name : {std::string(kind), std::string(kind) + "List"}) {
      if (auto st = scheme.AddKnownType({std::string(group), std::string(version), name}); !st) {
        return st;
      }
    }
  }
  return {};
}

// Each group is added only while the ones before it succeeded. A second call on the same scheme
// fails at "Pod", which is then already registered.
Status AddKubernetesBuiltins(Scheme& scheme) {
  Status st =
      AddWithLists(scheme, "", "v1",
                   {"Pod", "Secret", "Namespace", "ConfigMap", "Service", "Node", "ServiceAccount",
                    "Event", "Endpoints", "PersistentVolume", "PersistentVolumeClaim",
                    "ReplicationController", "LimitRange", "ResourceQuota"});
  if (st) {
    st = AddWithLists(
        scheme, "apps", "v1",
        {"Deployment", "ReplicaSet", "StatefulSet", "DaemonSet", "ControllerRevision"});
  }
  if (st) st = AddWithLists(scheme, "batch", "v1", {"Job", "CronJob"});
  if (st) {
    st = AddWithLists(scheme, "rbac.authorization.k8s.io", "v1",
                      {"Role", "RoleBinding", "ClusterRole", "ClusterRoleBinding"});
  }
  if (st) st = AddWithLists(scheme, "storage.k8s.io", "v1", {"StorageClass", "CSIDriver"});
  if (st) {
    st = AddWithLists(scheme, "apiextensions.k8s.io", "v1", {"CustomResourceDefinition"});
  }
  return st;
}

// --- typed records ------------------------------------------------------------

GroupVersionKind Secret::Kind() {
  return {"", "v1", "Secret"};
}
GroupVersionKind Pod::Kind() {
  return {"", "v1", "Pod"};
}

Status DecodeRecord(const Fields& fields, Secret& out) {
  if (auto st = fields.Meta(out.Metadata); !st) return st;
  // The JSON holds base64 text while Data holds decoded bytes, hence the map in between. One value
  // that does not decode fails the whole Secret, with an error that names the key.
  std::map<std::string, std::string> encoded;
  if (auto st = fields.StringMap({"data"}, encoded); !st) return st;
  for (auto& [key, value] : encoded) {
    auto bytes = platform::strings::DecodeBase64(value);
    if (!bytes) return Failf("data.{}: {}", key, bytes.error().message());
    out.Data.emplace(key, std::move(*bytes));
  }
  return {};
}

Status DecodeRecord(const Fields& fields, Pod& out) {
  if (auto st = fields.Meta(out.Metadata); !st) return st;
  return fields.String({"status", "phase"}, out.Phase);
}

// --- decoding -------------------------------------------------------------------

struct Fields::Node {
  // Refers into the document owned by the dom::parser that produced it, so a Node, and any Fields
  // over it, is usable only while that parser lives and has not parsed something else.
  dom::element element;
};

Status Fields::String(Path path, std::string& out) const {
  return ReadString(node_->element, path, out);
}
Status Fields::OptString(Path path, std::optional<std::string>& out) const {
  return ReadOptString(node_->element, path, out);
}
Status Fields::Bool(Path path, bool& out) const {
  return ReadBool(node_->element, path, out);
}
Status Fields::Int32(Path path, std::optional<std::int32_t>& out) const {
  return ReadInt32(node_->element, path, out);
}
Status Fields::StringMap(Path path, std::map<std::string, std::string>& out) const {
  return ReadStringMap(node_->element, path, out);
}
Status Fields::Meta(ObjectMeta& out) const {
  return ReadMeta(node_->element, out);
}
Status Fields::Ref(Path path, std::optional<ObjectReference>& out) const {
  return ReadRef(node_->element, path, out);
}
Status Fields::Ref(Path path, ObjectReference& out) const {
  return ReadRef(node_->element, path, out);
}

namespace internal {

Status CheckRegistered(const Scheme& scheme, std::string_view api_version, std::string_view kind) {
  const auto gvk = ParseGVK(api_version, kind);
  if (!scheme.Recognizes(gvk)) return Fail(NotRegistered(gvk));
  return {};
}

Status DecodeObject(const Object& object, const GroupVersionKind& want,
                    const std::function<Status(const Fields&)>& decode) {
  const auto have = ParseGVK(object.ApiVersion, object.Kind);
  // Compared before parsing, so an object of the wrong kind is turned away without reading its
  // JSON.
  if (have != want) {
    return Failf("cannot convert {} of version \"{}\" into {} of version \"{}\"", have.Kind,
                 have.ApiVersion(), want.Kind, want.ApiVersion());
  }
  // The parser and node live until decode returns, and Fields only points at node. A decoder must
  // copy what it wants to keep and must not store the Fields.
  dom::parser parser;
  Fields::Node node;
  if (parser.parse(object.Json).get(node.element) != simdjson::SUCCESS) {
    return Failf("unable to convert {} {}: invalid JSON", want.Kind, object.Name);
  }
  if (auto st = decode(Fields(node)); !st) {
    return Failf("unable to convert {} {}: {}", want.Kind, object.Name, st.error().message());
  }
  return {};
}

Status CheckListKind(const List& list, const GroupVersionKind& want_item) {
  const auto gvk = ParseGVK(list.ApiVersion, list.Kind);
  auto want = want_item;
  // The list kind is derived from the item kind: for Pod, the list must be "v1" and "PodList".
  want.Kind += "List";
  if (gvk != want) {
    return Failf("cannot convert {} of version \"{}\" into {} of version \"{}\"", gvk.Kind,
                 gvk.ApiVersion(), want.Kind, want.ApiVersion());
  }
  return {};
}

}  // namespace internal

// --- response bodies ------------------------------------------------------------

namespace internal {

Result<Object> ParseObject(std::string_view body) {
  dom::parser parser;
  dom::element root;
  // The body has no spare bytes after its end, which simdjson's parser needs; this overload copies
  // it into a padded buffer when necessary.
  if (auto err = parser.parse(body.data(), body.size()).get(root); err != simdjson::SUCCESS) {
    return Failf("unable to decode the server's response: {}", simdjson::error_message(err));
  }
  dom::object obj;
  if (root.get(obj) != simdjson::SUCCESS) {
    return Fail("unable to decode the server's response: not a JSON object");
  }
  Object out;
  if (auto st = FillIdentity(obj, out); !st) {
    return Failf("unable to decode the server's response: {}", st.error().message());
  }
  // The server's own text is kept rather than written out again, so fields this program does not
  // know survive. The assignment copies, so the Object does not depend on body.
  out.Json = strings::Trim(body, kJsonSpace);
  return out;
}

// Reads the body twice: the DOM pass validates it and supplies each item's identity, and the
// On-Demand pass supplies each item's exact text. The two walk the items in step, so the nth
// identity belongs to the nth text. Any bad item fails the whole list.
Result<List> ParseList(std::string_view body) {
  // The whole body is validated first: the item texts are later cut out of it
  // by a reader that does not check what it skips.
  dom::parser parser;
  dom::element root;
  if (auto err = parser.parse(body.data(), body.size()).get(root); err != simdjson::SUCCESS) {
    return Failf("unable to decode the server's list response: {}", simdjson::error_message(err));
  }
  dom::object obj;
  if (root.get(obj) != simdjson::SUCCESS) {
    return Fail("unable to decode the server's list response: not a JSON object");
  }
  List list;
  Status st = NonEmptyString(obj, "apiVersion", list.ApiVersion);
  if (st) st = NonEmptyString(obj, "kind", list.Kind);
  if (!st) return Failf("unable to decode the server's list response: {}", st.error().message());
  dom::element items_el;
  dom::array items;
  // A list without items, or with null there, is an empty list and not an error.
  if (obj.at_key("items").get(items_el) != simdjson::SUCCESS || items_el.is_null()) return list;
  if (items_el.get(items) != simdjson::SUCCESS) {
    return Fail("unable to decode the server's list response: items is not a list");
  }
  if (items.size() == 0) return list;

  std::string item_kind = list.Kind;
  // "PodList" gives "Pod" by dropping the four letters of "List"; a kind without that ending is
  // used whole.
  if (item_kind.ends_with("List")) item_kind.resize(item_kind.size() - 4);

  // On-Demand needs padding after the text and does not copy it. The raw views below point into
  // this buffer, so it has to outlive the loop.
  simdjson::padded_string padded(body);
  ondemand::parser od;
  ondemand::document doc;
  ondemand::array raw_items;
  if (od.iterate(padded).get(doc) != simdjson::SUCCESS ||
      doc.find_field_unordered("items").get_array().get(raw_items) != simdjson::SUCCESS) {
    return Fail("unable to decode the server's list response");
  }
  auto raw_it = raw_items.begin();
  for (dom::element item : items) {
    dom::object item_obj;
    std::string_view raw;
    ondemand::object raw_obj;
    // The order of these tests matters: the end is checked before raw_it is dereferenced, and
    // On-Demand moves only forward, so each item is taken once and its text read before the
    // iterator advances.
    if (item.get(item_obj) != simdjson::SUCCESS || raw_it == raw_items.end() ||
        (*raw_it).get_object().get(raw_obj) != simdjson::SUCCESS ||
        raw_obj.raw_json().get(raw) != simdjson::SUCCESS) {
      return Fail("unable to decode the server's list response: an item is not an object");
    }
    ++raw_it;
    Object o;
    if (st = FillIdentity(item_obj, o); !st) {
      return Failf("unable to decode the server's list response: {}", st.error().message());
    }
    // Items carry their kind, as a list's items do once decoded.
    std::string prefix;
    // Kubernetes list responses usually leave these two members out of the items. DecodeObject
    // compares them with the wanted kind, so without this step such items could not be converted.
    if (o.ApiVersion.empty()) {
      o.ApiVersion = list.ApiVersion;
      prefix += "\"apiVersion\":" + QuoteJson(o.ApiVersion) + ",";
    }
    if (o.Kind.empty()) {
      o.Kind = item_kind;
      prefix += "\"kind\":" + QuoteJson(o.Kind) + ",";
    }
    if (prefix.empty()) {
      o.Json = raw;
    } else {
      // The new members go right after the opening brace. In a v1 PodList, {"metadata":{}} becomes
      // {"apiVersion":"v1","kind":"Pod","metadata":{}}. For "{ }" only "}" is left after trimming,
      // so the prefix loses its last comma and the result stays valid JSON.
      std::string_view rest = strings::Trim(raw.substr(1), kJsonSpace);  // after "{"
      if (rest == "}") prefix.pop_back();                                // no member follows
      o.Json.reserve(raw.size() + prefix.size());
      o.Json.append("{").append(prefix).append(rest);
    }
    list.Items.push_back(std::move(o));
  }
  return list;
}

}  // namespace internal

}  // namespace platform::kube
