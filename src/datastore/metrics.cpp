/*
 * Counts what the server does and renders the counts as Prometheus text. Request figures share one
 * mutex, so the histogram's buckets, sum and count agree with each other in a rendering. The
 * record, byte and error counters are read one by one outside that lock, so they may be from
 * slightly different moments.
 */
#include "datastore/metrics.h"

#include <fmt/format.h>

namespace datastore {

// Finds the first bound that is not below the duration, which relies on kBuckets ascending; a
// duration equal to a bound belongs to it, as "le" demands. Past the last bound, the index is
// kBuckets.size(), the extra slot for slower requests. The search needs no shared state and so
// runs before the lock.
void Metrics::Request(int status, std::chrono::steady_clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  std::lock_guard lock(mu_);
  requests_[status] += 1;
  buckets_[bucket] += 1;
  seconds_ += seconds;
  count_ += 1;
}

// Tallies the batch locally first, so a shared counter is changed once per table, not once per
// record. Each record's table must be a valid index into kRecordTables.
void Metrics::Stored(const Batch& batch) {
  std::array<std::uint64_t, kRecordTables.size()> per_table{};
  for (const Record& record : batch.records) per_table[record.table] += 1;
  for (std::size_t t = 0; t < per_table.size(); ++t) {
    if (per_table[t] != 0) records_[t] += per_table[t];
  }
}

std::string Metrics::Render() const {
  std::string out;
  out +=
      "# HELP ostrel_datastore_requests_total Requests answered, by HTTP status.\n"
      "# TYPE ostrel_datastore_requests_total counter\n";
  {
    std::lock_guard lock(mu_);
    for (const auto& [status, n] : requests_)
      out += fmt::format("ostrel_datastore_requests_total{{status=\"{}\"}} {}\n", status, n);
    out +=
        "# HELP ostrel_datastore_request_duration_seconds Time from a request's header to its "
        "answer.\n"
        "# TYPE ostrel_datastore_request_duration_seconds histogram\n";
    // Slots hold separate counts, but the format wants running totals: slots of 3, 2 and a last 1
    // are rendered as 3, 5 and, for +Inf, 6. That last figure equals count_, since each request
    // adds one to both.
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < kBuckets.size(); ++b) {
      cumulative += buckets_[b];
      out += fmt::format("ostrel_datastore_request_duration_seconds_bucket{{le=\"{}\"}} {}\n",
                         kBuckets[b], cumulative);
    }
    out += fmt::format(
        "ostrel_datastore_request_duration_seconds_bucket{{le=\"+Inf\"}} {}\n"
        "ostrel_datastore_request_duration_seconds_sum {}\n"
        "ostrel_datastore_request_duration_seconds_count {}\n",
        cumulative + buckets_.back(), seconds_, count_);
  }
  out +=
      "# HELP ostrel_datastore_records_stored_total Records committed, by table.\n"
      "# TYPE ostrel_datastore_records_stored_total counter\n";
  for (std::size_t t = 0; t < kRecordTables.size(); ++t)
    out += fmt::format("ostrel_datastore_records_stored_total{{table=\"{}\"}} {}\n",
                       kRecordTables[t], records_[t].load());
  out += fmt::format(
      "# HELP ostrel_datastore_received_bytes_total Bytes of the request bodies read in full.\n"
      "# TYPE ostrel_datastore_received_bytes_total counter\n"
      "ostrel_datastore_received_bytes_total {}\n"
      "# HELP ostrel_datastore_store_errors_total Batches the database could not store.\n"
      "# TYPE ostrel_datastore_store_errors_total counter\n"
      "ostrel_datastore_store_errors_total {}\n",
      received_bytes_.load(), store_errors_.load());
  return out;
}

}  // namespace datastore
