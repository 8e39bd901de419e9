// Record lists of every type from source bytes to request body: decoding,
// the type's enricher and encoding. The body must not depend on how much of
// the source is decoded at a time, and must be a JSON array.
#include <cstddef>
#include <cstdint>

#include "fuzz.h"
#include "platform/json/any.h"
#include "process/enrich.h"
#include "process/records.h"
#include "process/settings.h"
#include "record_input.h"
#include "support/sample_cluster.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  process::RecordProcessingSettings("https://datastore.invalid/records",
                                    {{"env-type", "fuzz"}, {"entitlement-account-number", "42"}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::SplitTyped(fuzz::Bytes(data, size));
  if (in.type == nullptr) return -1;
  static const clusters::Cluster cluster = testsupport::SampleWorkload();
  const process::Enricher enrich = process::EnricherFor(*in.type);

  auto whole = process::MakeRequestBody(*in.type, in.source, cluster, enrich);
  // Small windows put piece boundaries between most elements.
  const std::size_t window = 1 + size % 200;
  auto pieces = process::MakeRequestBody(*in.type, in.source, cluster, enrich, window);

  fuzz::Check(whole.has_value() == pieces.has_value(),
              "the outcome depends on the decoding window");
  if (!whole) return 0;
  fuzz::Check(*whole == *pieces, "the body depends on the decoding window");
  auto parsed = platform::json::ParseAny(*whole);
  fuzz::Check(parsed.has_value() && parsed->is_array(), "the body is not a JSON array");
  return 0;
}
