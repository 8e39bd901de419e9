// The ingest endpoint: every POST, on any path, is one batch of records.
// Made for clients that cannot be trusted: the header is bounded in bytes
// and fields and checked for the token before any body byte is read, every
// request has a deadline, the body limit holds for every transfer coding,
// and a refused request ends its connection. Storing runs on threads of its
// own, so the health probe is answered while batches are stored.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "datastore/store.h"
#include "platform/result.h"

namespace datastore {

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 8080;                // 0: any free port
  std::string token;              // "" when no token is required
  std::string tls_cert, tls_key;  // both or neither
  std::size_t max_body = std::size_t{256} << 20;
  // The request line and header fields together.
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_header_fields = 64;
  // Counted from the moment the server waits for a request (the connection
  // made, or the answer before sent): its header must have arrived within
  // header_timeout and the whole request within request_timeout.
  std::chrono::seconds header_timeout{10};
  std::chrono::seconds request_timeout{60};
  std::chrono::seconds write_timeout{10};
  // Connections beyond this many are closed as soon as they are accepted.
  std::size_t max_connections = 512;
  // On Stop, requests whose body is still arriving get this long; batches
  // being stored are finished whatever it takes.
  std::chrono::seconds stop_grace{5};
  int io_threads = 2;
  int store_threads = 4;
};

class Server {
 public:
  // Binds the listening socket; serving starts with Start.
  static platform::Result<std::unique_ptr<Server>> Listen(const ServeOptions& options,
                                                          Store& store);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  void Start();
  // Stops accepting connections, ends idle ones, and returns once the
  // requests in flight have been stored and answered (or cut at the grace).
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace datastore
