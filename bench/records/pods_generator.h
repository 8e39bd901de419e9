// A deterministic generator of a realistic result file of pods.
#pragma once

#include <cstddef>
#include <cstdio>

namespace bench {

// Writes a JSON array of pods of at least `min_bytes` to `out`, shaped like
// real ones: managed fields, several containers with environments, volumes,
// conditions and container statuses; names and counts vary. The same
// arguments always give the same bytes. Returns the number of bytes written.
std::size_t WritePods(std::FILE* out, std::size_t min_bytes);

}  // namespace bench
