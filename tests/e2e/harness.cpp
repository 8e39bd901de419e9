/*
 * Runs the collector binary as a child process against a simulated fleet and local HTTP receivers,
 * and turns what happened into data a test can check. StartFleet has to come before Collect, which
 * takes the management kubeconfig from the fleet, builds arguments and environment, spawns the
 * binary, drains its output, searches it for secrets and parses the log into entries. The uploads
 * end up as posts in Sink, or in RawSink when a test needs faults at socket level, and Delivered
 * reduces them to tables per cluster. All harness paths lie under one temporary root, so leftover
 * files, tool invocations and surviving processes can be traced back to one Harness.
 */
#include "harness.h"
#include "support/paths.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "platform/strings/strings.h"

extern char** environ;

namespace fs = std::filesystem;

namespace e2e {

Sink::Sink() {
  // The post is stored before the status is chosen, so Posts() also holds uploads that were
  // answered with an error. The status is read afresh for each request, which lets a test change
  // it between uploads.
  server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      posts_.push_back({req.path, req.get_header_value("Content-Type"),
                        req.get_header_value("Accept"), req.body});
    }
    res.status = status.load();
    res.set_content("{}", "application/json");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("sink: cannot listen");
  // The port is bound before the thread starts, so the number is already fixed. The constructor
  // returns only once the server reports that it is running, so URL() can be used straight away.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Sink::~Sink() {
  server_.stop();
  thread_.join();
}

std::string Sink::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/ingest";
}

std::vector<Post> Sink::Posts() const {
  std::lock_guard lock(mu_);
  return posts_;
}

namespace {

using platform::strings::Lower;

// Fault markers are looked for only in this much of the start of a body. A marker further in does
// not trigger the fault.
constexpr std::size_t kPeek = 16 * 1024;

// Sends all of data, going on after partial sends. MSG_NOSIGNAL matters: a client that has gone
// away would otherwise raise SIGPIPE and end the whole test process instead of giving false here.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads more into buf; false at the end or on an error.
bool RecvMore(int fd, std::string& buf) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// The value of a header in a request head, by its name in lower case.
std::string HeaderValue(const std::string& head, const std::string& name) {
  const std::string lower = Lower(head);
  // The leading line break and the colon pin the match to a whole header name, so "length" does
  // not match inside "Content-Length". Offsets found in the lowered copy fit the original head
  // too, from which the value is cut with its case intact.
  size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  // Skips the line break (2), the name and the colon (1): for "expect" that is 6 + 3 = 9
  // characters.
  at += name.size() + 3;
  size_t end = head.find("\r\n", at);
  std::string v = head.substr(at, end - at);
  v.erase(0, v.find_first_not_of(' '));
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

}  // namespace

RawSink::RawSink() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("raw sink: socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A small receive buffer keeps a large body in flight while it is reset.
  int small = 64 * 1024;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("raw sink: cannot listen");
  port_ = ntohs(addr.sin_port);
  // Accepts until the destructor sets stopping_ and shuts the listening socket down. The flag is
  // checked before the result of accept4, so a connection that slips in during the shutdown is
  // closed and not served.
  accept_thread_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // The descriptor is registered and its thread started under one lock. Serve needs the same
      // lock to close, so it always finds its descriptor in open_fds_.
      std::lock_guard lock(mu_);
      open_fds_.push_back(fd);
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

RawSink::~RawSink() {
  // The order matters. The flag is set before the shutdown wakes accept4, and the accept thread is
  // joined before connections_ is emptied, so no connection can be added afterwards.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Wakes threads blocked in recv without closing their descriptors, as each Serve closes its
    // own. Closing and shutting down both happen under mu_, so a number that was already closed
    // and reused is never hit.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connections_);
  }
  // Joined without holding mu_, because each Serve takes that lock on its way out and would
  // otherwise deadlock with this thread.
  for (auto& t : threads) t.join();
}

std::string RawSink::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/ingest";
}

void RawSink::SetFault(std::vector<std::string> markers, SinkFault fault) {
  std::lock_guard lock(mu_);
  markers_ = std::move(markers);
  fault_ = fault;
}

std::vector<Post> RawSink::Posts() const {
  std::lock_guard lock(mu_);
  return posts_;
}

int RawSink::Faulted() const {
  std::lock_guard lock(mu_);
  return faulted_;
}

// Serves one connection, request after request, until the client leaves or a fault applies. buf
// carries over bytes that were received beyond the current request, so a kept connection loses
// nothing between rounds.
void RawSink::Serve(int fd) {
  auto close_fd = [&](bool reset) {
    std::lock_guard lock(mu_);
    if (reset) {
      linger l{1, 0};  // close with RST
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
    // Removed under the same lock as the close, so that the destructor does not shut down a
    // descriptor that is no longer this connection's.
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  };
  std::string buf;
  for (;;) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!RecvMore(fd, buf)) return close_fd(false);
    }
    const std::string head = buf.substr(0, head_end + 4);
    // From here on buf starts with the body, of which part or all may have arrived together with
    // the head.
    buf.erase(0, head_end + 4);
    if (!HeaderValue(head, "transfer-encoding").empty()) {
      ADD_FAILURE() << "raw sink: a body without Content-Length";
      return close_fd(false);
    }
    // The leading "0" makes a missing header parse as 0 instead of throwing, and leaves a number
    // as it is: "0512" is read as decimal 512.
    const size_t length = std::stoull("0" + HeaderValue(head, "content-length"));
    // A client that sends this header holds its body back until it is told to go on, so the reads
    // below would only wait for it.
    if (Lower(HeaderValue(head, "expect")) == "100-continue" &&
        !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
      return close_fd(false);
    // A body shorter than the window is awaited only to its own length: 300 bytes give a peek of
    // 300. Waiting for the full 16 KiB would block, as the client has no more to send.
    const size_t peek = std::min(length, kPeek);
    while (buf.size() < peek) {
      if (!RecvMore(fd, buf)) return close_fd(false);
    }
    bool hit = false;
    SinkFault fault;
    {
      std::lock_guard lock(mu_);
      // All markers must be present for a hit, and an empty marker list means no fault at all. The
      // fault is copied under the same lock, so it belongs to the markers just tested.
      hit = !markers_.empty();
      for (const auto& m : markers_)
        hit = hit && std::string_view(buf).substr(0, peek).find(m) != std::string_view::npos;
      fault = fault_;
      if (hit) ++faulted_;
    }
    if (hit && fault == SinkFault::kReset) return close_fd(true);
    if (hit && fault == SinkFault::kCloseAfterBody) {
      // The body is read to its end before the close. Linux answers a close with unread data by a
      // reset, and the client would then see a different failure from an orderly close without a
      // response.
      while (buf.size() < length) {
        if (!RecvMore(fd, buf)) break;
      }
      return close_fd(false);
    }
    if (hit) {
      // Stalled: whatever comes is read and dropped until the client gives up.
      std::string sink;
      while (!stopping_ && RecvMore(fd, sink)) sink.clear();
      return close_fd(false);
    }
    while (buf.size() < length) {
      if (!RecvMore(fd, buf)) return close_fd(false);
    }
    // For "POST /ingest HTTP/1.1" the spaces are at 4 and 12, so the path is the 7 characters from
    // position 5.
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    Post post{head.substr(sp1 + 1, sp2 - sp1 - 1), HeaderValue(head, "content-type"),
              HeaderValue(head, "accept"), buf.substr(0, length)};
    // Removes just this body; anything behind it is the start of the next request.
    buf.erase(0, length);
    {
      // Recorded before the answer goes out, so a client that has its 200 can rely on the post
      // being in Posts().
      std::lock_guard lock(mu_);
      posts_.push_back(std::move(post));
    }
    if (!SendAll(fd,
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                 "2\r\n\r\n{}"))
      return close_fd(false);
  }
}

// Binds a port but never listens on it. Connections to it are refused, and as long as the socket
// stays open no other process is handed the same port.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("refusing port: cannot bind");
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
  ::close(fd_);
}

std::string RefusingPort::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/ingest";
}

// Splits the text log into entries and returns false at the first line that fits nowhere, with the
// entries before it already in out. A line is the head of an entry, an indented continuation of
// its message, or, after a WARN or ERROR, part of its stack.
bool ParseLog(const std::string& err, std::vector<Entry>& out) {
  // Only the fields before the message go through the regex: the library's
  // matcher recurses per character, and a message can be megabytes long.
  // The level in its colour, or bare (NO_COLOR).
  static const std::regex head(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{4})\t(?:\x1b\[\d+m([A-Z]+)\x1b\[0m|([A-Z]+))\t([^\t]+:\d+)\t$)");
  size_t pos = 0;
  bool in_message = false;  // the lines after an entry's first go on with its message
  while (pos < err.size()) {
    size_t end = err.find('\n', pos);
    if (end == std::string::npos) end = err.size();
    std::string_view text(err.data() + pos, end - pos);
    pos = end + 1;
    // Looks for the third tab, which ends time, level and caller; whatever follows is the message,
    // further tabs included. With fewer than three tabs this ends as npos and the line cannot be a
    // head.
    size_t fields_end = 0;
    for (int tabs = 0; tabs < 3 && fields_end != std::string_view::npos; ++tabs)
      fields_end = text.find('\t', tabs == 0 ? 0 : fields_end + 1);
    std::smatch m;
    std::string fields(text.substr(0, fields_end == std::string_view::npos ? 0 : fields_end + 1));
    if (fields_end != std::string_view::npos && std::regex_match(fields, m, head)) {
      // The level is in group 2 when coloured and in group 3 when bare; just one of the two takes
      // part in a match.
      out.push_back(
          {m[2].matched ? m[2] : m[3], m[4], std::string(text.substr(fields_end + 1)), "", ""});
      in_message = true;
    } else if (in_message && text.starts_with('\t')) {
      // A message's continuation line, indented by one tab.
      out.back().message.append("\n").append(text.substr(1));
    } else if (!out.empty() && (out.back().level == "WARN" || out.back().level == "ERROR")) {
      // Once a stack has begun, its own lines may start with a tab as well. Clearing the flag
      // sends them to the stack and not to the message.
      in_message = false;
      out.back().stack.append(text).append("\n");
    } else {
      return false;
    }
  }
  return true;
}

// Reads one JSON object per line and is strict about the layout: the four basic fields are
// required, "cluster" is optional, and a stack must be there for WARN and ERROR and absent for
// other levels.
bool ParseJsonLog(const std::string& err, std::vector<Entry>& out) {
  simdjson::dom::parser parser;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t end = err.find('\n', pos);
    if (end == std::string::npos) return false;  // every entry ends its line
    const std::string line = err.substr(pos, end - pos);
    pos = end + 1;
    simdjson::dom::object o;
    std::string_view time, level, caller, message, cluster;
    if (parser.parse(line).get(o) != simdjson::SUCCESS ||
        o["timestamp"].get(time) != simdjson::SUCCESS ||
        o["level"].get(level) != simdjson::SUCCESS ||
        o["caller"].get(caller) != simdjson::SUCCESS ||
        o["message"].get(message) != simdjson::SUCCESS) {
      return false;
    }
    // The views point into the parser's buffers, which the next parse overwrites, so the entry
    // takes copies.
    Entry e{std::string(level), std::string(caller), std::string(message), "", ""};
    if (o["cluster"].get(cluster) == simdjson::SUCCESS) e.cluster = cluster;
    simdjson::dom::array stack;
    const bool has_stack = o["stack"].get(stack) == simdjson::SUCCESS;
    if (has_stack != (level == "WARN" || level == "ERROR")) return false;
    if (has_stack) {
      for (auto frame : stack) {
        std::string_view function, file;
        uint64_t number = 0;
        if (frame["function"].get(function) != simdjson::SUCCESS ||
            frame["file"].get(file) != simdjson::SUCCESS ||
            frame["line"].get(number) != simdjson::SUCCESS) {
          return false;
        }
        e.stack.append(function).append("\n\t").append(file).append(":");
        e.stack.append(std::to_string(number)).append("\n");
      }
    }
    out.push_back(std::move(e));
  }
  return true;
}

std::vector<std::string> Run::Messages(const std::string& level) const {
  std::vector<std::string> out;
  for (const auto& e : log)
    if (e.level == level) out.push_back(e.message);
  return out;
}

bool Run::Logged(const std::string& level, const std::string& message) const {
  for (const auto& e : log)
    if (e.level == level && e.message == message) return true;
  return false;
}

Harness::Harness() {
  static int counter = 0;
  // The process id separates test processes running side by side, the counter the harnesses within
  // one process. A directory left behind under the same name is removed first, since Leftovers
  // expects to start from empty directories.
  root_ = fs::temp_directory_path() /
          ("ostrel-e2e-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(root_);
  state_ = root_ / "state";
  tmp_ = root_ / "tmp";
  work_ = root_ / "work";
  fs::create_directories(tmp_);
  fs::create_directories(work_);
}

Harness::~Harness() {
  // The fleet goes first because its state directory lies under the root that is deleted next.
  fleet_.reset();
  fs::remove_all(root_);
}

void Harness::StartFleet(const std::string& yaml) {
  fleetsim::Options options;
  options.fleet_yaml = yaml;
  options.state_dir = state_.string();
  auto fleet = fleetsim::Fleet::Start(options);
  if (!fleet) throw std::runtime_error("fleetsim: " + fleet.error().message());
  fleet_ = std::move(*fleet);
}

Run Harness::Collect(const std::vector<std::string>& extra_args,
                     const std::vector<std::string>& extra_env) {
  CollectOptions options;
  options.args = extra_args;
  options.env = extra_env;
  return Collect(options);
}

namespace {

// The high-water mark of a running process's resident memory; 0 once it
// has exited.
std::uint64_t PeakRss(pid_t pid) {
  // Takes the VmHWM line of the status file: "VmHWM: 2048 kB" gives 2048 * 1024 = 2097152 bytes.
  // std::stoull skips the blanks before the number and stops at the unit. An exited process that
  // has not been waited for no longer has this line.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;  // "... kB"
  }
  return 0;
}

// Runs the collector in a process group of its own; kills the group at the
// limit or once stop_when holds.
Run RunCollector(const std::string& binary, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, const std::string& cwd,
                 const CollectOptions& options) {
  // Close-on-exec keeps the original pipe ends out of the child. The copies that dup2 places at 1
  // and 2 lack the flag, so they alone survive the exec.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's pid, so killpg(pid) below also reaches tool
  // processes that stayed in the group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // The pointers borrow from argv and env, which outlive the spawn. posix_spawn needs both arrays
  // to end in a null pointer.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The mask belongs to the whole process and the child inherits it, so it is changed only around
  // the spawn and restored whether or not that succeeds.
  const mode_t old_mask = options.umask ? ::umask(*options.umask) : 0;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary.c_str(), &fa, &attr, args.data(), envp.data());
  if (options.umask) ::umask(old_mask);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("spawn " + binary + ": " + std::strerror(rc));
  }

  Run run;
  run.env = env;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.completed.out, &run.completed.err};
  int open_fds = 2;
  std::optional<std::chrono::steady_clock::time_point> killed_at;
  char buf[65536];
  // Runs until both pipes have reached their end, which takes every write end being closed: the
  // parent's copies above, the child's, and those of any process that inherited them. After a kill
  // the loop goes on, to collect output still in the pipes.
  while (open_fds > 0) {
    // Sampled in each round and kept as a maximum, since the reading falls to 0 once the process
    // has exited.
    run.peak_rss_bytes = std::max(run.peak_rss_bytes, PeakRss(pid));
    const auto now = std::chrono::steady_clock::now();
    if (!killed_at && (now - start > options.limit || (options.stop_when && options.stop_when()))) {
      ::killpg(pid, SIGKILL);
      run.killed = true;
      killed_at = now;
    }
    // Something that outlived the collector may hold its pipes.
    if (killed_at && now - *killed_at > std::chrono::seconds(5)) break;
    // The 50 ms time-out lets the limit and stop_when be checked even when the collector prints
    // nothing. Entries whose descriptor was set to -1 are ignored by poll.
    if (::poll(fds, 2, 50) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // The kernel's figure also covers children the collector has waited for, unlike peak_rss_bytes,
  // which samples the collector's process alone.
  run.peak_rss_kib = usage.ru_maxrss;
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // Follows the shell's convention: exit code 1 stays 1, while death by SIGKILL (9) becomes 137. A
  // crash therefore cannot pass for status 0.
  run.completed.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace

Run Harness::Collect(const CollectOptions& options) {
  const std::string binary = testsupport::BinaryDir() + "/ostrel-telemetry";
  const std::string tool = testsupport::BinaryDir() + "/tools/fake-tessor/fake-tessor";
  std::vector<std::string> argv = {
      "ostrel-telemetry",
      "-tessor-bin-path",
      tool,
      "-datastore-url",
      options.datastore_url.empty() ? sink_.URL() : options.datastore_url,
      "-labels",
      "entitlement-account-number=EAN-1,env-type=prod"};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // FLEETSIM_STATE serves a second purpose: child processes inherit it, and StrayProcesses
  // recognises them by it.
  std::vector<std::string> extra = {"KUBECONFIG=" + fleet_->ManagementKubeconfigPath(),
                                    "FLEETSIM_FLEET=" + (state_ / "fleet.yaml").string(),
                                    "FLEETSIM_STATE=" + state_.string(), "TMPDIR=" + tmp_.string()};
  // The test's entries come after the harness's own, and the last one of a name wins below, so a
  // test can replace even TMPDIR.
  extra.insert(extra.end(), options.env.begin(), options.env.end());
  // Ours, with the extra entries replacing those of the same name; without
  // a NO_COLOR of the machine's, so that the levels come in colour unless a
  // test asks otherwise.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (name == "NO_COLOR") continue;
    bool replaced = false;
    // The "=" is part of the comparison so that TMP does not count as replaced by TMPDIR.
    for (const auto& x : extra) replaced = replaced || x.starts_with(name + "=");
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& x : extra) {
    std::string name = x.substr(0, x.find('='));
    // Drops an earlier entry of the same name, so "A=1" followed by "A=2" leaves only "A=2" and
    // the environment holds no duplicates from extra.
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
    env.push_back(x);
  }

  Run run = RunCollector(binary, argv, env, work_.string(), options);
  // Checked before the log is parsed, because a broken layout throws below and the search for
  // secrets would be skipped.
  ExpectNoSecret(run.completed.err, Secrets(), "the collector's standard error");
  ExpectNoSecret(run.completed.out, Secrets(), "the collector's standard output");
  // A killed run may have been cut in the middle of a line, and failures
  // before the logger exists are plain text (with a non-zero status).
  const bool json = std::find(options.env.begin(), options.env.end(), "OSTREL_LOG_FORMAT=json") !=
                    options.env.end();
  if (!(json ? ParseJsonLog : ParseLog)(run.completed.err, run.log) && !run.killed &&
      run.completed.status == 0) {
    throw std::runtime_error("log layout broken:\n" + run.completed.err.substr(0, 20000));
  }
  return run;
}

// Turns each 3 bytes into 4 characters and pads the rest with "=": "abc" gives "YWJj", "ab" gives
// "YWI=" and "a" gives "YQ==". The casts to unsigned char keep bytes from 0x80 up from being
// sign-extended into the neighbouring bits.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void ExpectNoSecret(const std::string& text, const std::vector<std::string>& secrets,
                    const std::string& where) {
  for (const auto& s : secrets) {
    // An empty string is found at position 0 of any text and would be reported as a leak every
    // time.
    if (s.empty()) continue;
    size_t at = text.find(s);
    // Only a prefix of the secret is shown, enough to tell which one.
    EXPECT_EQ(at, std::string::npos)
        << "a secret (" << s.substr(0, 6) << "...) is in " << where << " at byte " << at;
  }
}

// Gathers what must not show up in output: strings added by the test and, once a fleet runs, each
// cluster's token, key and kubeconfigs, the latter also in the Base64 form in which Kubernetes
// Secrets carry them. Without a fleet only the added strings are returned.
std::vector<std::string> Harness::Secrets() const {
  std::vector<std::string> out = extra_secrets_;
  if (!fleet_) return out;
  out.push_back("PRIVATE KEY");
  for (const auto& c : fleet_->Spec().clusters) {
    if (auto token = fleet_->Token(c.id)) out.push_back(*token);
    if (auto cert = fleet_->ClientCertificate(c.id)) {
      // Each full line of the key's PEM body; any of them in a log is a leak.
      std::string_view pem = cert->key_pem;
      for (size_t pos = 0; pos < pem.size();) {
        size_t end = pem.find('\n', pos);
        if (end == std::string_view::npos) end = pem.size();
        std::string_view line = pem.substr(pos, end - pos);
        // The BEGIN and END lines are the same for any key, and a short last line could match by
        // chance, so only lines of 40 characters or more count.
        if (line.size() >= 40 && !line.starts_with("-----")) out.emplace_back(line);
        pos = end + 1;
      }
      out.push_back(Base64(cert->key_pem));
    }
    for (auto credential : {fleetsim::Credential::kClientCert, fleetsim::Credential::kToken}) {
      if (auto kubeconfig = fleet_->Kubeconfig(c.id, credential))
        out.push_back(Base64(*kubeconfig));
    }
  }
  return out;
}

void Harness::AddSecret(std::string secret) {
  extra_secrets_.push_back(std::move(secret));
}

// Reads the invocations logged for one cluster, one JSON object per line, in file order. A missing
// log means that no call was recorded and gives an empty list; a line that does not parse throws.
std::vector<ToolCall> Harness::ToolCalls(const std::string& cluster_id) const {
  std::vector<ToolCall> out;
  const fs::path log = state_ / "fake-tessor" / cluster_id / "argv.log";
  if (!fs::exists(log)) return out;
  const std::string text = testsupport::ReadFile(log.string());
  simdjson::dom::parser parser;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    simdjson::dom::element line;
    if (parser.parse(text.substr(pos, end - pos)).get(line))
      throw std::runtime_error("argv.log: a line is no JSON");
    pos = end + 1;
    ToolCall call;
    for (auto a : line["argv"].get_array())
      call.argv.emplace_back(std::string_view(a.get_string()));
    // Pairs each key with the member it fills. A value that is absent or not a string leaves the
    // member as it was.
    for (auto [key, field] : {std::pair{"kubeconfigMode", &call.kubeconfig_mode},
                              std::pair{"configMode", &call.config_mode}}) {
      auto v = line[key];
      if (v.is_string()) *field = std::string(std::string_view(v.get_string()));
    }
    for (auto e : line["env"].get_array()) call.env.emplace_back(std::string_view(e.get_string()));
    out.push_back(std::move(call));
  }
  return out;
}

// Finds processes started with this harness's state directory in their environment, whatever their
// parent or process group is now. The test process does not match itself, as Collect sets the
// variable only for the child.
std::vector<int> Harness::StrayProcesses() const {
  const std::string mark = "FLEETSIM_STATE=" + state_.string();
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // The entries in this file are separated by NUL bytes, hence the delimiter below. A process
    // whose file cannot be opened yields no entries and is passed over.
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::string entry;
    while (std::getline(in, entry, '\0')) {
      if (entry == mark) {
        out.push_back(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

int Harness::ToolCount(const std::string& cluster_id, const std::string& subcommand) const {
  const fs::path path = state_ / "fake-tessor" / cluster_id / ("count-" + subcommand);
  // No counter file means that the subcommand was never counted for this cluster.
  if (!fs::exists(path)) return 0;
  return std::atoi(testsupport::ReadFile(path.string()).c_str());
}

// Lists only the top level of the two directories, so a directory left behind counts as one path,
// whatever it holds.
std::vector<std::string> Harness::Leftovers() const {
  std::vector<std::string> out;
  for (const auto& dir : {tmp_, work_})
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

// Needs a cluster "mgmt" in the fleet. server_url is pasted into the JSON as it is, so it must not
// contain characters that need escaping.
void AddCorvaneAccess(fleetsim::Fleet& fleet, const std::string& server_url) {
  EXPECT_TRUE(fleet.AddObject(
      "mgmt",
      R"({"apiVersion":"infrastructure.cluster.x-k8s.io/v1beta1","kind":"WelkraMachine","metadata":{"name":"m1","namespace":"ostrel-system"},"spec":{"server":")" +
          server_url + R"("}})"));
  // username: svc-ostrel / password: pa55-Corvane-secret
  EXPECT_TRUE(fleet.AddObject(
      "mgmt",
      R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"capw-manager-bootstrap-credentials","namespace":"capw-system"},"data":{"credentials.yaml":"dXNlcm5hbWU6IHN2Yy1vc3RyZWwKcGFzc3dvcmQ6IHBhNTUtQ29ydmFuZS1zZWNyZXQK"}})"));
}

// A multiset, because ostrel_clusterroles arrives twice in a full delivery: 13 uploads for 12
// different tables. Comparing with it catches missing uploads as well as repeated ones.
const std::multiset<std::string> kAllTessorTables = {
    "ostrel_namespaces",   "ostrel_nodes",    "ostrel_crds",        "ostrel_clusterroles",
    "ostrel_clusterroles", "ostrel_csi",      "ostrel_deployments", "ostrel_replicasets",
    "ostrel_pods",         "ostrel_services", "ostrel_configmaps",  "ostrel_roles",
    "ostrel_rolebindings"};
const std::multiset<std::string> kClusterScopedTables = {
    "ostrel_namespaces",   "ostrel_nodes",        "ostrel_crds",
    "ostrel_clusterroles", "ostrel_clusterroles", "ostrel_csi"};

// Groups the posts from index from onwards by cluster, so one sink can serve several runs. Each
// post adds one table, taken from its first record, and a table sent twice therefore appears
// twice.
std::map<std::string, std::multiset<std::string>> Delivered(const std::vector<Post>& posts,
                                                            size_t from) {
  std::map<std::string, std::multiset<std::string>> out;
  simdjson::dom::parser parser;
  for (size_t i = from; i < posts.size(); ++i) {
    simdjson::dom::element doc;
    if (parser.parse(posts[i].body).get(doc)) {
      ADD_FAILURE() << "a body that is no JSON reached the datastore";
      continue;
    }
    simdjson::dom::array records;
    // Bodies that are no array, have no records or lack either name are passed over without a
    // failure, as are tables outside kAllTessorTables. Only a body that is not JSON fails the
    // test.
    if (doc.get_array().get(records) || records.size() == 0) continue;
    auto first = records.at(0);
    std::string_view cluster, table;
    if (first["clusterName"].get(cluster) || first["@table"].get(table)) continue;
    if (kAllTessorTables.count(std::string(table)) == 0) continue;
    out[std::string(cluster)].insert(std::string(table));
  }
  return out;
}

}  // namespace e2e
