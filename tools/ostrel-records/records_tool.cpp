/*
 * Turns one source document into a request body, with an outcome whose status tells bad arguments
 * from a failed build. Run checks the arguments first, then loads the cluster and label files
 * through StringObjectParser, a small strict parser that keeps raw bytes, while the optional
 * lookup file goes through the platform JSON parser. The resulting record, the source text and an
 * enricher are handed to process::MakeRequestBody. With a lookup file the enricher is replaced by
 * one that answers from FileLookup and collects its failures in a list, which Run reads only after
 * the body is built.
 */
#include "records_tool.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "clusters/cluster.h"
#include "platform/json/any.h"
#include "process/clusterapi.h"
#include "process/enrich.h"
#include "process/records.h"
#include "schemas/record_list.h"

namespace records_tool {

namespace {

// Just the four whitespace characters of JSON. std::isspace would also take vertical tab and form
// feed, and depends on the locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Picks the length by range, puts the top bits in the lead byte and six bits in each byte after
// it: U+20AC becomes E2 82 AC. Surrogates are not filtered here, so String() replaces them before
// calling.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Recursive descent over one flat object, with i_ as the only cursor. Each method leaves i_ just
// after what it consumed, and i_ never passes s_.size(), which the subtraction in Hex4() and the
// substr in String() rely on. The text is only viewed, so it must outlive the parser.
class StringObjectParser {
 public:
  explicit StringObjectParser(std::string_view text) : s_(text) {}

  platform::Result<std::map<std::string, std::string>> Parse() {
    std::map<std::string, std::string> out;
    Space();
    if (!Eat('{')) return Bad("an object");
    Space();
    // The empty object needs its own exit, since the loop below starts by demanding a key. For the
    // same reason a trailing comma is refused: {"a":"b",} fails with "expected a string at byte
    // 9".
    if (Eat('}')) return End(std::move(out));
    for (;;) {
      auto key = String();
      if (!key) return platform::Fail(key.error());
      Space();
      if (!Eat(':')) return Bad("':'");
      Space();
      auto value = String();
      if (!value) return platform::Fail(value.error());
      // Assignment rather than emplace, so the last of several equal keys wins.
      out[*key] = std::move(*value);
      Space();
      if (Eat('}')) return End(std::move(out));
      if (!Eat(',')) return Bad("',' or '}'");
      Space();
    }
  }

 private:
  // Only whitespace may follow the closing brace: {"a":"b"} x fails with "expected the end at byte
  // 10".
  platform::Result<std::map<std::string, std::string>> End(std::map<std::string, std::string> m) {
    Space();
    if (i_ != s_.size()) return Bad("the end");
    return m;
  }
  void Space() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  std::unexpected<platform::Error> Bad(std::string_view what) const {
    return platform::Failf("expected {} at byte {}", what, i_);
  }
  // Reads exactly four digits, most significant first, shifting four bits for each. The length is
  // tested up front so that the loop can index without a check.
  platform::Result<char32_t> Hex4() {
    if (s_.size() - i_ < 4) return Bad("four hexadecimal digits");
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return Bad("a hexadecimal digit");
      }
    }
    return v;
  }
  platform::Result<std::string> String() {
    if (!Eat('"')) return Bad("a string");
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        // Bytes outside escapes are copied without any UTF-8 check, which is how input that is not
        // UTF-8 survives unchanged.
        out.push_back(c);
        continue;
      }
      // A backslash as the last byte leaves nothing to read, so it is reported as an unterminated
      // string.
      if (i_ == s_.size()) break;
      switch (char e = s_[i_++]) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto cp = Hex4();
          if (!cp) return platform::Fail(cp.error());
          char32_t c32 = *cp;
          // A high surrogate means something only together with a low one in the next escape.
          // substr cannot throw here because i_ is at most the size; near the end it yields a
          // shorter view that does not match.
          if (c32 >= 0xD800 && c32 < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            i_ += 2;
            auto lo = Hex4();
            if (!lo) return platform::Fail(lo.error());
            if (*lo >= 0xDC00 && *lo < 0xE000) {
              c32 = 0x10000 + ((c32 - 0xD800) << 10) + (*lo - 0xDC00);
            } else {
              AppendUtf8(out, 0xFFFD);
              c32 = *lo;
            }
          }
          // Catches a surrogate left without a partner, which would otherwise be encoded as three
          // bytes that are not valid UTF-8.
          if (c32 >= 0xD800 && c32 < 0xE000) c32 = 0xFFFD;
          AppendUtf8(out, c32);
          break;
        }
        default:
          return Bad("a valid escape");
      }
    }
    return Bad("the end of the string");
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// An empty file is no error here: str() gives empty text, and ReadObjectFile then fails with
// "expected an object at byte 0".
platform::Result<std::string> ReadPath(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Failf("cannot open {}", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

// Parse errors carry only a byte offset, so the path is put in front to tell the cluster file from
// the labels file. Errors from ReadPath already name it.
platform::Result<std::map<std::string, std::string>> ReadObjectFile(const std::string& path) {
  auto text = ReadPath(path);
  if (!text) return platform::Fail(text.error());
  auto m = ReadStringObject(*text);
  if (!m) return platform::Failf("{}: {}", path, m.error().message());
  return m;
}

// A missing key becomes an empty string and unknown keys are ignored, so a misspelt key in the
// file goes unreported. Labels are not set here; Run adds them from their own file.
clusters::Cluster ClusterFrom(const std::map<std::string, std::string>& m) {
  auto get = [&](const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
  };
  clusters::Cluster c;
  c.MgmtClusterID = get("MgmtClusterID");
  c.MgmtClusterObjectKey = {get("MgmtClusterNamespace"), get("MgmtClusterName")};
  c.ClusterID = get("ClusterID");
  c.ObjectKey = {get("Namespace"), get("Name")};
  c.InfraType = get("InfraType");
  c.InfraID = get("InfraID");
  c.OstrelVersion = get("OstrelVersion");
  return c;
}

// What capi.json says of one control plane or machine deployment.
struct CapiEntry {
  // Empty when the key is absent or null, which keeps "not stated" apart from an explicit 0.
  std::optional<std::int32_t> replicas;
  std::optional<std::string> version;
  platform::kube::ObjectReference infra;
};

// The Cluster lookups served from capi.json: objects by "namespace/name".
// Answers as the API server would: an empty name finds nothing, a missing
// entry is NotFound.
class FileLookup final : public process::ClusterLookup {
 public:
  explicit FileLookup(std::map<std::string, CapiEntry> entries) : entries_(std::move(entries)) {}

  platform::Result<collector::capi::KubeadmControlPlane> GetKubeadmControlPlane(
      std::string_view name, std::string_view ns) const override {
    auto entry = Find("kubeadmcontrolplanes.controlplane.cluster.x-k8s.io", name, ns);
    if (!entry) return std::unexpected(entry.error());
    collector::capi::KubeadmControlPlane cp;
    cp.Replicas = (*entry)->replicas;
    // Version is plain text on a control plane, so an absent one turns into an empty string; the
    // machine deployment below keeps the optional as it is.
    cp.Version = (*entry)->version.value_or("");
    cp.InfrastructureRef = (*entry)->infra;
    return cp;
  }

  platform::Result<collector::capi::MachineDeployment> GetMachineDeployment(
      std::string_view name, std::string_view ns) const override {
    auto entry = Find("machinedeployments.cluster.x-k8s.io", name, ns);
    if (!entry) return std::unexpected(entry.error());
    collector::capi::MachineDeployment md;
    md.Replicas = (*entry)->replicas;
    md.Version = (*entry)->version;
    md.InfrastructureRef = (*entry)->infra;
    return md;
  }

 private:
  // The pointer leads into entries_, which nothing changes after construction, so it holds as long
  // as this object does. The resource name only serves the error text.
  platform::Result<const CapiEntry*> Find(std::string_view resource, std::string_view name,
                                          std::string_view ns) const {
    // Tested before the search, as an empty name would otherwise look up a key such as "ns/" and
    // come back as NotFound.
    if (name.empty()) return platform::Fail("resource name may not be empty");
    auto it = entries_.find(fmt::format("{}/{}", ns, name));
    if (it == entries_.end()) {
      return platform::Fail(fmt::format("{} \"{}\" not found", resource, name), "NotFound");
    }
    return &it->second;
  }

  std::map<std::string, CapiEntry> entries_;
};

// Absent and null count the same for every key read here, and other keys are ignored. A value of
// the wrong type fails the entry instead of being skipped.
platform::Result<CapiEntry> ReadCapiEntry(const platform::json::Any& value) {
  using Kind = platform::json::Any::Kind;
  if (!value.is_object()) return platform::Fail("an entry must be an object");
  CapiEntry entry;
  const auto* replicas = value.Find("replicas");
  if (replicas != nullptr && !replicas->is_null()) {
    // The range has to hold before the cast below, since converting an out-of-range floating-point
    // value to an integer is undefined. So 3 passes, while 3.5 and 2147483648 are refused.
    const bool ok = replicas->kind() == Kind::kNumber &&
                    replicas->as_number() == std::floor(replicas->as_number()) &&
                    replicas->as_number() >= std::numeric_limits<std::int32_t>::min() &&
                    replicas->as_number() <= std::numeric_limits<std::int32_t>::max();
    if (!ok) return platform::Fail("replicas must be a 32-bit integer or null");
    entry.replicas = static_cast<std::int32_t>(replicas->as_number());
  }
  const auto* version = value.Find("version");
  if (version != nullptr && !version->is_null()) {
    if (!version->is_string()) return platform::Fail("version must be text or null");
    entry.version = version->as_string();
  }
  // Pairs each key with the field it fills, so both share the same checks; a skipped key leaves
  // its field at the default.
  for (auto [key, out] :
       {std::pair{"infraKind", &entry.infra.Kind}, std::pair{"infraName", &entry.infra.Name}}) {
    const auto* text = value.Find(key);
    if (text == nullptr || text->is_null()) continue;
    if (!text->is_string()) return platform::Failf("{} must be text", key);
    *out = text->as_string();
  }
  return entry;
}

platform::Result<FileLookup> ReadCapiFile(const std::string& path) {
  auto text = ReadPath(path);
  if (!text) return platform::Fail(text.error());
  auto doc = platform::json::ParseAny(*text);
  if (!doc) return platform::Failf("{}: {}", path, doc.error().message());
  if (!doc->is_object()) return platform::Failf("{}: expected an object", path);
  std::map<std::string, CapiEntry> entries;
  for (const auto& member : doc->as_object()) {
    auto entry = ReadCapiEntry(member.value);
    // One bad entry rejects the whole file. {:?} prints the key quoted and escaped, so odd
    // characters in it stay visible.
    if (!entry) return platform::Failf("{}: {:?}: {}", path, member.key, entry.error().message());
    entries.emplace(member.key, std::move(*entry));
  }
  return FileLookup(std::move(entries));
}

}  // namespace

platform::Result<std::map<std::string, std::string>> ReadStringObject(std::string_view text) {
  return StringObjectParser(text).Parse();
}

// Every problem with the arguments or their files returns status 2 before the source is touched;
// status 1 comes only from building the body.
Outcome Run(std::span<const std::string> args, std::string_view source, std::size_t window) {
  if (args.size() < 3 || args.size() > 4) {
    return {2, {}, "usage: ostrel-records TYPE CLUSTER.json LABELS.json [CAPI.json] < SOURCE.json"};
  }
  const schemas::RecordType* type = schemas::FindRecordType(args[0]);
  if (type == nullptr) return {2, {}, fmt::format("unknown record type {}", args[0])};
  auto cluster = ReadObjectFile(args[1]);
  if (!cluster) return {2, {}, cluster.error().message()};
  auto labels = ReadObjectFile(args[2]);
  if (!labels) return {2, {}, labels.error().message()};
  // Optional because it exists only with a fourth argument. It is declared before enrich, whose
  // lambda refers to it, and so is destroyed after it.
  std::optional<FileLookup> lookup;
  if (args.size() == 4) {
    if (type->name != "Cluster") return {2, {}, "CAPI.json serves Cluster records only"};
    auto read = ReadCapiFile(args[3]);
    if (!read) return {2, {}, read.error().message()};
    lookup.emplace(std::move(*read));
  }
  // With capi.json the real Cluster enricher runs. The body shows what each
  // record got, as the collector sends it; the failed lookups are reported
  // beside it.
  std::vector<platform::Status> enricher_failures;
  process::Enricher enrich = process::EnricherFor(*type);
  if (lookup) {
    // Captures lookup and enricher_failures by reference, so it must not outlive this call. It
    // returns success even when enrichCluster fails, which keeps a failed lookup from reaching
    // MakeRequestBody as an error; the failure is kept in the list instead.
    enrich = [&](schemas::RecordList& records, const clusters::Cluster& record) {
      auto enriched = process::enrichCluster(records, record, *lookup);
      if (!enriched) enricher_failures.push_back(std::move(enriched));
      return platform::Status{};
    };
  }
  clusters::Cluster record = ClusterFrom(*cluster);
  record.Labels = clusters::Labels(labels->begin(), labels->end());
  auto body = process::MakeRequestBody(*type, source, record, enrich, window);
  if (!body) return {1, {}, body.error().message()};
  // Must come after MakeRequestBody, during which the enricher fills the list. If the body itself
  // fails, the return above reports that error alone and the collected lookup failures are
  // dropped.
  auto failed = platform::Combine(enricher_failures);
  return {0, std::move(*body), failed ? std::string() : failed.error().message()};
}

}  // namespace records_tool
