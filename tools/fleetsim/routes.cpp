/*
 * Takes a request from the listener to whatever answers it. Dispatch first works out whether the
 * path belongs to an added route or to a cluster. For a cluster it authenticates, records,
 * consults the faults and then asks the store. Each request is recorded before its answer is made,
 * refused ones included.
 */
#include "fleetsim/routes.h"

#include <optional>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "fleetsim/response.h"

namespace fleetsim::internal {
namespace {

// A verified certificate whose common name is the cluster's user wins before the Authorization
// header is looked at. Otherwise a header decides alone. kNone means nothing was offered,
// kRejected that something was offered and not accepted.
Auth Authenticate(const httplib::Request& req, const Clusters::Cluster& c) {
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
    // The lengths are compared first because CRYPTO_memcmp needs equal ones; its running time does
    // not depend on where the tokens differ.
    if (token.starts_with(kBearer) && token.size() - kBearer.size() == c.token.size() &&
        CRYPTO_memcmp(token.data() + kBearer.size(), c.token.data(), c.token.size()) == 0)
      return Auth::kToken;
    return Auth::kRejected;
  }
  return presented ? Auth::kRejected : Auth::kNone;
}

}  // namespace

void Router::Add(std::string method, std::string path_prefix, Fleet::Handler handler) {
  std::unique_lock lock(routes_mu_);
  routes_.push_back({std::move(method), std::move(path_prefix), std::move(handler)});
}

void Router::Record(std::string_view id, const httplib::Request& req, std::string_view path,
                    Auth auth) {
  // The query is logged without its question mark: "/api/v1/pods?limit=5" gives "limit=5".
  auto q = req.target.find('?');
  log_.Add({std::string(id), req.method, std::string(path),
            q == std::string::npos ? std::string() : req.target.substr(q + 1), auth});
}

void Router::Dispatch(const httplib::Request& req, httplib::Response& res) {
  constexpr std::string_view kPrefix = "/clusters/";
  std::string_view path = req.path;
  std::string_view id = clusters_.Spec().management;
  std::string_view rest = path;
  if (path.starts_with(kPrefix)) {
    std::string_view tail = path.substr(kPrefix.size());
    size_t slash = tail.find('/');
    // "/clusters/a/api/v1/pods" gives id "a" and rest "/api/v1/pods"; a bare "/clusters/a" gives
    // rest "/".
    id = tail.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view("/") : tail.substr(slash);
  } else {
    std::shared_lock lock(routes_mu_);
    for (const auto& r : routes_) {
      // Routes are tried in the order they were added and the first match wins; an empty method
      // matches all methods.
      if ((r.method.empty() || r.method == req.method) && path.starts_with(r.prefix)) {
        // The handler is copied and the lock released before the call, so a slow handler does not
        // hold up Add, and one that calls Add itself does not deadlock.
        Fleet::Handler h = r.handler;
        lock.unlock();
        Record("", req, path, Auth::kNone);
        h(req, res);
        return;
      }
    }
  }
  // Paths outside /clusters/ belong to the management cluster, so that
  // clients that build absolute paths (kubectl get --raw) reach it too.
  auto found = clusters_.Find(id);
  if (!found) {
    Record(id, req, rest, Auth::kNone);
    SetReply(req, res,
             StatusReply(404, "NotFound", "the server could not find the requested resource",
                         std::string_view{}));
    return;
  }
  Clusters::Cluster& c = **found;
  Auth auth = Authenticate(req, c);
  Record(id, req, rest, auth);
  // Refused before faults_.Take, so a request with bad credentials does not use up a fault meant
  // for an accepted one.
  if (auth == Auth::kNone || auth == Auth::kRejected) {
    SetReply(req, res,
             StatusReply(401, "Unauthorized", "Unauthorized", std::nullopt, {}, {}, false));
    return;
  }

  std::optional<Fault> fault = faults_.Take(id, req.method, rest);
  // When AnswerInstead returns true the response is already written and the store is not asked.
  // Otherwise the fault is kept for SendCut, which needs the store's reply.
  if (fault && faults_.AnswerInstead(*fault, req, res)) return;

  std::string content_type = req.get_header_value("Content-Type");
  ApiRequest api{req.method,
                 rest,
                 req.get_param_value("labelSelector"),
                 req.get_param_value("fieldSelector"),
                 req.get_param_value("watch") == "true" || req.get_param_value("watch") == "1",
                 req.body,
                 content_type,
                 c.user};
  Reply reply = c.store->Handle(api);
  if (fault && SendCut(*fault, reply, res)) return;
  SetReply(req, res, std::move(reply));
}

}  // namespace fleetsim::internal
