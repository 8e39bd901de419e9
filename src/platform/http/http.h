// HTTP(S) exchanges on libcurl for the datastore upload and the Corvane
// session: TLS verified against the system's trusted roots (SSL_CERT_FILE and
// SSL_CERT_DIR honoured), proxies from the environment, redirects followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;        // sent as given, in order
  std::string_view body;  // empty: the request has no body; not copied, so it must outlive Do
  // Limit on the whole exchange, redirects included; nullopt or not
  // positive: none. Limits beyond about 24 days are cut to that.
  std::optional<std::chrono::seconds> timeout;
  // false: the exchange ends once the response head has arrived and the body
  // is never kept; a short body that follows at once is skipped so that the
  // connection can be used again.
  bool read_body = true;
  // The body carries a credential: a redirect to another origin (scheme,
  // host and port), https to http included, fails the exchange.
  bool credential_body = false;
  // More redirects than this fail the exchange; unset: the client's limit.
  std::optional<int> max_redirects;
  // A response body longer than this fails the exchange; 0: no limit.
  std::size_t max_body = 0;
};

struct Response {
  int status = 0;
  std::string status_text;  // code and reason phrase, e.g. "200 OK"
  Headers headers;          // of the final response, names as the server sent them
  std::string body;
};

struct ClientOptions {
  // More redirects than this make the exchange fail. 301, 302 and 303 turn
  // the request into a GET without body; 307 and 308 repeat it. Credentials
  // (Authorization, Cookie) do not follow a redirect to another host; see
  // Request::credential_body for those in the body.
  int max_redirects = 10;
  // Keep a cookie store across the requests of this client.
  bool cookies = false;
  // With cookies: cookies marked Secure are stored and sent back over plain
  // HTTP as well.
  bool insecure_cookies = false;
};

// One client, one connection cache and cookie store. Not for concurrent use;
// make one per thread or per session.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Transport failures (no connection, TLS, time-out, too many redirects,
  // malformed answer or URL) are errors; any HTTP status is a response.
  // Error texts read `Post "<url>": <why>`, with the URL's password masked;
  // a malformed method, URL or header fails before anything is sent.
  Result<Response> Do(const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The proxy for url by HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper case
// first, then lower case), read as Go's standard library reads them;
// requests to localhost and loopback addresses are never proxied. Empty: none.
std::string ProxyFor(std::string_view url);

// url with the password of its user information replaced by "xxxxx".
std::string MaskPassword(std::string_view url);

}  // namespace platform::http
