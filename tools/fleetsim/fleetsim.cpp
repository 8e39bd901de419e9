#include "fleetsim/fleetsim.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "fleetsim/clusters.h"
#include "fleetsim/faults.h"
#include "fleetsim/fleet_file.h"
#include "fleetsim/pki.h"
#include "fleetsim/request_log.h"
#include "fleetsim/response.h"
#include "fleetsim/store.h"

namespace fleetsim {
namespace {

// A pool that grows while every worker is busy: each keep-alive connection
// holds a worker, and a hung request must not starve the others.
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max_threads) : max_threads_(max_threads) {}
  ~GrowingPool() override = default;

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { Work(); });
    } else {
      cv_.notify_one();
    }
  }

  void shutdown() override {
    {
      std::unique_lock lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace
namespace internal {

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace internal
namespace {

// Written beside and renamed into place, so a reader never sees half a file.
platform::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content,
                                 mode_t mode) {
  std::string tmp = path.string() + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return platform::Failf("cannot create {}: {}", tmp, std::strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return platform::Failf("cannot write {}: {}", tmp, std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return platform::Failf("cannot write {}: {}", path.string(), std::strerror(err));
  }
  return {};
}

}  // namespace

const ClusterSpec* FleetSpec::Find(std::string_view id) const {
  for (const auto& c : clusters)
    if (c.id == id) return &c;
  return nullptr;
}

struct Fleet::Impl {
  struct Route {
    std::string method;
    std::string prefix;
    Handler handler;
  };

  Options options;
  std::string fleet_text;
  std::filesystem::path state_dir;
  std::string state_dir_text;
  std::optional<CertificateAuthority> ca;
  std::optional<CertificateAuthority> foreign_ca;
  CertKey server_cert;
  std::unique_ptr<internal::Clusters> clusters;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread listener;
  int port = 0;

  internal::Faults faults;
  internal::RequestLog requests;
  std::shared_mutex routes_mu;
  std::vector<Route> routes;

  // Delayed and hung requests are let go first: the listener joins the
  // threads that serve them.
  ~Impl() {
    faults.Release();
    if (server) server->stop();
    if (listener.joinable()) listener.join();
  }

  std::string BaseURL() const { return fmt::format("https://127.0.0.1:{}", port); }
  platform::Status AddFault(Fault f) {
    if (!f.cluster.empty())
      if (auto c = clusters->Find(f.cluster); !c) return std::unexpected(c.error());
    return faults.Add(std::move(f));
  }

  void Record(std::string_view id, const httplib::Request& req, std::string_view path, Auth auth) {
    auto q = req.target.find('?');
    requests.Add({std::string(id), req.method, std::string(path),
                  q == std::string::npos ? std::string() : req.target.substr(q + 1), auth});
  }

  Auth Authenticate(const httplib::Request& req, const internal::Clusters::Cluster& c) const {
    bool presented = false;
    if (req.ssl) {
      if (X509* peer = SSL_get0_peer_certificate(req.ssl)) {
        presented = true;
        char cn[256] = "";
        if (SSL_get_verify_result(req.ssl) == X509_V_OK &&
            X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn) >
                0 &&
            c.user == cn)
          return Auth::kClientCert;
      }
    }
    std::string header = req.get_header_value("Authorization");
    if (!header.empty()) {
      constexpr std::string_view kBearer = "Bearer ";
      std::string_view token(header);
      if (token.starts_with(kBearer) && token.size() - kBearer.size() == c.token.size() &&
          CRYPTO_memcmp(token.data() + kBearer.size(), c.token.data(), c.token.size()) == 0)
        return Auth::kToken;
      return Auth::kRejected;
    }
    return presented ? Auth::kRejected : Auth::kNone;
  }

  void Dispatch(const httplib::Request& req, httplib::Response& res) {
    constexpr std::string_view kPrefix = "/clusters/";
    std::string_view path = req.path;
    std::string_view id = clusters->Spec().management;
    std::string_view rest = path;
    if (path.starts_with(kPrefix)) {
      std::string_view tail = path.substr(kPrefix.size());
      size_t slash = tail.find('/');
      id = tail.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view("/") : tail.substr(slash);
    } else {
      std::shared_lock lock(routes_mu);
      for (const auto& r : routes) {
        if ((r.method.empty() || r.method == req.method) && path.starts_with(r.prefix)) {
          Handler h = r.handler;
          lock.unlock();
          Record("", req, path, Auth::kNone);
          h(req, res);
          return;
        }
      }
    }
    // Paths outside /clusters/ belong to the management cluster, so that
    // clients that build absolute paths (kubectl get --raw) reach it too.
    auto found = clusters->Find(id);
    if (!found) {
      Record(id, req, rest, Auth::kNone);
      internal::SetReply(
          req, res,
          internal::StatusReply(404, "NotFound", "the server could not find the requested resource",
                                std::string_view{}));
      return;
    }
    internal::Clusters::Cluster& c = **found;
    Auth auth = Authenticate(req, c);
    Record(id, req, rest, auth);
    if (auth == Auth::kNone || auth == Auth::kRejected) {
      internal::SetReply(
          req, res,
          internal::StatusReply(401, "Unauthorized", "Unauthorized", std::nullopt, {}, {}, false));
      return;
    }

    std::optional<Fault> fault = faults.Take(id, req.method, rest);
    if (fault && faults.AnswerInstead(*fault, req, res)) return;

    std::string content_type = req.get_header_value("Content-Type");
    internal::ApiRequest api{
        req.method,
        rest,
        req.get_param_value("labelSelector"),
        req.get_param_value("fieldSelector"),
        req.get_param_value("watch") == "true" || req.get_param_value("watch") == "1",
        req.body,
        content_type,
        c.user};
    internal::Reply reply = c.store->Handle(api);
    if (fault && internal::SendCut(*fault, reply, res)) return;
    internal::SetReply(req, res, std::move(reply));
  }

  platform::Status Listen() {
    const CertificateAuthority& server_ca = foreign_ca ? *foreign_ca : *ca;
    auto issued = server_ca.IssueServer("fleetsim", {"127.0.0.1", "localhost"});
    if (!issued) return std::unexpected(issued.error());
    server_cert = std::move(*issued);
    auto cert = internal::ParseCert(server_cert.cert_pem);
    auto key = internal::ParseKey(server_cert.key_pem);
    auto client_ca = internal::ParseCert(ca->CertPEM());
    if (!cert || !key || !client_ca) return platform::Fail("cannot load the server certificate");
    server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
      SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
      if (SSL_CTX_use_certificate(&ctx, cert->get()) != 1 ||
          SSL_CTX_use_PrivateKey(&ctx, key->get()) != 1 || SSL_CTX_check_private_key(&ctx) != 1)
        return false;
      // Asked for, not required: token clients send none.
      if (X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), client_ca->get()) != 1 ||
          SSL_CTX_add_client_CA(&ctx, client_ca->get()) != 1)
        return false;
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
      // Resumed sessions of clients that verify peers need a context.
      static constexpr unsigned char kSessionContext[] = "fleetsim";
      if (SSL_CTX_set_session_id_context(&ctx, kSessionContext, sizeof kSessionContext - 1) != 1)
        return false;
      return true;
    });
    if (!server->is_valid()) return std::unexpected(internal::SSLError("setting up TLS"));
    server->new_task_queue = [] { return new GrowingPool(4096); };
    server->set_keep_alive_max_count(100000);
    server->set_tcp_nodelay(true);
    // A loaded machine with hundreds of clients finishes handshakes late;
    // the library's 5 s would drop them.
    server->set_read_timeout(60);
    server->set_write_timeout(60);
    server->set_keep_alive_timeout(5);
    // The library keeps this callback; it must not refer to this frame.
    auto listen_fd = std::make_shared<int>(-1);
    server->set_socket_options([listen_fd](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (*listen_fd < 0) *listen_fd = sock;
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Dispatch(req, res);
    };
    server->Get(".*", handler)
        .Post(".*", handler)
        .Put(".*", handler)
        .Patch(".*", handler)
        .Delete(".*", handler);
    server->set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
          internal::SetReply(req, res,
                             internal::StatusReply(500, "InternalError", "fleetsim: internal error",
                                                   std::string_view{}));
        });
    if (options.port > 0) {
      if (!server->bind_to_port("127.0.0.1", options.port))
        return platform::Failf("cannot listen on 127.0.0.1:{}", options.port);
      port = options.port;
    } else {
      port = server->bind_to_any_port("127.0.0.1");
      if (port <= 0) return platform::Fail("cannot listen on 127.0.0.1");
    }
    // Hundreds of clusters connect at once; the library's backlog is tiny.
    if (*listen_fd >= 0) ::listen(*listen_fd, 4096);
    return {};
  }

  void Run() {
    listener = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  platform::Status WriteState() {
    std::error_code ec;
    std::filesystem::create_directories(state_dir, ec);
    if (ec) return platform::Failf("cannot create {}: {}", state_dir.string(), ec.message());
    if (auto st = WriteFileAtomic(state_dir / "ca.crt", ca->CertPEM(), 0644); !st) return st;
    auto kc = clusters->Kubeconfig(clusters->Spec().management, Credential::kClientCert);
    if (!kc) return std::unexpected(kc.error());
    if (auto st = WriteFileAtomic(state_dir / "kubeconfig", *kc, 0600); !st) return st;
    if (auto st = WriteFileAtomic(state_dir / "fleet.yaml", fleet_text, 0600); !st) return st;
    return WriteBlocks();
  }

  // The blocks for other tools, cut out of the fleet file: a tool invoked
  // for one cluster then reads two small files, not a fleet file of some
  // megabytes. Made in a folder beside and renamed into place, so no file
  // of an earlier start stays. Owner-only: a block may hold a password.
  platform::Status WriteBlocks() {
    namespace fs = std::filesystem;
    const fs::path dir = state_dir / "blocks", tmp = state_dir / "blocks.tmp";
    std::error_code ec;
    fs::remove_all(tmp, ec);
    if (::mkdir(tmp.c_str(), 0700) != 0 || ::mkdir((tmp / "clusters").c_str(), 0700) != 0)
      return platform::Failf("cannot create {}: {}", tmp.string(), std::strerror(errno));
    auto fleet = internal::FleetBlocksYAML(clusters->Spec());
    if (!fleet) return std::unexpected(fleet.error());
    if (auto st = WriteFileAtomic(tmp / "fleet.yaml", *fleet, 0600); !st) return st;
    for (const auto& spec : clusters->Spec().clusters) {
      auto blocks = internal::ClusterBlocksYAML(spec);
      if (!blocks) return platform::Failf("cluster {:?}: {}", spec.id, blocks.error().message());
      if (auto st = WriteFileAtomic(tmp / "clusters" / (spec.id + ".yaml"), *blocks, 0600); !st)
        return st;
    }
    fs::remove_all(dir, ec);
    if (::rename(tmp.c_str(), dir.c_str()) != 0)
      return platform::Failf("cannot create {}: {}", dir.string(), std::strerror(errno));
    return {};
  }
};

Fleet::Fleet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Fleet::~Fleet() = default;

platform::Result<std::unique_ptr<Fleet>> Fleet::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  std::string base_dir;
  if (!options.fleet_file.empty()) {
    std::ifstream in(options.fleet_file, std::ios::binary);
    if (!in) return platform::Failf("cannot read the fleet file {}", options.fleet_file);
    std::ostringstream ss;
    ss << in.rdbuf();
    impl->fleet_text = ss.str();
    base_dir = std::filesystem::absolute(options.fleet_file).parent_path().string();
  } else {
    impl->fleet_text = options.fleet_yaml;
    base_dir = std::filesystem::current_path().string();
  }
  if (options.state_dir.empty()) return platform::Fail("a state directory is required");
  auto plan = internal::ParseFleet(impl->fleet_text, base_dir);
  if (!plan) return std::unexpected(plan.error());
  impl->state_dir = std::filesystem::absolute(options.state_dir);
  impl->state_dir_text = impl->state_dir.string();
  impl->options = std::move(options);

  auto ca = CertificateAuthority::Create("fleetsim-ca");
  if (!ca) return std::unexpected(ca.error());
  impl->ca = std::move(*ca);
  if (impl->options.untrusted_server_cert) {
    auto foreign = CertificateAuthority::Create("fleetsim-foreign-ca");
    if (!foreign) return std::unexpected(foreign.error());
    impl->foreign_ca = std::move(*foreign);
  }
  if (auto st = impl->Listen(); !st) return std::unexpected(st.error());
  std::vector<Fault> faults = std::move(plan->faults);
  auto clusters = internal::Clusters::Create(std::move(*plan), *impl->ca, impl->port);
  if (!clusters) return std::unexpected(clusters.error());
  impl->clusters = std::move(*clusters);
  for (auto& f : faults)
    if (auto st = impl->AddFault(std::move(f)); !st) return std::unexpected(st.error());
  if (auto st = impl->WriteState(); !st) return std::unexpected(st.error());
  impl->Run();
  if (auto st = WriteFileAtomic(impl->state_dir / "port", std::to_string(impl->port) + "\n", 0644);
      !st)
    return std::unexpected(st.error());
  return std::unique_ptr<Fleet>(new Fleet(std::move(impl)));
}

int Fleet::Port() const {
  return impl_->port;
}
std::string Fleet::BaseURL() const {
  return impl_->BaseURL();
}
std::string Fleet::ServerURL(std::string_view id) const {
  return fmt::format("{}/clusters/{}", BaseURL(), id);
}
const std::string& Fleet::CACertPEM() const {
  return impl_->ca->CertPEM();
}
std::string Fleet::CACertPath() const {
  return (impl_->state_dir / "ca.crt").string();
}
std::string Fleet::ManagementKubeconfigPath() const {
  return (impl_->state_dir / "kubeconfig").string();
}
const std::string& Fleet::StateDir() const {
  return impl_->state_dir_text;
}
const FleetSpec& Fleet::Spec() const {
  return impl_->clusters->Spec();
}
const CertificateAuthority& Fleet::CA() const {
  return *impl_->ca;
}

platform::Result<std::string> Fleet::Kubeconfig(std::string_view id, Credential credential) const {
  return impl_->clusters->Kubeconfig(id, credential);
}

platform::Result<std::string> Fleet::Token(std::string_view id) const {
  auto c = impl_->clusters->Find(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->token;
}

platform::Result<CertKey> Fleet::ClientCertificate(std::string_view id) const {
  auto c = impl_->clusters->Find(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->client;
}

std::vector<RequestRecord> Fleet::Requests() const {
  return impl_->requests.All();
}

void Fleet::ClearRequests() {
  impl_->requests.Clear();
}

platform::Status Fleet::SetFault(Fault fault) {
  return impl_->AddFault(std::move(fault));
}

void Fleet::ClearFaults() {
  impl_->faults.Clear();
}

platform::Status Fleet::AddObject(std::string_view id, std::string_view object) {
  auto c = impl_->clusters->Find(id);
  if (!c) return std::unexpected(c.error());
  auto values = internal::ParseObjects(object);
  if (!values) return std::unexpected(values.error());
  for (auto& v : *values)
    if (auto st = (*c)->store->Add(std::move(v)); !st) return st;
  return {};
}

platform::Status Fleet::DeleteObject(std::string_view id, std::string_view api_version,
                                     std::string_view kind, std::string_view ns,
                                     std::string_view name) {
  auto c = impl_->clusters->Find(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->store->Delete(api_version, kind, ns, name);
}

platform::Result<std::string> Fleet::GetObject(std::string_view id, std::string_view api_version,
                                               std::string_view kind, std::string_view ns,
                                               std::string_view name) const {
  auto c = impl_->clusters->Find(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->store->Get(api_version, kind, ns, name);
}

void Fleet::Handle(std::string method, std::string path_prefix, Handler handler) {
  std::unique_lock lock(impl_->routes_mu);
  impl_->routes.push_back({std::move(method), std::move(path_prefix), std::move(handler)});
}

}  // namespace fleetsim
