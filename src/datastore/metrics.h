// What the datastore counts for /metrics, in Prometheus' text format.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "datastore/records.h"

namespace datastore {

class Metrics {
 public:
  // Upper bounds of the request duration histogram, in seconds.
  static constexpr std::array<double, 12> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,    2.5,   5,    10,  30};

  // One answered (or abandoned) request.
  void Request(int status, std::chrono::steady_clock::duration took);
  // A request body read in full.
  void Received(std::size_t bytes) { received_bytes_ += bytes; }
  // A batch committed.
  void Stored(const Batch& batch);
  // A batch the store could not take.
  void StoreError() { store_errors_ += 1; }

  std::string Render() const;

 private:
  mutable std::mutex mu_;
  std::map<int, std::uint64_t> requests_;                     // by status
  std::array<std::uint64_t, kBuckets.size() + 1> buckets_{};  // the last: +Inf
  double seconds_ = 0;
  std::uint64_t count_ = 0;
  std::array<std::atomic<std::uint64_t>, kRecordTables.size()> records_{};
  std::atomic<std::uint64_t> received_bytes_{0};
  std::atomic<std::uint64_t> store_errors_{0};
};

}  // namespace datastore
