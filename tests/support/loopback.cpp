/*
 * Provides loopback servers and an environment guard for HTTP client tests. RawServer accepts on
 * one thread and gives each connection a worker, which reads a request, records it under mu_,
 * calls the handler and sends its bytes unchanged. A pipe wakes each blocked poll when the server
 * is destroyed. ServerThread runs a caller-owned httplib server instead, and EnvGuard remembers
 * each variable's first seen value and restores it.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace http_testing {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Reads until the head and its Content-Length of body have arrived, the
// peer closes, or the wake pipe fires. False: no complete request.
bool ReadRequest(int fd, int wake, RawRequest& out) {
  std::string data;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  std::size_t want = 0;
  for (;;) {
    // The 4 is the blank line's "\r\n\r\n": a head ending at 50 with Content-Length 10 needs 64
    // bytes.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // The wake pipe wins even if request bytes are waiting, so shutdown is not held up by a client
    // that keeps sending.
    if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    // The search covers all data so far, since the blank line may be split between two reads. Once
    // head_end is set, the head is not parsed again.
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::string_view head(data.data(), head_end);
      std::size_t eol = head.find("\r\n");
      out.request_line = std::string(head.substr(0, eol));
      while (eol != std::string_view::npos) {
        std::size_t start = eol + 2;
        eol = head.find("\r\n", start);
        std::string_view line =
            head.substr(start, eol == std::string_view::npos ? eol : eol - start);
        std::size_t colon = line.find(':');
        // eol has already moved to the next line, so skipping a line without a colon still makes
        // progress.
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      // Without this header want stays 0 and the request is complete at the end of its head.
      if (auto len = out.Header("Content-Length")) want = std::stoul(*len);
    }
  }
  // Bytes past the declared length are dropped, not kept for the next request on the connection.
  out.body = data.substr(head_end + 4, want);
  return true;
}

}  // namespace

std::optional<std::string> RawRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address leaves the port at 0, so bind picks a free one and getsockname reads it back into
  // addr.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("RawServer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts last because Serve uses the sockets and the pipe set up above.
  acceptor_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  (void)!write(wake_[1], "x", 1);
  // The byte is never read, so the pipe stays readable for the acceptor and all workers. The
  // acceptor is joined first because it alone adds to workers_; the descriptors close once no
  // thread can use them.
  acceptor_.join();
  for (auto& w : workers_) w.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string RawServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RawRequest> RawServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RawServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    workers_.emplace_back([this, fd] { ServeOne(fd); });
  }
}

void RawServer::ServeOne(int fd) {
  using Clock = std::chrono::steady_clock;
  // Read once per connection, so a later KeepAlive call does not affect a connection already being
  // served.
  const std::chrono::milliseconds idle_limit(idle_limit_ms_.load());
  // The idle clock restarts on each round, after the previous response has been sent.
  for (auto idle_since = Clock::now();; idle_since = Clock::now()) {
    RawRequest request;
    if (idle_limit.count() > 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) break;
      char first;
      // MSG_PEEK leaves the byte in the socket, so ReadRequest still sees the whole request and a
      // reset finds unread data.
      if (recv(fd, &first, 1, MSG_PEEK) <= 0) break;  // the client closed it
      // With a limit of 50 ms, a request arriving after 60 ms is reset and one after 20 ms is
      // served. For the first request the time runs from the worker's start.
      if (Clock::now() - idle_since >= idle_limit) {
        linger reset{1, 0};  // close with unread data: the peer sees a reset
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ++resets_;
        break;
      }
    }
    if (!ReadRequest(fd, wake_[0], request)) break;
    {
      // Recorded before the handler runs, so a client that has its response can already find the
      // request in Requests().
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    if (auto response = handler_(request)) {
      std::string_view rest = *response;
      while (!rest.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    } else {
      // No answer was wanted: only the wake pipe is polled, so the connection stays open until the
      // server is destroyed.
      pollfd wake{wake_[0], POLLIN, 0};
      poll(&wake, 1, -1);
      break;
    }
    if (idle_limit.count() == 0) break;
  }
  close(fd);
}

std::string Response(std::string_view status, std::string_view body,
                     std::vector<std::pair<std::string, std::string>> headers) {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // Given headers come first, then these two: the body "hi" yields "Content-Length: 2". The caller
  // must not pass either one again.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

ServerThread::ServerThread(httplib::Server& server)
    : server_(server), port_(server.bind_to_any_port("127.0.0.1")) {
  if (port_ <= 0) throw std::runtime_error("ServerThread: cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() does nothing to a server whose loop has not started yet.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ServerThread::~ServerThread() {
  // stop() makes listen_after_bind return, which lets join finish. The server is held by reference
  // and must outlive this object.
  server_.stop();
  thread_.join();
}

std::string ServerThread::Url(std::string_view path, std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

namespace {
constexpr const char* kVariables[] = {
    "HTTP_PROXY", "http_proxy",     "HTTPS_PROXY",   "https_proxy",  "NO_PROXY",
    "no_proxy",   "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR", "HTTP_TIMEOUT"};
}

EnvGuard::EnvGuard() {
  for (const char* name : kVariables) Unset(name);
}

EnvGuard::~EnvGuard() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

void EnvGuard::Set(const char* name, const std::string& value) {
  // Only the first change to a name saves its value. If A was "1", Unset followed by Set to "2"
  // still restores "1"; nullopt records that it was unset.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  setenv(name, value.c_str(), 1);
}

void EnvGuard::Unset(const char* name) {
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  unsetenv(name);
}

}  // namespace http_testing
