// The JSON writer against the reader: records decoded from any source and
// encoded must decode again, to the same records. Bytes that are not UTF-8
// are written as \ufffd, so the records of a second round hold U+FFFD where
// the first held such a byte: the two bodies are compared as JSON values,
// and from the second round on the bytes must not change any more.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.h"
#include "platform/json/any.h"
#include "process/records.h"
#include "record_input.h"

namespace {

platform::Status KeepAsTheyAre(schemas::RecordList&, const clusters::Cluster&) {
  return {};
}

platform::Result<std::string> Round(const schemas::RecordType& type, std::string_view source) {
  static const clusters::Cluster cluster;
  return process::MakeRequestBody(type, source, cluster, KeepAsTheyAre);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::SplitTyped(fuzz::Bytes(data, size));
  if (in.type == nullptr) return -1;

  auto first = Round(*in.type, in.source);
  if (!first) return 0;  // a source that does not decode is no finding
  auto second = Round(*in.type, *first);
  fuzz::Check(second.has_value(), "the encoded records do not decode: " +
                                      (second ? std::string() : second.error().message()));
  auto first_value = platform::json::ParseAny(*first);
  auto second_value = platform::json::ParseAny(*second);
  fuzz::Check(first_value.has_value() && second_value.has_value(), "a body that is not JSON");
  fuzz::Check(*first_value == *second_value, "the encoded records decode to other records");
  auto third = Round(*in.type, *second);
  fuzz::Check(third.has_value() && *third == *second, "the encoding changes on every round");
  return 0;
}
