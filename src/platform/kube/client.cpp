// The REST client: libcurl handles pooled for reuse of their connections,
// a token-bucket rate limit, credentials from memory.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <simdjson.h>

#include "platform/kube/internal.h"
#include "platform/kube/kube.h"
#include "platform/kube/tls.h"
#include "platform/log/log.h"

namespace platform::kube {

namespace plog = platform::log;

namespace internal {

RateLimiter::RateLimiter(double qps, int burst, Clock::time_point now)
    : qps_(qps), burst_(std::max(1, burst)), tokens_(burst_), last_(now) {}

RateLimiter::Clock::duration RateLimiter::Reserve(Clock::time_point now) {
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
    last_ = now;
  }
  tokens_ -= 1;
  if (tokens_ >= 0) return Clock::duration::zero();
  // Tokens owed are paid back at qps; the caller waits until its one is.
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(-tokens_ / qps_));
}

namespace {

struct CodeInfo {
  std::string_view reason;
  std::string_view message;  // empty: the server's own text
};

CodeInfo ForCode(long code) {
  switch (code) {
    case 400:
      return {"BadRequest", "the server rejected our request for an unknown reason"};
    case 401:
      return {"Unauthorized", "the server has asked for the client to provide credentials"};
    case 403:
      return {"Forbidden", ""};
    case 404:
      return {"NotFound", "the server could not find the requested resource"};
    case 405:
      return {"MethodNotAllowed",
              "the server does not allow this method on the requested resource"};
    case 406:
      return {"NotAcceptable",
              "the server was unable to respond with a content type that the client supports"};
    case 409:
      return {"Conflict", "the server reported a conflict"};
    case 410:
      return {"Gone", "the server has asked for the client to resend the request"};
    case 415:
      return {"UnsupportedMediaType",
              "the server was unable to respond with a content type that the client supports"};
    case 422:
      return {"Invalid", "the server rejected our request due to an error in our request"};
    case 429:
      return {"TooManyRequests",
              "the server has received too many requests and has asked us to try again later"};
    case 500:
      return {"InternalError", ""};
    case 503:
      return {"ServiceUnavailable", "the server is currently unable to handle the request"};
    case 504:
      return {"Timeout",
              "the server was unable to return a response in the time allotted, but may still be "
              "processing the request"};
    default:
      return {"", ""};
  }
}

}  // namespace

Error ErrorFromResponse(long http_status, std::string_view body, std::string_view verb,
                        std::string_view resource, std::string_view name) {
  const CodeInfo info = ForCode(http_status);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::string_view kind, message, reason;
  if (parser.parse(body.data(), body.size()).get(root) == simdjson::SUCCESS &&
      root["kind"].get(kind) == simdjson::SUCCESS && kind == "Status") {
    if (root["message"].get(message) != simdjson::SUCCESS) message = {};
    if (root["reason"].get(reason) != simdjson::SUCCESS) reason = {};
    if (!message.empty()) {
      // The server's own words: logged as they are, they could forge entries.
      return Error(plog::EscapeControl(message),
                   std::string(reason.empty() ? info.reason : reason));
    }
  }
  // No Status to go by: say what the code means, with the start of the body
  // where that is the only explanation.
  std::string text(body.substr(0, 256));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::string msg;
  if (!info.message.empty()) {
    msg = info.message;
  } else if (info.reason == "Forbidden") {
    msg = text.empty() ? "the server does not allow access to the requested resource"
                       : fmt::format("forbidden: {}", plog::EscapeControl(text));
  } else {
    msg = fmt::format("an error on the server ({:?}) has prevented the request from succeeding",
                      text);
  }
  std::string what(verb);
  if (!resource.empty()) what += fmt::format(" {}", resource);
  if (!name.empty()) what += fmt::format(" {}", name);
  return Error(fmt::format("{} ({}; HTTP {})", msg, what, http_status), std::string(info.reason));
}

}  // namespace internal

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

CURLcode InstallTls(CURL*, void* ssl_ctx, void* material) {
  return static_cast<const internal::TlsMaterial*>(material)->Install(ssl_ctx) == 0
             ? CURLE_OK
             : CURLE_SSL_CERTPROBLEM;
}

// A response body as it arrives (decoded), up to a cap.
struct Body {
  std::string text;
  std::size_t max = 0;
  bool too_large = false;
};

size_t Append(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  if (size * n > body->max - body->text.size()) {
    body->too_large = true;
    return 0;  // ends the transfer
  }
  body->text.append(data, size * n);
  return size * n;
}

std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string ResourcePath(const GroupVersionResource& gvr, std::string_view ns,
                         std::string_view name) {
  std::string path = gvr.Group.empty()
                         ? fmt::format("/api/{}", Escape(gvr.Version))
                         : fmt::format("/apis/{}/{}", Escape(gvr.Group), Escape(gvr.Version));
  if (!ns.empty()) path += "/namespaces/" + Escape(ns);
  path += "/" + Escape(gvr.Resource);
  if (!name.empty()) path += "/" + Escape(name);
  return path;
}

// A server URL never shows a password in an error.
std::string WithoutUserInfo(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const auto authority = scheme_end + 3;
  const auto at = url.find('@', authority);
  if (at == std::string::npos || at > url.find('/', authority)) return url;
  return url.substr(0, authority) + url.substr(at + 1);
}

struct Response {
  long status = 0;
  std::string body;
};

}  // namespace

struct Client::Impl {
  Config config;
  std::string base;               // Host without trailing slash
  std::string host_header;        // "Host: host:port" then
  std::string connect_to;         // "name:port:host:port" when tls-server-name is set
  std::string url_host_override;  // base with the host replaced by tls-server-name
  std::size_t max_body = 0;       // of a decoded response

  std::mutex pool_mu;
  std::vector<CurlPtr> idle;

  std::mutex limiter_mu;
  internal::RateLimiter limiter;

  std::mutex cred_mu;
  std::optional<internal::Credential> cred;

  std::mutex tls_mu;
  std::shared_ptr<const internal::TlsMaterial> tls;
  std::string tls_cert, tls_key;  // what tls was made from

  explicit Impl(Config c)
      : config(std::move(c)),
        limiter(config.QPS > 0 ? config.QPS : 20.0, config.Burst > 0 ? config.Burst : 30,
                std::chrono::steady_clock::now()) {}

  CurlPtr Acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        CurlPtr h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    return CurlPtr(curl_easy_init());
  }
  void Release(CurlPtr h) {
    std::lock_guard lock(pool_mu);
    idle.push_back(std::move(h));
  }

  void Throttle() {
    std::chrono::steady_clock::duration wait;
    {
      std::lock_guard lock(limiter_mu);
      wait = limiter.Reserve(std::chrono::steady_clock::now());
    }
    if (wait > wait.zero()) std::this_thread::sleep_for(wait);
  }

  // The exec plugin's credential, run again once it has expired or was
  // rejected (stale).
  Result<internal::Credential> Credential(const std::string* stale_token) {
    std::lock_guard lock(cred_mu);
    if (cred && stale_token && cred->Token == *stale_token) cred.reset();
    if (cred && cred->Expiry && std::chrono::system_clock::now() >= *cred->Expiry) cred.reset();
    if (!cred) {
      auto fresh = internal::RunExecPlugin(*config.Exec, config);
      if (!fresh) return std::unexpected(fresh.error());
      cred = std::move(*fresh);
    }
    return *cred;
  }

  // The decoded CA, certificate and key. A plugin may hand out another
  // certificate: connections made with the old one are dropped then.
  Result<std::shared_ptr<const internal::TlsMaterial>> Tls(const std::string& cert,
                                                           const std::string& key) {
    std::lock_guard lock(tls_mu);
    if (tls && cert == tls_cert && key == tls_key) return tls;
    auto loaded = internal::TlsMaterial::Load(config.Insecure ? std::string_view{} : config.CAData,
                                              cert, key);
    if (!loaded) return std::unexpected(loaded.error());
    if (tls) {
      std::lock_guard pool_lock(pool_mu);
      idle.clear();
    }
    tls = std::move(*loaded);
    tls_cert = cert;
    tls_key = key;
    return tls;
  }

  Result<Response> Send(const std::string& path_and_query, const std::string* stale_token,
                        std::string* used_token);
  Result<Response> Do(const std::string& path_and_query);
};

Result<Response> Client::Impl::Send(const std::string& path_and_query,
                                    const std::string* stale_token, std::string* used_token) {
  std::string token;
  std::string cert = config.CertData, key = config.KeyData;
  if (config.Exec) {
    auto c = Credential(stale_token);
    if (!c) return std::unexpected(c.error());
    token = c->Token;
    if (!c->CertData.empty()) {
      cert = c->CertData;
      key = c->KeyData;
    }
  } else if (!config.BearerTokenFile.empty()) {
    // Re-read each time: service account tokens are rotated under us.
    std::ifstream in(config.BearerTokenFile, std::ios::binary);
    std::string t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return Failf("unable to read token file \"{}\"", config.BearerTokenFile);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    token = t.empty() ? config.BearerToken : t;
  } else {
    token = config.BearerToken;
  }
  if (used_token) *used_token = token;

  std::shared_ptr<const internal::TlsMaterial> material;
  if ((!config.CAData.empty() && !config.Insecure) || !cert.empty() || !key.empty()) {
    auto loaded = Tls(cert, key);
    if (!loaded) {
      return Failf("Get \"{}\": {}", WithoutUserInfo(base) + path_and_query,
                   loaded.error().message());
    }
    material = std::move(*loaded);
  }

  Throttle();
  CurlPtr h = Acquire();
  if (!h) return Fail("unable to create an HTTP handle");
  CURL* c = h.get();
  curl_easy_reset(c);  // keeps the handle's connections

  const std::string url = (url_host_override.empty() ? base : url_host_override) + path_and_query;
  SlistPtr headers;
  auto add = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  add("Accept: application/json");
  if (!token.empty()) add("Authorization: Bearer " + token);
  // The Host header names the real server; only TLS uses tls-server-name.
  if (!host_header.empty()) add(host_header);
  curl_slist* connect = nullptr;
  if (!connect_to.empty()) connect = curl_slist_append(nullptr, connect_to.c_str());
  SlistPtr connect_guard(connect);

  Body body;
  body.max = max_body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "ostrel-telemetry/" OSTREL_VERSION);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (connect) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect);
  if (!config.ProxyURL.empty()) curl_easy_setopt(c, CURLOPT_PROXY, config.ProxyURL.c_str());
  if (config.Insecure) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (material) {
    // The cluster's CA alone is trusted, as for any Kubernetes client.
    if (material->has_roots()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &InstallTls);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, material.get());
  }
  if (token.empty() && (!config.Username.empty() || !config.Password.empty())) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, config.Username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, config.Password.c_str());
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  Response resp;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  // Blob copies and header lists must not outlive this call in the handle.
  curl_easy_reset(c);
  Release(std::move(h));
  if (body.too_large) {
    return Failf("Get \"{}\": the response body is larger than {} bytes (the limit of {})",
                 WithoutUserInfo(base) + path_and_query, max_body, kMaxResponseVariable);
  }
  if (rc != CURLE_OK) {
    return Failf("Get \"{}\": {}", WithoutUserInfo(base) + path_and_query,
                 errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  resp.body = std::move(body.text);
  return resp;
}

Result<Response> Client::Impl::Do(const std::string& path_and_query) {
  std::string used;
  auto resp = Send(path_and_query, nullptr, config.Exec ? &used : nullptr);
  // A rejected plugin credential is fetched anew once, as kubectl does.
  if (resp && resp->status == 401 && config.Exec) return Send(path_and_query, &used, nullptr);
  return resp;
}

std::size_t MaxResponseBytesFromEnvironment() {
  const char* v = std::getenv(kMaxResponseVariable);
  if (v == nullptr) return kDefaultMaxResponseBytes;
  std::size_t mib = 0;
  const std::string_view text(v);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mib);
  // Beyond 1 TiB is as good as no cap, and would overflow.
  if (ec != std::errc() || end != text.data() + text.size() || mib == 0 || mib > (1u << 20)) {
    return kDefaultMaxResponseBytes;
  }
  return mib << 20;
}

Result<Client> Client::New(const Config& config) {
  GlobalInit();
  if (config.Host.empty()) return Fail("invalid configuration: no server is set");
  auto impl = std::make_shared<Impl>(config);
  impl->max_body =
      config.MaxResponseBytes > 0 ? config.MaxResponseBytes : MaxResponseBytesFromEnvironment();
  impl->base = config.Host;
  while (!impl->base.empty() && impl->base.back() == '/') impl->base.pop_back();
  CURLU* u = curl_url();
  if (!u) return Fail("unable to parse the server URL");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, &curl_url_cleanup);
  if (curl_url_set(u, CURLUPART_URL, impl->base.c_str(), 0) != CURLUE_OK) {
    return Failf("invalid server URL \"{}\"", config.Host);
  }
  char* scheme = nullptr;
  curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  std::string scheme_text = scheme ? scheme : "";
  curl_free(scheme);
  if (scheme_text != "https" && scheme_text != "http") {
    return Failf("invalid server URL \"{}\": the scheme must be https or http", config.Host);
  }
  if (!config.TLSServerName.empty()) {
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    impl->connect_to = fmt::format("{}:{}:{}:{}", config.TLSServerName, port ? port : "",
                                   host ? host : "", port ? port : "");
    impl->host_header = fmt::format("Host: {}:{}", host ? host : "", port ? port : "");
    curl_free(host);
    curl_free(port);
    curl_url_set(u, CURLUPART_HOST, config.TLSServerName.c_str(), 0);
    char* rewritten = nullptr;
    curl_url_get(u, CURLUPART_URL, &rewritten, 0);
    impl->url_host_override = rewritten ? rewritten : "";
    curl_free(rewritten);
    while (!impl->url_host_override.empty() && impl->url_host_override.back() == '/') {
      impl->url_host_override.pop_back();
    }
  }
  Client client;
  client.impl_ = std::move(impl);
  return client;
}

namespace {

Result<Response> Check(Result<Response> resp, std::string_view resource, std::string_view name) {
  if (!resp) return resp;
  if (resp->status < 200 || resp->status > 299) {
    return std::unexpected(
        internal::ErrorFromResponse(resp->status, resp->body, "get", resource, name));
  }
  return resp;
}

}  // namespace

Result<List> Client::ListObjects(const GroupVersionResource& gvr, std::string_view ns) const {
  if (!impl_) return Fail("the Kubernetes client is not set up");
  auto resp = Check(impl_->Do(ResourcePath(gvr, ns, "")), gvr.Resource, "");
  if (!resp) return std::unexpected(resp.error());
  return internal::ParseList(resp->body);
}

Result<Object> Client::Get(const GroupVersionResource& gvr, std::string_view ns,
                           std::string_view name) const {
  if (name.empty()) return Fail("resource name may not be empty");
  if (!impl_) return Fail("the Kubernetes client is not set up");
  auto resp = Check(impl_->Do(ResourcePath(gvr, ns, name)), gvr.Resource, name);
  if (!resp) return std::unexpected(resp.error());
  return internal::ParseObject(resp->body);
}

Result<Secret> Client::GetSecret(std::string_view ns, std::string_view name) const {
  auto object = Get({"", "v1", "secrets"}, ns, name);
  if (!object) return std::unexpected(object.error());
  Scheme builtins;
  (void)builtins.AddKnownType(Secret::Kind());
  return Convert<Secret>(builtins, *object);
}

Result<std::vector<Pod>> Client::ListPods(std::string_view ns,
                                          std::string_view label_selector) const {
  if (!impl_) return Fail("the Kubernetes client is not set up");
  std::string path = ResourcePath({"", "v1", "pods"}, ns, "");
  if (!label_selector.empty()) path += "?labelSelector=" + Escape(label_selector);
  auto resp = Check(impl_->Do(path), "pods", "");
  if (!resp) return std::unexpected(resp.error());
  auto list = internal::ParseList(resp->body);
  if (!list) return std::unexpected(list.error());
  Scheme builtins;
  (void)builtins.AddKnownType({"", "v1", "PodList"});
  return ConvertList<Pod>(builtins, *list);
}

Result<std::string> Client::GetRaw(std::string_view path) const {
  if (!impl_) return Fail("the Kubernetes client is not set up");
  auto resp = Check(impl_->Do(std::string(path)), "", "");
  if (!resp) return std::unexpected(resp.error());
  return std::move(resp->body);
}

// --- discovery ----------------------------------------------------------------

namespace {

using KindMap = std::map<GroupVersionKind, std::pair<GroupVersionResource, bool>>;

Status AddResources(const Client& client, const std::string& path, const std::string& group,
                    const std::string& version, KindMap& kinds) {
  auto body = client.GetRaw(path);
  if (!body) return std::unexpected(body.error());
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::dom::array resources;
  if (parser.parse(*body).get(root) != simdjson::SUCCESS ||
      root["resources"].get(resources) != simdjson::SUCCESS) {
    return Failf("unable to decode the resource list of {}", path);
  }
  for (auto r : resources) {
    std::string_view name, kind;
    bool namespaced = false;
    if (r["name"].get(name) != simdjson::SUCCESS || r["kind"].get(kind) != simdjson::SUCCESS) {
      continue;
    }
    if (name.find('/') != std::string_view::npos) continue;  // subresource
    if (r["namespaced"].get(namespaced) != simdjson::SUCCESS) namespaced = {};
    kinds.try_emplace({group, version, std::string(kind)},
                      GroupVersionResource{group, version, std::string(name)}, namespaced);
  }
  return {};
}

Result<std::vector<std::string>> Strings(const Client& client, const std::string& path,
                                         std::string_view pointer) {
  auto body = client.GetRaw(path);
  if (!body) return std::unexpected(body.error());
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(*body).get(root) != simdjson::SUCCESS) {
    return Failf("unable to decode the discovery document {}", path);
  }
  std::vector<std::string> out;
  if (pointer == "versions") {
    simdjson::dom::array versions;
    if (root["versions"].get(versions) != simdjson::SUCCESS) {
      return Failf("unable to decode the discovery document {}", path);
    }
    for (auto v : versions) {
      std::string_view s;
      if (v.get(s) == simdjson::SUCCESS) out.emplace_back(s);
    }
  } else {  // group versions of /apis
    simdjson::dom::array groups;
    if (root["groups"].get(groups) != simdjson::SUCCESS) {
      return Failf("unable to decode the discovery document {}", path);
    }
    for (auto g : groups) {
      simdjson::dom::array versions;
      if (g["versions"].get(versions) != simdjson::SUCCESS) continue;
      for (auto v : versions) {
        std::string_view gv;
        if (v["groupVersion"].get(gv) == simdjson::SUCCESS) out.emplace_back(gv);
      }
    }
  }
  return out;
}

}  // namespace

Result<ObjectClient> ObjectClient::New(const Client& client, const Scheme& scheme) {
  auto kinds = std::make_shared<KindMap>();
  auto core = Strings(client, "/api", "versions");
  if (!core) return Failf("unable to discover the server's resources: {}", core.error().message());
  for (const auto& v : *core) {
    if (auto st = AddResources(client, "/api/" + v, "", v, *kinds); !st) {
      return Failf("unable to discover the server's resources: {}", st.error().message());
    }
  }
  auto gvs = Strings(client, "/apis", "groups");
  if (!gvs) return Failf("unable to discover the server's resources: {}", gvs.error().message());
  for (const auto& gv : *gvs) {
    auto slash = gv.find('/');
    if (slash == std::string::npos) continue;
    // One unavailable API group (an aggregated server that is down) must not
    // take the others with it.
    if (auto st =
            AddResources(client, "/apis/" + gv, gv.substr(0, slash), gv.substr(slash + 1), *kinds);
        !st) {
      plog::Debug("skipping API group version {}: {}", gv, st.error().message());
    }
  }
  ObjectClient out;
  out.client_ = client;
  out.scheme_ = &scheme;
  out.kinds_ = std::move(kinds);
  return out;
}

Result<std::pair<GroupVersionResource, bool>> ObjectClient::ResourceFor(
    const GroupVersionKind& gvk) const {
  if (!kinds_) return Fail("the object client is not set up");
  auto it = kinds_->find(gvk);
  if (it == kinds_->end()) {
    return Failf("no matches for kind \"{}\" in version \"{}\"", gvk.Kind, gvk.ApiVersion());
  }
  return it->second;
}

Result<Object> ObjectClient::GetObject(const GroupVersionKind& gvk, std::string_view ns,
                                       std::string_view name) const {
  if (!scheme_ || !scheme_->Recognizes(gvk)) {
    return Failf("no kind \"{}\" is registered for version \"{}\" in scheme", gvk.Kind,
                 gvk.ApiVersion());
  }
  auto resource = ResourceFor(gvk);
  if (!resource) return std::unexpected(resource.error());
  const auto& [gvr, namespaced] = *resource;
  return client_.Get(gvr, namespaced ? ns : std::string_view(), name);
}

}  // namespace platform::kube
