// Exec credential plugins (client.authentication.k8s.io v1 and v1beta1).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "platform/kube/internal.h"

extern char** environ;

namespace platform::kube::internal {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Status MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Failf("pipe: {}", std::strerror(errno));
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return {};
}

std::string ExecInfo(const ExecConfig& exec, const Config& config) {
  std::string spec = "\"interactive\":false";
  if (exec.ProvideClusterInfo) {
    std::string cluster = "\"server\":" + QuoteJson(config.Host);
    if (!config.TLSServerName.empty()) {
      cluster += ",\"tls-server-name\":" + QuoteJson(config.TLSServerName);
    }
    if (config.Insecure) cluster += ",\"insecure-skip-tls-verify\":true";
    if (!config.CAData.empty()) {
      cluster += ",\"certificate-authority-data\":" + QuoteJson(EncodeBase64(config.CAData));
    }
    if (!config.ProxyURL.empty()) cluster += ",\"proxy-url\":" + QuoteJson(config.ProxyURL);
    if (!exec.ClusterConfigJson.empty()) cluster += ",\"config\":" + exec.ClusterConfigJson;
    spec += ",\"cluster\":{" + cluster + "}";
  }
  return fmt::format(R"({{"kind":"ExecCredential","apiVersion":{},"spec":{{{}}}}})",
                     QuoteJson(exec.ApiVersion), spec);
}

// RFC 3339 time, as ExecCredential's expirationTimestamp carries it.
Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text) {
  std::tm tm{};
  int consumed = 0;
  std::string s(text);
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return Failf("invalid expirationTimestamp \"{}\"", text);
  }
  std::string_view rest = std::string_view(s).substr(static_cast<std::size_t>(consumed));
  if (!rest.empty() && rest[0] == '.') {
    auto end = rest.find_first_not_of("0123456789", 1);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  long offset = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int h = 0, m = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &h, &m) != 2) {
      return Failf("invalid expirationTimestamp \"{}\"", text);
    }
    offset = (h * 3600L + m * 60L) * (rest[0] == '-' ? -1 : 1);
  } else {
    return Failf("invalid expirationTimestamp \"{}\"", text);
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const auto seconds = static_cast<long long>(::timegm(&tm)) - offset;
  // Beyond the clock's range (year 2262) is as good as never.
  using Clock = std::chrono::system_clock;
  const auto max_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max().time_since_epoch());
  if (seconds >= max_seconds.count()) return Clock::time_point::max();
  return Clock::time_point(std::chrono::seconds(seconds));
}

Result<Credential> ParseCredential(const ExecConfig& exec, std::string_view out) {
  namespace dom = simdjson::dom;
  dom::parser parser;
  dom::element root;
  if (parser.parse(out.data(), out.size()).get(root) != simdjson::SUCCESS || !root.is_object()) {
    return Fail("decoding stdout: the output is not an ExecCredential JSON object");
  }
  std::string_view api_version, kind;
  if (root["apiVersion"].get(api_version) != simdjson::SUCCESS) api_version = {};
  if (root["kind"].get(kind) != simdjson::SUCCESS) kind = {};
  if (kind != "ExecCredential") return Failf("decoding stdout: unexpected kind \"{}\"", kind);
  if (api_version != exec.ApiVersion) {
    return Failf("exec plugin is configured to use API version {}, plugin returned version {}",
                 exec.ApiVersion, api_version);
  }
  dom::object status;
  if (root["status"].get(status) != simdjson::SUCCESS) {
    return Fail("exec plugin didn't return a status field");
  }
  Credential cred;
  std::string_view v;
  if (status["token"].get(v) == simdjson::SUCCESS) cred.Token = v;
  if (status["clientCertificateData"].get(v) == simdjson::SUCCESS) cred.CertData = v;
  if (status["clientKeyData"].get(v) == simdjson::SUCCESS) cred.KeyData = v;
  if (status["expirationTimestamp"].get(v) == simdjson::SUCCESS) {
    auto t = ParseTime(v);
    if (!t) return std::unexpected(t.error());
    cred.Expiry = *t;
  }
  if (cred.CertData.empty() != cred.KeyData.empty()) {
    return Fail("exec plugin returned only one of clientCertificateData and clientKeyData");
  }
  if (cred.Token.empty() && cred.CertData.empty()) {
    return Fail("exec plugin didn't return a token or cert/key pair");
  }
  return cred;
}

}  // namespace

Result<Credential> RunExecPlugin(const ExecConfig& exec, const Config& config) {
  auto fail = [&](const std::string& why) {
    return Fail(fmt::format("getting credentials: exec plugin \"{}\": {}", exec.Command, why));
  };
  if (exec.InteractiveMode == "Always") {
    return fail(
        "interactive mode \"Always\" is not possible: this program gives no standard input");
  }

  // The plugin's environment: ours, its own entries, and the request info.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    bool overridden = name == "KUBERNETES_EXEC_INFO";
    for (const auto& [k, unused] : exec.Env) overridden = overridden || name == k;
    if (!overridden) env.emplace_back(entry);
  }
  for (const auto& [k, v] : exec.Env) env.push_back(k + "=" + v);
  env.push_back("KUBERNETES_EXEC_INFO=" + ExecInfo(exec, config));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{exec.Command};
  args.insert(args.end(), exec.Args.begin(), exec.Args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Fd out_r, out_w, err_r, err_w;
  if (auto st = MakePipe(out_r, out_w); !st) return fail(st.error().message());
  if (auto st = MakePipe(err_r, err_w); !st) return fail(st.error().message());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // interactiveMode Never / IfAvailable without a terminal: no standard input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  pid_t pid = -1;
  const bool search = exec.Command.find('/') == std::string::npos;
  int rc =
      search
          ? ::posix_spawnp(&pid, exec.Command.c_str(), &actions, nullptr, argv.data(), envp.data())
          : ::posix_spawn(&pid, exec.Command.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  out_w.Reset();
  err_w.Reset();
  if (rc != 0) {
    std::string why = fmt::format("cannot run it: {}", std::strerror(rc));
    if (rc == ENOENT && !exec.InstallHint.empty()) why += "\n\n" + exec.InstallHint;
    return fail(why);
  }

  std::string out, err;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  int open_fds = 2;
  char buf[8192];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    std::string why = WIFEXITED(wstatus) ? fmt::format("exit status {}", WEXITSTATUS(wstatus))
                                         : fmt::format("killed by signal {}", WTERMSIG(wstatus));
    // What the plugin said tells the user what to fix; its tail is enough.
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    if (err.size() > 512) err = "..." + err.substr(err.size() - 512);
    if (!err.empty()) why += ": " + err;
    return fail(why);
  }
  auto cred = ParseCredential(exec, out);
  if (!cred) return fail(cred.error().message());
  return cred;
}

}  // namespace platform::kube::internal
