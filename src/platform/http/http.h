// HTTP(S) exchanges on libcurl for every connection the program makes (the
// Kubernetes API servers, the datastore upload, the Corvane session): TLS
// verified against the system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR
// honoured) or a client's own CA, proxies from the environment, redirects
// followed.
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
  // A response body longer than this (once decoded) fails the exchange; 0:
  // no limit.
  std::size_t max_body = 0;
  // The setting that raises max_body, named in the error when the body is
  // over it; empty: none is named.
  std::string max_body_setting;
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
  // false: a redirect is a response like any other, returned as it is.
  bool follow_redirects = true;

  // TLS credentials as PEM bytes, never paths. The roots trusted instead of
  // the system's; empty: the system's.
  std::string ca_pem;
  // The client certificate (then its intermediates) and its key; both
  // empty: none. See Client::SetClientCertificate.
  std::string cert_pem;
  std::string key_pem;
  // The server's certificate is not checked at all.
  bool insecure_skip_verify = false;
  // The name the server's certificate must carry, sent as SNI, in place of
  // the URL's host; the connection still goes to the URL's host and port,
  // which the Host header keeps naming.
  std::string tls_server_name;

  // The proxy of every request, whatever the environment says; empty: as
  // ProxyFor chooses for each request.
  std::string proxy;
  // Ask for compressed responses and hand them on decoded.
  bool decompress = false;
  // A kept connection idle for longer than this (whole seconds) is not used
  // again. Many servers drop a connection after 5 s idle, and a body sent
  // just as that happens is lost and not sent again.
  std::chrono::seconds max_idle{1};
  // Requests per second over all threads, in bursts of up to burst (at
  // least 1); not positive: no limit.
  double qps = 0;
  int burst = 0;
};

// Token bucket: rate per second, burst tokens, full at the start.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  RateLimiter(double qps, int burst, Clock::time_point now);
  // Takes one token at now and tells how long the caller must wait for it.
  Clock::duration Reserve(Clock::time_point now);

 private:
  double qps_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

// One client: a pool of connections, a cookie store, a rate limit. Safe for
// concurrent use; each exchange takes its own libcurl handle, with the
// connections it keeps, from the pool.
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

  // Replaces the client certificate and key for later requests (a
  // credential plugin may hand out a new one); connections made with the
  // old pair are not used again. The same pair again changes nothing.
  Status SetClientCertificate(std::string_view cert_pem, std::string_view key_pem);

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

// The scheme of an absolute URL, lower case. The error text never holds the
// URL.
Result<std::string> SchemeOf(std::string_view url);

}  // namespace platform::http
