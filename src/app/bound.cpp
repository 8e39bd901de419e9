/*
 * Works out how many clusters to collect at once. RunBound takes the configured number if there is
 * one; otherwise it reads a memory limit, turns it into a budget and divides that by the cost of
 * one collection. Capacity starts from this result and repeats the division as larger tool peaks
 * are recorded. BoundLine and FormatBytes put the figures into words for the log.
 */
#include "app/bound.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "app/settings.h"
#include "platform/fs/fs.h"
#include "platform/strings/strings.h"

namespace app {
namespace {

namespace strings = platform::strings;

// cgroup v1 writes "no limit" as the largest page-aligned count it holds;
// no real limit comes near 2^62 bytes.
constexpr std::uint64_t kNoV1Limit = std::uint64_t{1} << 62;

// The file's one line without its line feed; nullopt when it cannot be read.
std::optional<std::string> ReadLine(const std::string& path) {
  auto text = platform::fs::ReadFile(path);
  if (!text) return std::nullopt;
  return std::string(strings::Trim(*text));
}

// MemAvailable of /proc/meminfo ("MemAvailable:   23403304 kB"), in bytes.
std::optional<std::uint64_t> MemAvailable(const std::string& path) {
  auto text = platform::fs::ReadFile(path);
  if (!text) return std::nullopt;
  for (std::string_view line : strings::Split(*text, '\n')) {
    constexpr std::string_view kKey = "MemAvailable:";
    if (!line.starts_with(kKey)) continue;
    line = strings::Trim(line.substr(kKey.size()));
    if (!line.ends_with(" kB")) return std::nullopt;
    auto kib = strings::ParseDecimal(strings::Trim(line.substr(0, line.size() - 3)));
    // Checked before multiplying, so the product cannot wrap. The file's kB are units of 1024
    // bytes: 23403304 kB is 23964983296 bytes.
    if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
    return *kib * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MemoryLimit> ReadMemoryLimit(const MemorySources& sources) {
  using Source = MemoryLimit::Source;
  // cgroup v2 has no v1 files, so the v1 one is only read without a v2 one.
  if (auto v2 = ReadLine(sources.cgroup_v2_max)) {
    // A v2 file that holds no number, such as "max", leads on to the available memory and not to
    // the v1 file, since the else belongs to reading the file.
    if (auto bytes = strings::ParseDecimal(*v2)) return MemoryLimit{Source::kContainer, *bytes};
  } else if (auto v1 = ReadLine(sources.cgroup_v1_limit)) {
    auto bytes = strings::ParseDecimal(*v1);
    if (bytes && *bytes < kNoV1Limit) return MemoryLimit{Source::kContainer, *bytes};
  }
  if (auto available = MemAvailable(sources.meminfo)) {
    return MemoryLimit{Source::kAvailable, *available};
  }
  return std::nullopt;
}

std::uint64_t CollectionBudget(std::uint64_t limit) {
  // Taking 80% of the quotient and the remainder apart avoids the overflow of limit * 4 and still
  // rounds down exactly: 12 gives 8 + 1 = 9.
  const std::uint64_t usable = limit / 5 * 4 + limit % 5 * 4 / 5;
  // The test keeps the unsigned difference from wrapping; a limit of 80 MiB or less leaves a
  // budget of 0.
  return usable > kCollectorBase ? usable - kCollectorBase : 0;
}

std::size_t CollectionsThatFit(std::uint64_t budget, std::uint64_t tool_memory) {
  // Capping the tool's memory keeps the sum from wrapping, and the added share keeps the divisor
  // above 0.
  const std::uint64_t each = kCollectorPerCollection + std::min(tool_memory, UINT64_MAX / 2);
  // A budget of 1574 MiB and tool runs of 98 MiB give 1574 / 100 = 15; a budget of 0 still gives
  // 1.
  return static_cast<std::size_t>(std::max<std::uint64_t>(budget / each, 1));
}

Bound RunBound(const RunConfig& config, const MemorySources& sources) {
  Bound b;
  if (config.MaxParallel) {
    b.max_parallel = *config.MaxParallel;
    b.source = fmt::format("{}: {}", kMaxParallelVariable, *config.MaxParallel);
    // Returned with budget unset, which is how Capacity knows that the bound must not move.
    return b;
  }
  auto limit = ReadMemoryLimit(sources);
  if (!limit) return b;
  b.budget = CollectionBudget(limit->bytes);
  b.max_parallel = CollectionsThatFit(*b.budget, config.ToolMemory);
  b.source =
      fmt::format("{}: {}",
                  limit->source == MemoryLimit::Source::kContainer ? "the container's memory limit"
                                                                   : "the available memory",
                  FormatBytes(limit->bytes));
  return b;
}

std::string BoundLine(std::size_t clusters, const Bound& bound, std::uint64_t tool_memory) {
  if (!bound.max_parallel) {
    return fmt::format(
        "collecting {} clusters, all at once (no memory limit and no available "
        "memory could be read)",
        clusters);
  }
  return fmt::format(
      "collecting {} clusters, at most {} at a time (bound from {}, {} per tool run)", clusters,
      *bound.max_parallel, bound.source, FormatBytes(tool_memory));
}

std::string FormatBytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  // Climbs while the next unit is reached. The last test is made at u = 4 with a shift of 60, so
  // no shift reaches the type's 64 bits. 1536 MiB stops at GiB and prints as 1.5 GiB.
  unsigned u = 0;
  while (u + 1 < std::size(kUnits) && bytes >= std::uint64_t{1} << (10 * (u + 2))) ++u;
  const std::uint64_t unit = std::uint64_t{1} << (10 * (u + 1));
  if (bytes % unit == 0) return fmt::format("{} {}", bytes / unit, kUnits[u]);
  return fmt::format("{:.1f} {}", static_cast<double>(bytes) / static_cast<double>(unit),
                     kUnits[u]);
}

void Capacity::RecordPeak(std::uint64_t bytes) {
  std::uint64_t seen = peak_.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop either retries or stops because another thread
  // stored a value at least as large. Relaxed order is enough, as no other data is published with
  // the number.
  while (bytes > seen && !peak_.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}

std::size_t Capacity::Now() const {
  if (!budget_) return bound_;
  const std::uint64_t tool = std::max(tool_memory_, Peak());
  // The smaller of the two is taken, so a recomputed figure cannot raise the bound that the run
  // began with.
  return std::min(bound_, CollectionsThatFit(*budget_, tool));
}

}  // namespace app
