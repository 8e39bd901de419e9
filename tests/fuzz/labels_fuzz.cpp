// The labels option: any text either fails or gives labels whose keys and
// values hold neither separator.
#include <cstddef>
#include <cstdint>

#include "app/settings.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::Bytes(data, size);
  auto labels = app::processLabels(text);
  if (!labels) return 0;
  fuzz::Check(!text.empty() || labels->empty(), "labels from empty text");
  for (const auto& [key, value] : *labels) {
    fuzz::Check(key.find_first_of(",=") == std::string::npos, "a separator in a label key");
    fuzz::Check(value.find_first_of(",=") == std::string::npos, "a separator in a label value");
  }
  return 0;
}
