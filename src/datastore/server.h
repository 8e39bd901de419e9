// The ingest endpoint: every POST, on any path, is one batch of records.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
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
  // A client that sends or reads nothing for this long is dropped.
  std::chrono::seconds io_timeout{30};
  int threads = 16;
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
  // Stops accepting connections and returns once the requests in flight
  // have been answered.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace datastore
