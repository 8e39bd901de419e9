// Delivery to the datastore: one uploader for the run (one client, the
// datastore's URL, the time limit, the run's identity on the wire), and what
// the uploads of a collection came to.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/result.h"

namespace process {

// What the uploads of one collection came to.
struct Uploads {
  std::int64_t batches_accepted = 0;  // answered with a 2xx status
  std::int64_t batches_refused = 0;   // answered with any other status
  std::int64_t records_sent = 0;      // records of the accepted batches

  Uploads& operator+=(const Uploads& other) {
    batches_accepted += other.batches_accepted;
    batches_refused += other.batches_refused;
    records_sent += other.records_sent;
    return *this;
  }
};

// What a processing step sent, and how it ended; what it sent counts
// whatever the end.
struct [[nodiscard]] Processed {
  Uploads sent;
  platform::Status status;
};

// A random UUID, version 4, in lower-case hex with dashes; from the
// kernel's random source.
std::string NewRunId();

class Uploader {
 public:
  struct Options {
    std::string url{};  // the datastore's
    // The limit of each exchange (HTTP_TIMEOUT); nullopt: none.
    std::optional<std::chrono::seconds> timeout = std::chrono::seconds(60);
    std::string run_id{};  // empty: no run identity is sent
    // "I/N" when the run is shard I of N; empty: not sharded.
    std::string shard{};
  };

  explicit Uploader(Options options) : options_(std::move(options)) {}
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  const std::string& url() const { return options_.url; }

  // POSTs one batch (a JSON array of records) to the datastore with the
  // run's identity, and waits for the response head only: the response
  // body is never read. Any HTTP status is a response; a failure to get
  // one is returned with a line of context (its own text).
  platform::Result<platform::http::Response> Post(std::string_view body);

  // Any other exchange (the Pushgateway's) over the same client, with the
  // same time limit and without the run's identity.
  platform::Result<platform::http::Response> Do(platform::http::Request request);

 private:
  Options options_;
  // Kept across the uploads of every task: a new connection for each batch
  // cost the collector more CPU than the rest of the upload.
  platform::http::Client client_;
};

}  // namespace process
