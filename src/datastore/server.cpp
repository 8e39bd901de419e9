#include "datastore/server.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <httplib.h>

#include "datastore/auth.h"
#include "datastore/records.h"
#include "platform/log/log.h"

namespace datastore {

namespace {

// What the log line of the request being served on this thread says beyond
// the method and status; httplib serves a request on one thread throughout.
struct RequestNote {
  std::chrono::steady_clock::time_point start;
  std::string table = "-";
  std::size_t records = 0;
};
thread_local RequestNote current;

void Refuse(httplib::Response& res, int status, std::string_view reason) {
  res.status = status;
  res.set_content(fmt::format("{}\n", reason), "text/plain; charset=utf-8");
}

}  // namespace

struct Server::Impl {
  ServeOptions options;
  Store& store;
  std::optional<Token> token;
  std::unique_ptr<httplib::Server> http;
  int port = 0;
  std::thread listener;

  Impl(const ServeOptions& o, Store& s) : options(o), store(s) {
    if (!options.token.empty()) token.emplace(options.token);
    options.token.clear();  // only the digest stays
  }

  void Routes() {
    auto& srv = *http;
    const int threads = options.threads;
    srv.new_task_queue = [threads] {
      return new httplib::ThreadPool(static_cast<size_t>(threads));
    };
    srv.set_payload_max_length(options.max_body);
    srv.set_read_timeout(options.io_timeout);
    srv.set_write_timeout(options.io_timeout);
    srv.set_keep_alive_timeout(5);

    srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      current = RequestNote{std::chrono::steady_clock::now()};
      if (req.method == "GET" && req.path == "/healthz")
        return httplib::Server::HandlerResponse::Unhandled;
      if (token && !token->Allows(req.get_header_value("Authorization"))) {
        res.set_header("WWW-Authenticate", "Bearer, Basic realm=\"ostrel-datastore\"");
        Refuse(res, 401, "a valid token is required");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.method != "POST") {
        res.set_header("Allow", "POST");
        Refuse(res, 405, "only POST is accepted");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    srv.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok\n", "text/plain");
    });

    srv.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      auto batch = ParseBatch(req.body);
      if (!batch) return Refuse(res, 400, batch.error().message());
      current.table = batch->table.empty() ? "-" : batch->table;
      current.records = batch->records.size();
      if (auto st = store.Insert(*batch); !st) {
        platform::log::Error("storing a batch of {} records for {}: {}", batch->records.size(),
                             current.table, st.error().message());
        return Refuse(res, 503, "the database could not store the batch");
      }
      res.set_content(fmt::format("{{\"stored\":{}}}\n", batch->records.size()),
                      "application/json");
    });

    // httplib's own refusals (an oversized or unreadable request) get a
    // one-line reason too.
    srv.set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request&, httplib::Response& res) {
          if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
          if (res.status == 413) {
            Refuse(res, 413, fmt::format("the body is larger than {} bytes", options.max_body));
          } else {
            Refuse(res, res.status, fmt::format("the request was refused ({})", res.status));
          }
          return httplib::Server::HandlerResponse::Handled;
        }));

    srv.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - current.start)
                    .count();
      if (current.start == std::chrono::steady_clock::time_point{}) ms = 0;
      platform::log::Info("{} {} records={} status={} duration={}ms", req.method, current.table,
                          current.records, res.status, ms);
      current = RequestNote{};
    });
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Stop();
}

platform::Result<std::unique_ptr<Server>> Server::Listen(const ServeOptions& options,
                                                         Store& store) {
  auto impl = std::make_unique<Impl>(options, store);
  if (!options.tls_cert.empty() || !options.tls_key.empty()) {
    if (options.tls_cert.empty() || options.tls_key.empty())
      return platform::Fail("--tls-cert and --tls-key go together");
    auto tls =
        std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
    if (!tls->is_valid())
      return platform::Failf("cannot use the TLS certificate {} and key {}", options.tls_cert,
                             options.tls_key);
    impl->http = std::move(tls);
  } else {
    impl->http = std::make_unique<httplib::Server>();
  }
  impl->Routes();
  if (options.port == 0) {
    impl->port = impl->http->bind_to_any_port(options.host);
  } else {
    impl->port = impl->http->bind_to_port(options.host, options.port) ? options.port : -1;
  }
  if (impl->port <= 0)
    return platform::Failf("cannot listen on {}:{}: {}", options.host, options.port,
                           std::strerror(errno));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const {
  return impl_->port;
}

void Server::Start() {
  impl_->listener = std::thread([this] { impl_->http->listen_after_bind(); });
  // A stop before httplib marks itself running would be lost.
  while (!impl_->http->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Server::Stop() {
  if (!impl_ || !impl_->listener.joinable()) return;
  // httplib's listen returns once its workers have finished their requests.
  impl_->http->stop();
  impl_->listener.join();
}

}  // namespace datastore
