#include "records_tool.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "clusters/cluster.h"
#include "process/enrich.h"
#include "process/records.h"
#include "process/settings.h"
#include "schemas/record_list.h"

namespace records_tool {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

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

class StringObjectParser {
 public:
  explicit StringObjectParser(std::string_view text) : s_(text) {}

  platform::Result<std::map<std::string, std::string>> Parse() {
    std::map<std::string, std::string> out;
    Space();
    if (!Eat('{')) return Bad("an object");
    Space();
    if (Eat('}')) return End(std::move(out));
    for (;;) {
      auto key = String();
      if (!key) return platform::Fail(key.error());
      Space();
      if (!Eat(':')) return Bad("':'");
      Space();
      auto value = String();
      if (!value) return platform::Fail(value.error());
      out[*key] = std::move(*value);
      Space();
      if (Eat('}')) return End(std::move(out));
      if (!Eat(',')) return Bad("',' or '}'");
      Space();
    }
  }

 private:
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
        out.push_back(c);
        continue;
      }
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

platform::Result<std::string> ReadPath(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Failf("cannot open {}", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

platform::Result<std::map<std::string, std::string>> ReadObjectFile(const std::string& path) {
  auto text = ReadPath(path);
  if (!text) return platform::Fail(text.error());
  auto m = ReadStringObject(*text);
  if (!m) return platform::Failf("{}: {}", path, m.error().message());
  return m;
}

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

}  // namespace

platform::Result<std::map<std::string, std::string>> ReadStringObject(std::string_view text) {
  return StringObjectParser(text).Parse();
}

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
  if (args.size() == 4) {
    // The seam for the Cluster lookups: capi.json stands for the management
    // cluster's control planes and machine deployments, and the Cluster
    // enricher bound to them replaces the stamping-only one.
    return {2, {}, "CAPI.json: the Cluster lookups are not available yet"};
  }
  process::RecordProcessingSettings("", clusters::Labels(labels->begin(), labels->end()));
  auto body = process::MakeRequestBody(*type, source, ClusterFrom(*cluster),
                                       process::EnricherFor(*type), window);
  if (!body) return {1, {}, body.error().message()};
  return {0, std::move(*body), {}};
}

}  // namespace records_tool
