#include "harness.h"

#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>

namespace fs = std::filesystem;

namespace e2e {

Sink::Sink() {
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

bool ParseLog(const std::string& err, std::vector<Entry>& out) {
  static const std::regex line(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{4})\t\x1b\[\d+m([A-Z]+)\x1b\[0m\t([^\t]+:\d+)\t(.*)$)");
  size_t pos = 0;
  while (pos < err.size()) {
    size_t end = err.find('\n', pos);
    if (end == std::string::npos) end = err.size();
    std::string text = err.substr(pos, end - pos);
    pos = end + 1;
    std::smatch m;
    if (std::regex_match(text, m, line)) {
      out.push_back({m[2], m[3], m[4], ""});
    } else if (!out.empty() && (out.back().level == "WARN" || out.back().level == "ERROR")) {
      out.back().stack += text + "\n";
    } else {
      return false;
    }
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
  const std::string binary = std::string(OSTREL_BINARY_DIR) + "/ostrel-telemetry";
  const std::string tool = std::string(OSTREL_BINARY_DIR) + "/tools/fake-tessor/fake-tessor";
  std::vector<std::string> argv = {"ostrel-telemetry",
                                   "-tessor-bin-path",
                                   tool,
                                   "-datastore-url",
                                   sink_.URL(),
                                   "-labels",
                                   "entitlement-account-number=EAN-1,env-type=prod"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  std::vector<std::string> env = {"KUBECONFIG=" + fleet_->ManagementKubeconfigPath(),
                                  "FLEETSIM_FLEET=" + (state_ / "fleet.yaml").string(),
                                  "FLEETSIM_STATE=" + state_.string(), "TMPDIR=" + tmp_.string()};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  Run run;
  run.completed = testsupport::Run(binary, argv, env, work_.string());
  if (!ParseLog(run.completed.err, run.log)) {
    throw std::runtime_error("log layout broken:\n" + run.completed.err);
  }
  return run;
}

std::vector<std::string> Harness::Leftovers() const {
  std::vector<std::string> out;
  for (const auto& dir : {tmp_, work_})
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

}  // namespace e2e
