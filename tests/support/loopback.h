// Test helpers for HTTP clients: a raw loopback server that answers with
// exactly the bytes a test gives (odd status lines, stalls, a proxy's view of
// requests), and a guard over the environment variables the client reads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace http_testing {

struct RawRequest {
  std::string request_line;                                  // "GET /x HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  // The first value of a header, by a case-insensitive name.
  std::optional<std::string> Header(std::string_view name) const;
};

// Listens on 127.0.0.1 on an ephemeral port; every connection carries one
// request. The handler returns the whole response bytes; nullopt: send
// nothing and hold the connection until the server stops.
class RawServer {
 public:
  using Handler = std::function<std::optional<std::string>(const RawRequest&)>;
  explicit RawServer(Handler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string Url(std::string_view path = "/") const;
  std::vector<RawRequest> Requests() const;  // in arrival order
  // Connections accepted so far, also those whose request never completed.
  int Connections() const { return connections_; }

  // Keeps each connection open for further requests (responses must then not
  // say "Connection: close"). A request that comes on a connection idle for
  // idle_limit or longer is met with a reset, as by a server that drops idle
  // connections just as the request arrives. Call before the first request.
  void KeepAlive(std::chrono::milliseconds idle_limit) { idle_limit_ms_ = idle_limit.count(); }
  int Resets() const { return resets_; }

 private:
  void Serve();
  void ServeOne(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // written to on stop
  std::atomic<int> connections_{0};
  std::atomic<long long> idle_limit_ms_{0};  // 0: one request a connection
  std::atomic<int> resets_{0};
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// "HTTP/1.1 <status line rest>" with the given headers and body, and
// Content-Length and "Connection: close".
std::string Response(std::string_view status, std::string_view body = {},
                     std::vector<std::pair<std::string, std::string>> headers = {});

// Runs a cpp-httplib server (plain or TLS) on 127.0.0.1 with an ephemeral
// port on a thread of its own, until destroyed.
class ServerThread {
 public:
  explicit ServerThread(httplib::Server& server);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  int port() const { return port_; }
  std::string Url(std::string_view path = "/", std::string_view scheme = "http") const;

 private:
  httplib::Server& server_;
  int port_;
  std::thread thread_;
};

// Clears the proxy, certificate and time-out variables for the test and puts
// back the earlier values on leaving.
class EnvGuard {
 public:
  EnvGuard();
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(const char* name, const std::string& value);
  void Unset(const char* name);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace http_testing
