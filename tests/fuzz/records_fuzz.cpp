// Record lists of every type from source bytes to request body: decoding,
// the type's enricher and encoding. The body must not depend on how much of
// the source is decoded at a time, and must be a JSON array. A list is only
// ever decoded from a document that is strict JSON as a whole, which
// simdjson's DOM parser (it checks every byte) confirms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "fuzz.h"
#include "platform/json/any.h"
#include "platform/json/internal/validate.h"
#include "process/enrich.h"
#include "process/records.h"
#include "record_input.h"
#include "support/sample_cluster.h"

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `s` with what the DOM parser refuses beyond the grammar taken out, and no
// fault of the grammar added or removed: digit runs cut to two digits (no
// number then overflows a double or a 64-bit integer) and \u escapes of
// surrogates, which it takes only as pairs, made plain letters.
std::string ForReference(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\\') {
      out.push_back(c);
      if (++i < s.size() && s[i] == 'u') {
        out.push_back('u');
        const std::string_view hex = s.substr(i + 1, 4);
        const bool surrogate =
            hex.size() == 4 && IsHex(hex[1]) && IsHex(hex[2]) && IsHex(hex[3]) &&
            (hex[0] == 'd' || hex[0] == 'D') &&
            std::string_view("89abcdefABCDEF").find(hex[1]) != std::string_view::npos;
        out += surrogate ? std::string_view("0041") : hex;
        i += 1 + hex.size();
      } else if (i < s.size()) {
        out.push_back(s[i++]);
      }
      continue;
    }
    if (c >= '0' && c <= '9') {
      std::size_t j = i;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      out.append(s.substr(i, j - i < 2 ? j - i : 2));
      i = j;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

bool DomAccepts(const std::string& s) {
  static simdjson::dom::parser* parser = [] {
    auto* p = new simdjson::dom::parser();
    if (p->allocate(1 << 16, platform::json::internal::kMaxDepth)) std::abort();
    return p;
  }();
  return !parser->parse(s).error();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::SplitTyped(fuzz::Bytes(data, size));
  if (in.type == nullptr) return -1;
  static const clusters::Cluster cluster =
      testsupport::SampleWorkload({{"env-type", "fuzz"}, {"entitlement-account-number", "42"}});
  const process::Enricher enrich = process::EnricherFor(*in.type);

  auto whole = process::MakeRequestBody(*in.type, in.source, cluster, enrich);
  // Small windows put piece boundaries between most elements.
  const std::size_t window = 1 + size % 200;
  auto pieces = process::MakeRequestBody(*in.type, in.source, cluster, enrich, window);

  fuzz::Check(whole.has_value() == pieces.has_value(),
              "the outcome depends on the decoding window");

  // Invalid UTF-8 and a byte order mark are refused by the parser; both
  // checkers refuse the mark, and only simdjson looks at UTF-8.
  namespace internal = platform::json::internal;
  const bool grammatical = !internal::Validate(in.source);
  const std::string reference = ForReference(in.source);
  fuzz::Check(grammatical == !internal::Validate(reference),
              "the reference copy changed the verdict of the syntax check");
  const bool strict = DomAccepts(reference);
  if (simdjson::validate_utf8(in.source.data(), in.source.size())) {
    fuzz::Check(grammatical == strict, "the syntax check and simdjson's DOM parser disagree");
  }
  if (!whole) return 0;
  fuzz::Check(grammatical && strict, "a list was decoded from a document that is not strict JSON");

  fuzz::Check(*whole == *pieces, "the body depends on the decoding window");
  auto parsed = platform::json::ParseAny(*whole);
  fuzz::Check(parsed.has_value() && parsed->is_array(), "the body is not a JSON array");
  return 0;
}
