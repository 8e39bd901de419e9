#include "fleetsim/listener.h"

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include <httplib.h>
#include <openssl/ssl.h>

#include "fleetsim/pki.h"
#include "fleetsim/response.h"

namespace fleetsim::internal {
namespace {

// A pool that grows while every worker is busy: each keep-alive connection
// holds a worker, and a hung request must not starve the others.
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max_threads) : max_threads_(max_threads) {}
  ~GrowingPool() override = default;

  // Compares waiting jobs with idle workers, since a worker that was notified counts as idle until
  // it wakes. With one idle worker, a first job (1 > 1 is false) only notifies it, and a second
  // one arriving before it wakes (2 > 1) starts a thread. At the limit the job stays queued until
  // a worker is done.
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
    // Joined without the lock, which the workers need to finish. No job may be queued from here
    // on.
    for (auto& t : threads_) t.join();
  }

 private:
  // The lock is held except while waiting and while a job runs, so jobs run in parallel.
  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      --idle_;
      // Reached with no jobs only after shutdown, so jobs still queued at that time are run first.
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
  // Workers now waiting in Work(); like jobs_ and stop_, guarded by mu_.
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace

platform::Result<std::unique_ptr<Listener>> Listener::Bind(const CertKey& server_cert,
                                                           const std::string& client_ca_pem,
                                                           int port) {
  auto cert = ParseCert(server_cert.cert_pem);
  auto key = ParseKey(server_cert.key_pem);
  auto client_ca = ParseCert(client_ca_pem);
  if (!cert || !key || !client_ca) return platform::Fail("cannot load the server certificate");
  std::unique_ptr<Listener> listener(new Listener());
  auto& server = listener->server_;
  // The callback runs inside this constructor, so it may refer to locals. OpenSSL takes its own
  // references to the certificate and key, which may thus be freed when Bind returns.
  server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate(&ctx, cert->get()) != 1 ||
        SSL_CTX_use_PrivateKey(&ctx, key->get()) != 1 || SSL_CTX_check_private_key(&ctx) != 1)
      return false;
    // Asked for, not required: token clients send none.
    if (X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), client_ca->get()) != 1 ||
        SSL_CTX_add_client_CA(&ctx, client_ca->get()) != 1)
      return false;
    // A client certificate that is sent but does not verify against the CA ends the handshake.
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
    // Resumed sessions of clients that verify peers need a context.
    static constexpr unsigned char kSessionContext[] = "fleetsim";
    if (SSL_CTX_set_session_id_context(&ctx, kSessionContext, sizeof kSessionContext - 1) != 1)
      return false;
    return true;
  });
  if (!server->is_valid()) return std::unexpected(SSLError("setting up TLS"));
  // The library takes ownership of the pool and deletes it.
  server->new_task_queue = [] { return new GrowingPool(4096); };
  server->set_keep_alive_max_count(100000);
  server->set_tcp_nodelay(true);
  // A loaded machine with hundreds of clients finishes handshakes late;
  // the library's 5 s would drop them.
  server->set_read_timeout(60);
  server->set_write_timeout(60);
  // An idle connection holds a worker, so it is given up after 5 seconds.
  server->set_keep_alive_timeout(5);
  // The library keeps this callback; it must not refer to this frame.
  auto listen_fd = std::make_shared<int>(-1);
  server->set_socket_options([listen_fd](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Keeps the socket for the listen() call below.
    if (*listen_fd < 0) *listen_fd = sock;
  });
  server->set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        SetReply(req, res,
                 StatusReply(500, "InternalError", "fleetsim: internal error", std::string_view{}));
      });
  if (port > 0) {
    if (!server->bind_to_port("127.0.0.1", port))
      return platform::Failf("cannot listen on 127.0.0.1:{}", port);
    listener->port_ = port;
  } else {
    listener->port_ = server->bind_to_any_port("127.0.0.1");
    if (listener->port_ <= 0) return platform::Fail("cannot listen on 127.0.0.1");
  }
  // Hundreds of clusters connect at once; the library's backlog is tiny.
  if (*listen_fd >= 0) ::listen(*listen_fd, 4096);
  return listener;
}

// Call once, after Bind. The pattern matches every path, as the handler does its own routing; the
// library also sends HEAD requests to the Get handler.
void Listener::Run(Fleet::Handler handler) {
  server_->Get(".*", handler)
      .Post(".*", handler)
      .Put(".*", handler)
      .Patch(".*", handler)
      .Delete(".*", handler);
  // Run returns only once the server is running, because stop() has no effect before that and the
  // destructor would then wait for ever in join().
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Listener::~Listener() {
  // After a failed Bind there is no thread to join, hence the second check.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace fleetsim::internal
