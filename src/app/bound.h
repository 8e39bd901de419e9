// How many clusters are collected at once: OSTREL_MAX_PARALLEL, else the
// most that fit the memory the run may use, each with a tool run of
// OSTREL_TOOL_MEMORY; with the tool's measured peak, fewer once it is known
// to be larger.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace app {

struct RunConfig;

// Where the memory the run may use is read; tests point them elsewhere.
struct MemorySources {
  std::string cgroup_v2_max = "/sys/fs/cgroup/memory.max";
  std::string cgroup_v1_limit = "/sys/fs/cgroup/memory/memory.limit_in_bytes";
  std::string meminfo = "/proc/meminfo";
};

struct MemoryLimit {
  enum class Source { kContainer, kAvailable };
  Source source;
  std::uint64_t bytes;
};

// The container's memory limit (cgroup v2 memory.max, else cgroup v1
// memory.limit_in_bytes; "max" and v1's huge value are none), else the
// machine's MemAvailable; nullopt when none of them can be read.
std::optional<MemoryLimit> ReadMemoryLimit(const MemorySources& sources = {});

// What the collector itself takes: a base, and a share per collection.
inline constexpr std::uint64_t kCollectorBase = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kCollectorPerCollection = std::uint64_t{2} << 20;

// The part of limit that collections may fill: 80% of it, less the base.
std::uint64_t CollectionBudget(std::uint64_t limit);

// How many collections with tool runs of tool_memory fit the budget, at
// least 1: floor(budget / (2 MiB + tool_memory)).
std::size_t CollectionsThatFit(std::uint64_t budget, std::uint64_t tool_memory);

// The run's bound and where it came from.
struct Bound {
  // Unset only when no memory figure could be read: every collection at
  // once, as before there was a bound.
  std::optional<std::size_t> max_parallel;
  // The budget it was computed from; unset when OSTREL_MAX_PARALLEL fixed it.
  std::optional<std::uint64_t> budget;
  std::string source;  // "the container's memory limit: 2 GiB", ...
};

Bound RunBound(const RunConfig& config, const MemorySources& sources = {});

// The INFO line before the first collection.
std::string BoundLine(std::size_t clusters, const Bound& bound, std::uint64_t tool_memory);

// "2 GiB", "96 MiB", "21.5 GiB": in the largest binary unit it reaches,
// whole or with one decimal.
std::string FormatBytes(std::uint64_t bytes);

// The bound while the run goes on: the tool's largest measured peak (every
// invocation's, as they end) replaces tool_memory in the sizing once it is
// larger, so the bound only ever goes down, never below 1. A bound that
// OSTREL_MAX_PARALLEL fixed stays as it is. Safe from many threads.
class Capacity {
 public:
  Capacity(const Bound& bound, std::uint64_t tool_memory)
      : bound_(bound.max_parallel.value_or(SIZE_MAX)),
        budget_(bound.budget),
        tool_memory_(tool_memory) {}

  void RecordPeak(std::uint64_t bytes);
  std::uint64_t Peak() const { return peak_.load(std::memory_order_relaxed); }
  std::size_t Now() const;

 private:
  std::size_t bound_;
  std::optional<std::uint64_t> budget_;
  std::uint64_t tool_memory_;
  std::atomic<std::uint64_t> peak_{0};
};

}  // namespace app
