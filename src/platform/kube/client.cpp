// The REST client on the program's one HTTP transport: its pool, rate limit
// and in-memory TLS credentials; tokens and plugin credentials added here.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <simdjson.h>

#include "platform/http/http.h"
#include "platform/kube/internal.h"
#include "platform/kube/kube.h"
#include "platform/log/log.h"
#include "platform/strings/strings.h"

namespace platform::kube {

namespace plog = platform::log;

namespace internal {

namespace {

// What a status code says by itself. ErrorFromResponse falls back on it when the body holds no
// usable Status; the reason also fills in when a Status has a message but no reason of its own.
struct CodeInfo {
  std::string_view reason;
  std::string_view message;  // empty: the server's own text
};

// The views point at string literals, so the result stays valid for as long as the caller likes. A
// code not listed, such as 502, gives two empty strings: the error then has no reason and its text
// is built from the body.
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

// Prefers the message of a Status body, else composes one from the code and the request. A 404
// with an HTML body for "get", "pods", "web" becomes "the server could not find the requested
// resource (get pods web; HTTP 404)" with the reason NotFound.
Error ErrorFromResponse(long http_status, std::string_view body, std::string_view verb,
                        std::string_view resource, std::string_view name) {
  const CodeInfo info = ForCode(http_status);
  // Declared before the views and kept to the end of the function: message and reason point into
  // memory the parser owns.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::string_view kind, message, reason;
  if (parser.parse(body.data(), body.size()).get(root) == simdjson::SUCCESS &&
      root["kind"].get(kind) == simdjson::SUCCESS && kind == "Status") {
    // A missing or non-string member counts as empty. An empty message leads on to the text made
    // from the code below, while an empty reason is only replaced by the code's.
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
  // Where the code has a fixed sentence, the body is left out of the error altogether.
  if (!info.message.empty()) {
    msg = info.message;
  } else if (info.reason == "Forbidden") {
    msg = text.empty() ? "the server does not allow access to the requested resource"
                       : fmt::format("forbidden: {}", plog::EscapeControl(text));
  } else {
    // The {:?} form quotes and escapes the text itself, so EscapeControl is not needed here as it
    // is for the forbidden text above.
    msg = fmt::format("an error on the server ({:?}) has prevented the request from succeeding",
                      text);
  }
  // The request in words, with empty parts left out: GetRaw passes neither resource nor name, so
  // its errors say just "get".
  std::string what(verb);
  if (!resource.empty()) what += fmt::format(" {}", resource);
  if (!name.empty()) what += fmt::format(" {}", name);
  return Error(fmt::format("{} ({}; HTTP {})", msg, what, http_status), std::string(info.reason));
}

}  // namespace internal

namespace {

// An empty group means the core API, which lives under /api instead of /apis. {"", "v1", "pods"}
// with "default" and "web" gives /api/v1/namespaces/default/pods/web; {"apps", "v1",
// "deployments"} with both empty gives /apis/apps/v1/deployments. Each part is encoded by itself,
// before the slashes are put between them.
std::string ResourcePath(const GroupVersionResource& gvr, std::string_view ns,
                         std::string_view name) {
  std::string path = gvr.Group.empty()
                         ? fmt::format("/api/{}", platform::strings::PercentEncode(gvr.Version))
                         : fmt::format("/apis/{}/{}", platform::strings::PercentEncode(gvr.Group),
                                       platform::strings::PercentEncode(gvr.Version));
  if (!ns.empty()) path += "/namespaces/" + platform::strings::PercentEncode(ns);
  path += "/" + platform::strings::PercentEncode(gvr.Resource);
  if (!name.empty()) path += "/" + platform::strings::PercentEncode(name);
  return path;
}

using Response = http::Response;

}  // namespace

// What every copy of a Client shares, the one kept by an ObjectClient included: one transport with
// its connections and rate limit, and one cached plugin credential.
struct Client::Impl {
  Config config;
  std::string base;          // Host without trailing slash
  std::string basic_auth;    // "Basic ..." for a user name and password
  std::size_t max_body = 0;  // of a decoded response
  http::Client transport;

  // Guards cred, which requests from several threads may read and replace.
  std::mutex cred_mu;
  // Empty until the first request that needs the plugin, and again after a credential was dropped
  // and the plugin failed.
  std::optional<internal::Credential> cred;

  Impl(Config c, http::ClientOptions options)
      : config(std::move(c)), transport(std::move(options)) {}

  // The exec plugin's credential, run again once it has expired or was
  // rejected (stale).
  Result<internal::Credential> Credential(const std::string* stale_token) {
    // Held while the plugin runs, so that requests arriving meanwhile wait for its result instead
    // of each starting the plugin.
    std::lock_guard lock(cred_mu);
    // The cached credential is dropped only if it is still the rejected one. If two requests fail
    // with token A, the first to get here replaces it with B; the second finds that B differs from
    // A and uses B without another run.
    if (cred && stale_token && cred->Token == *stale_token) cred.reset();
    // A credential without an expiry is kept until the server rejects it.
    if (cred && cred->Expiry && std::chrono::system_clock::now() >= *cred->Expiry) cred.reset();
    if (!cred) {
      auto fresh = internal::RunExecPlugin(*config.Exec, config);
      // Nothing is cached on failure, so the next request tries the plugin again.
      if (!fresh) return std::unexpected(fresh.error());
      cred = std::move(*fresh);
    }
    // Returned as a copy, since another thread may replace cred once the lock is released.
    return *cred;
  }

  // One request with the credentials of the moment. stale_token names a plugin token the server
  // has just rejected; used_token receives the token sent. Either may be null.
  Result<Response> Send(const std::string& path_and_query, const std::string* stale_token,
                        std::string* used_token);
  // path_and_query is appended to base as it stands, so it must start with a slash and be encoded
  // already.
  Result<Response> Do(const std::string& path_and_query);
};

// Credentials are chosen in a fixed order: the exec plugin, then the token file, then the fixed
// token. Basic authentication applies only if that leaves the token empty.
Result<Response> Client::Impl::Send(const std::string& path_and_query,
                                    const std::string* stale_token, std::string* used_token) {
  std::string token;
  if (config.Exec) {
    auto c = Credential(stale_token);
    if (!c) return std::unexpected(c.error());
    token = c->Token;
    // A plugin may hand out another certificate: connections made with the
    // old one are dropped then.
    const bool own = !c->CertData.empty();
    // Done before each request, because the plugin's answer may change from one run to the next.
    // Certificate and key are switched as a pair; without a certificate from the plugin, the
    // configured pair is put back.
    if (auto st = transport.SetClientCertificate(own ? c->CertData : config.CertData,
                                                 own ? c->KeyData : config.KeyData);
        !st) {
      return Failf("Get \"{}\": {}", http::MaskPassword(base + path_and_query),
                   st.error().message());
    }
  } else if (!config.BearerTokenFile.empty()) {
    // Re-read each time: service account tokens are rotated under us.
    std::ifstream in(config.BearerTokenFile, std::ios::binary);
    std::string t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Catches a file that could not be opened: that sets the fail bit without the end-of-file bit.
    if (!in && !in.eof()) return Failf("unable to read token file \"{}\"", config.BearerTokenFile);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    // An empty or blank file falls back to the configured token, which may be set beside the file.
    token = t.empty() ? config.BearerToken : t;
  } else {
    token = config.BearerToken;
  }
  if (used_token) *used_token = token;

  http::Request request;
  request.url = base + path_and_query;
  request.headers = {{"Accept", "application/json"},
                     {"User-Agent", "ostrel-telemetry/" OSTREL_VERSION}};
  // The token may be empty here even with a plugin, as when it hands out just a certificate; then
  // no bearer header is sent.
  if (!token.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + token);
  } else if (!basic_auth.empty()) {
    request.headers.emplace_back("Authorization", basic_auth);
  }
  request.max_body = max_body;
  request.max_body_setting = kMaxResponseVariable;
  return transport.Do(request);
}

// With a plugin, a 401 leads to a second Send that passes the rejected token as stale, so that
// Credential gets another. The second answer is final, even if it is a 401 too. Transport errors
// are returned without a retry here.
Result<Response> Client::Impl::Do(const std::string& path_and_query) {
  std::string used;
  auto resp = Send(path_and_query, nullptr, config.Exec ? &used : nullptr);
  // A rejected plugin credential is fetched anew once, as kubectl does.
  if (resp && resp->status == 401 && config.Exec) return Send(path_and_query, &used, nullptr);
  return resp;
}

// Checks the server URL, then turns the configuration into transport options. The client keeps its
// own copy of config, so later changes to the caller's have no effect.
Result<Client> Client::New(const Config& config) {
  if (config.Host.empty()) return Fail("invalid configuration: no server is set");
  std::string base = config.Host;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto scheme = http::SchemeOf(base);
  if (!scheme) return Failf("invalid server URL \"{}\"", http::MaskPassword(config.Host));
  if (*scheme != "https" && *scheme != "http") {
    return Failf("invalid server URL \"{}\": the scheme must be https or http",
                 http::MaskPassword(config.Host));
  }
  http::ClientOptions options;
  // API errors come from the answer itself; a redirect is one of them.
  options.follow_redirects = false;
  // The cluster's CA alone is trusted, as for any Kubernetes client.
  if (!config.Insecure) options.ca_pem = config.CAData;
  // With an exec plugin these are only the starting values; Send sets the pair again before each
  // request.
  options.cert_pem = config.CertData;
  options.key_pem = config.KeyData;
  options.insecure_skip_verify = config.Insecure;
  options.tls_server_name = config.TLSServerName;
  // The kubeconfig's proxy-url wins over the environment.
  options.proxy = config.ProxyURL;
  options.decompress = true;
  // Polls come seconds apart, and every request is a GET that may be sent
  // again: connections are kept as long as libcurl keeps them by default.
  options.max_idle = std::chrono::seconds(118);
  // Zero or a negative value means the default: 20 requests a second, with bursts of 30.
  options.qps = config.QPS > 0 ? config.QPS : 20.0;
  options.burst = config.Burst > 0 ? config.Burst : 30;
  auto impl = std::make_shared<Impl>(config, std::move(options));
  impl->max_body = config.MaxResponseBytes > 0 ? config.MaxResponseBytes : kDefaultMaxResponseBytes;
  impl->base = std::move(base);
  // Either one is enough: a user name without a password is sent as "name:" in base64.
  if (!config.Username.empty() || !config.Password.empty()) {
    impl->basic_auth =
        "Basic " + platform::strings::EncodeBase64(config.Username + ":" + config.Password);
  }
  // Reached only when every check has passed, so a client from New has its impl_. One made by the
  // default constructor has none, which the public methods test for before they use it.
  Client client;
  client.impl_ = std::move(impl);
  return client;
}

namespace {

// Passes transport errors on and turns each status outside 200 to 299 into an error. As redirects
// are not followed, a 302 ends up here as well. resource and name serve the error text only.
Result<Response> Check(Result<Response> resp, std::string_view resource, std::string_view name) {
  if (!resp) return resp;
  if (resp->status < 200 || resp->status > 299) {
    return std::unexpected(
        internal::ErrorFromResponse(resp->status, resp->body, "get", resource, name));
  }
  return resp;
}

}  // namespace

// An empty ns lists across all namespaces, or a cluster-scoped resource. No limit parameter is
// sent, so the whole list comes in one answer and has to fit within max_body.
Result<List> Client::ListObjects(const GroupVersionResource& gvr, std::string_view ns) const {
  if (!impl_) return Fail("the Kubernetes client is not set up");
  auto resp = Check(impl_->Do(ResourcePath(gvr, ns, "")), gvr.Resource, "");
  if (!resp) return std::unexpected(resp.error());
  return internal::ParseList(resp->body);
}

Result<Object> Client::Get(const GroupVersionResource& gvr, std::string_view ns,
                           std::string_view name) const {
  // Without a name the path would be that of the whole collection, and the answer a list instead
  // of one object.
  if (name.empty()) return Fail("resource name may not be empty");
  if (!impl_) return Fail("the Kubernetes client is not set up");
  auto resp = Check(impl_->Do(ResourcePath(gvr, ns, name)), gvr.Resource, name);
  if (!resp) return std::unexpected(resp.error());
  return internal::ParseObject(resp->body);
}

Result<Secret> Client::GetSecret(std::string_view ns, std::string_view name) const {
  auto object = Get({"", "v1", "secrets"}, ns, name);
  if (!object) return std::unexpected(object.error());
  // A scheme with just the kind wanted here, so callers need not bring one of their own.
  Scheme builtins;
  (void)builtins.AddKnownType(Secret::Kind());
  return Convert<Secret>(builtins, *object);
}

// An empty ns means the pods of all namespaces, an empty selector means no filter. The selector
// has "=" and "," of its own, so it is encoded as one query value.
Result<std::vector<Pod>> Client::ListPods(std::string_view ns,
                                          std::string_view label_selector) const {
  if (!impl_) return Fail("the Kubernetes client is not set up");
  std::string path = ResourcePath({"", "v1", "pods"}, ns, "");
  if (!label_selector.empty())
    path += "?labelSelector=" + platform::strings::PercentEncode(label_selector);
  auto resp = Check(impl_->Do(path), "pods", "");
  if (!resp) return std::unexpected(resp.error());
  auto list = internal::ParseList(resp->body);
  if (!list) return std::unexpected(list.error());
  // The list's kind is registered, not Pod, because the document being converted is the list.
  Scheme builtins;
  (void)builtins.AddKnownType({"", "v1", "PodList"});
  return ConvertList<Pod>(builtins, *list);
}

// The caller's path goes out unchanged: it must start with a slash and be encoded already.
// Discovery below reads its documents through this.
Result<std::string> Client::GetRaw(std::string_view path) const {
  if (!impl_) return Fail("the Kubernetes client is not set up");
  auto resp = Check(impl_->Do(std::string(path)), "", "");
  if (!resp) return std::unexpected(resp.error());
  return std::move(resp->body);
}

// --- discovery ----------------------------------------------------------------

namespace {

using KindMap = std::map<GroupVersionKind, std::pair<GroupVersionResource, bool>>;

// Adds the kinds of one group version. From /apis/apps/v1, the entry "deployments" of kind
// Deployment maps {apps, v1, Deployment} to the resource deployments and true for namespaced. Both
// failures return before the loop, so a failed call leaves kinds as it was.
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
    // An entry without a name or kind is passed over; the rest of the list still counts.
    if (r["name"].get(name) != simdjson::SUCCESS || r["kind"].get(kind) != simdjson::SUCCESS) {
      continue;
    }
    // An entry such as "pods/status" has the kind Pod too, and could otherwise take the place of
    // "pods" in the map.
    if (name.find('/') != std::string_view::npos) continue;  // subresource
    // Taken as cluster-scoped when the member is missing, which makes GetObject leave the
    // namespace out of the path.
    if (r["namespaced"].get(namespaced) != simdjson::SUCCESS) namespaced = {};
    // The first resource listed for a kind wins; later ones with the same kind are ignored. The
    // strings are copied, as name and kind die with the parser.
    kinds.try_emplace({group, version, std::string(kind)},
                      GroupVersionResource{group, version, std::string(name)}, namespaced);
  }
  return {};
}

// Reads one of two document shapes. With "versions", {"versions": ["v1"]} gives "v1"; any other
// pointer value reads groups, then versions, then groupVersion, giving entries such as "apps/v1".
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
      // A group without a version list is skipped, whereas a document without the outer list fails
      // as a whole.
      if (g["versions"].get(versions) != simdjson::SUCCESS) continue;
      for (auto v : versions) {
        std::string_view gv;
        // Every listed version is taken, not just the preferred one, so a kind can be looked up in
        // each version the server offers.
        if (v["groupVersion"].get(gv) == simdjson::SUCCESS) out.emplace_back(gv);
      }
    }
  }
  return out;
}

}  // namespace

// Discovery runs once, here: one request for /api, one for /apis and one for each group version,
// all under the client's rate limit. The lookups below use the resulting map and do not refresh
// it.
Result<ObjectClient> ObjectClient::New(const Client& client, const Scheme& scheme) {
  auto kinds = std::make_shared<KindMap>();
  auto core = Strings(client, "/api", "versions");
  if (!core) return Failf("unable to discover the server's resources: {}", core.error().message());
  for (const auto& v : *core) {
    // A failure in the core API ends the setup, unlike one in a named group below.
    if (auto st = AddResources(client, "/api/" + v, "", v, *kinds); !st) {
      return Failf("unable to discover the server's resources: {}", st.error().message());
    }
  }
  auto gvs = Strings(client, "/apis", "groups");
  if (!gvs) return Failf("unable to discover the server's resources: {}", gvs.error().message());
  for (const auto& gv : *gvs) {
    auto slash = gv.find('/');
    // "apps/v1" splits into "apps" and "v1"; without a slash there is no group to split off.
    if (slash == std::string::npos) continue;
    // One unavailable API group (an aggregated server that is down) must not
    // take the others with it.
    if (auto st =
            AddResources(client, "/apis/" + gv, gv.substr(0, slash), gv.substr(slash + 1), *kinds);
        !st) {
      // Kinds of the skipped group version are missing from the map, so ResourceFor reports no
      // match for them.
      plog::Debug("skipping API group version {}: {}", gv, st.error().message());
    }
  }
  ObjectClient out;
  out.client_ = client;
  // Only the address is kept: the scheme must outlive this client and its copies.
  out.scheme_ = &scheme;
  out.kinds_ = std::move(kinds);
  return out;
}

// Group, version and kind must all match; no other version is tried. The bool tells whether the
// resource is namespaced.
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
  // Tested before anything is sent. This error means the program does not know the kind; the one
  // from ResourceFor means discovery did not find it on the server.
  if (!scheme_ || !scheme_->Recognizes(gvk)) {
    return Failf("no kind \"{}\" is registered for version \"{}\" in scheme", gvk.Kind,
                 gvk.ApiVersion());
  }
  auto resource = ResourceFor(gvk);
  if (!resource) return std::unexpected(resource.error());
  const auto& [gvr, namespaced] = *resource;
  // Cluster-scoped objects have no namespace in their path, so a given ns is ignored: a Node "n1"
  // asked for in "default" is read from /api/v1/nodes/n1.
  return client_.Get(gvr, namespaced ? ns : std::string_view(), name);
}

}  // namespace platform::kube
