#include "platform/http/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "platform/http/tls.h"
#include "platform/http/url.h"
#include "platform/strings/strings.h"

namespace platform::http {
namespace {

Status GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return Failf("initialising libcurl: {}", curl_easy_strerror(rc));
  return {};
}

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Header lines end in CRLF; a value is trimmed of blanks as well.
std::string_view Trim(std::string_view s) {
  return platform::strings::Trim(s, " \t\r\n");
}

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view s) {
  return !s.empty() &&
         std::ranges::all_of(s, [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

bool IsFieldValue(std::string_view s) {
  return std::ranges::none_of(s, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// "POST" -> "Post": how errors name the request, as Kubernetes tools print it.
std::string Operation(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

std::string_view StandardReason(int code) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, reason] : kReasons) {
    if (c == code) return reason;
  }
  return {};
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Status Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return Fail("out of memory");
  (void)list.release();
  list.reset(next);
  return {};
}

// A body that is not wanted is still taken off the connection when it is
// short and comes at once, so that the connection can carry the next
// request; otherwise the connection is dropped.
constexpr long long kDrainBytes = 64 * 1024;
constexpr std::chrono::milliseconds kDrainTime{1000};

// What one response of an exchange delivers through libcurl's callbacks.
struct Hop {
  bool follow_redirects = true;  // a redirect's body is not wanted
  bool stop_after_head = false;  // the body is not wanted
  bool stopped = false;          // the exchange was ended on purpose after the head
  bool draining = false;         // the head is complete; the unwanted body is being skipped
  std::chrono::steady_clock::time_point drain_until;
  bool in_head = true;
  std::size_t max_body = 0;  // 0: no limit
  bool too_large = false;    // the body went over max_body
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;

  void StartResponse(std::string_view status_line) {
    // "HTTP/1.1 200 OK", "HTTP/2 200"
    in_head = true;
    status = 0;
    reason.clear();
    headers.clear();
    std::size_t sp = status_line.find(' ');
    if (sp == std::string_view::npos) return;
    std::string_view rest = status_line.substr(sp + 1);
    std::string_view code = rest.substr(0, rest.find(' '));
    std::from_chars(code.data(), code.data() + code.size(), status);
    if (code.size() < rest.size()) reason = Trim(rest.substr(code.size() + 1));
  }

  std::optional<std::string_view> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, name)) return v;
    }
    return std::nullopt;
  }

  // true: end the exchange now.
  bool EndOfHead() {
    if (status >= 100 && status < 200) return false;  // an interim response; the real one follows
    in_head = false;
    if (follow_redirects && IsRedirect(status) && Header("Location")) {
      stopped = true;
      return true;
    }
    if (stop_after_head) {
      auto length = Header("Content-Length");
      long long n = -1;
      if (length) std::from_chars(length->data(), length->data() + length->size(), n);
      if (n < 0 || n > kDrainBytes || Header("Transfer-Encoding")) {
        stopped = true;
        return true;
      }
      draining = true;
      drain_until = std::chrono::steady_clock::now() + kDrainTime;
    }
    return false;
  }

  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* hop = static_cast<Hop*>(self);
    if (hop->draining && std::chrono::steady_clock::now() >= hop->drain_until) {
      hop->stopped = true;
      return 1;
    }
    return 0;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* hop = static_cast<Hop*>(self);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      hop->StartResponse(Trim(line));
      return n;
    }
    if (!hop->in_head) return n;  // trailers
    std::string_view trimmed = Trim(line);
    if (trimmed.empty()) return hop->EndOfHead() ? 0 : n;
    if ((line.front() == ' ' || line.front() == '\t') && !hop->headers.empty()) {
      hop->headers.back().second += " ";  // a folded continuation line
      hop->headers.back().second += trimmed;
      return n;
    }
    std::size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) return n;
    hop->headers.emplace_back(std::string(trimmed.substr(0, colon)),
                              std::string(Trim(trimmed.substr(colon + 1))));
    return n;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* hop = static_cast<Hop*>(self);
    if (hop->draining) return size * count;
    if (hop->max_body != 0 && size * count > hop->max_body - hop->body.size()) {
      hop->too_large = true;
      return 0;
    }
    hop->body.append(data, size * count);
    return size * count;
  }
};

// The request body, handed to libcurl piece by piece. libcurl sends a
// request again when the kept connection it went out on closes before any
// answer; once part of the body has gone out, the server may hold it whole,
// and a second copy would be stored twice. Only an untouched body may be
// sent again.
struct BodyReader {
  std::string_view rest;
  bool started = false;

  static size_t Read(char* buffer, size_t size, size_t count, void* self) {
    auto* reader = static_cast<BodyReader*>(self);
    std::size_t n = std::min(size * count, reader->rest.size());
    std::memcpy(buffer, reader->rest.data(), n);
    reader->rest.remove_prefix(n);
    reader->started |= n > 0;
    return n;
  }

  static int Seek(void* self, curl_off_t offset, int origin) {
    auto* reader = static_cast<BodyReader*>(self);
    return !reader->started && offset == 0 && origin == SEEK_SET ? CURL_SEEKFUNC_OK
                                                                 : CURL_SEEKFUNC_CANTSEEK;
  }
};

// A Set-Cookie value that carries the Secure attribute, as one line of
// libcurl's cookie-file format with the Secure flag off, so that libcurl
// keeps it and sends it over plain HTTP too. Empty when the cookie is not
// Secure or is not acceptable for the host.
std::string InsecureCookieLine(std::string_view set_cookie, const internal::UrlParts& origin) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0; start <= set_cookie.size();) {
    std::size_t semi = set_cookie.find(';', start);
    if (semi == std::string_view::npos) semi = set_cookie.size();
    fields.push_back(Trim(set_cookie.substr(start, semi - start)));
    start = semi + 1;
  }
  std::size_t eq = fields[0].find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view name = Trim(fields[0].substr(0, eq));
  std::string_view value = Trim(fields[0].substr(eq + 1));
  if (name.empty() || !IsFieldValue(name) || !IsFieldValue(value) ||
      name.find('\t') != std::string_view::npos || value.find('\t') != std::string_view::npos) {
    return {};
  }

  bool secure = false;
  std::string domain;
  std::string path;
  std::optional<long long> max_age;
  std::optional<long long> expires;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    std::size_t e = f.find('=');
    std::string_view key = Trim(f.substr(0, e));
    std::string_view val = e == std::string_view::npos ? std::string_view{} : Trim(f.substr(e + 1));
    if (EqualFold(key, "secure")) {
      secure = true;
    } else if (EqualFold(key, "domain")) {
      if (val.starts_with('.')) val.remove_prefix(1);
      domain.clear();
      std::ranges::transform(val, std::back_inserter(domain),
                             [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    } else if (EqualFold(key, "path")) {
      if (val.starts_with('/')) path = val;
    } else if (EqualFold(key, "max-age")) {
      long long seconds = 0;
      auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), seconds);
      if (ec == std::errc() && p == val.data() + val.size()) max_age = seconds;
    } else if (EqualFold(key, "expires")) {
      std::string date(val);
      time_t t = curl_getdate(date.c_str(), nullptr);
      if (t != -1) expires = t;
    }
  }
  if (!secure) return {};

  bool tailmatch = !domain.empty();
  if (domain.empty()) {
    domain = origin.host;
  } else if (domain != origin.host &&
             !(origin.host.ends_with("." + domain) && domain.find('.') != std::string::npos)) {
    return {};  // a host may not set cookies for another domain
  }
  if (path.empty()) {
    // The default path: the request path up to its last '/'.
    std::size_t slash = origin.path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : origin.path.substr(0, slash);
  }
  long long expiry = 0;  // a session cookie
  if (max_age) {
    expiry = *max_age <= 0 ? 1 : static_cast<long long>(std::time(nullptr)) + *max_age;
  } else if (expires) {
    expiry = std::max(*expires, 1LL);
  }
  return fmt::format("{}\t{}\t{}\tFALSE\t{}\t{}\t{}", domain, tailmatch ? "TRUE" : "FALSE", path,
                     expiry, name, value);
}

// Longer limits are cut to the longest that libcurl takes on every platform.
constexpr std::chrono::seconds kLongestTimeout{INT_MAX / 1000};  // about 24 days

long TimeoutMillis(std::chrono::steady_clock::duration left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<long>(std::clamp<long long>(ms, 1, INT_MAX));
}

// One libcurl handle with the connections it keeps.
struct Handle {
  std::unique_ptr<CURL, EasyDeleter> easy;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The TLS credentials its connections were made with, kept alive for them.
  std::shared_ptr<const internal::TlsMaterial> tls;
  std::uint64_t generation = 0;
};

CURLcode InstallTls(CURL*, void* ssl_ctx, void* material) {
  return static_cast<const internal::TlsMaterial*>(material)->Install(ssl_ctx) == 0
             ? CURLE_OK
             : CURLE_SSL_CERTPROBLEM;
}

struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};

// The cookie store shared by the handles of one client.
struct CookieShare {
  std::unique_ptr<CURLSH, ShareDeleter> share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CookieShare*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CookieShare*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// What changes from one hop of a request to the next.
struct HopTarget {
  std::string url;
  std::string method;
  std::string_view body;
  Headers headers;
};

// The libcurl lists and body source of one hop: they must outlive its
// transfer.
struct HopSetup {
  Slist headers;
  Slist connect_to;
  BodyReader reader;
};

// Points the handle at one hop: URL, the name TLS checks, proxy, method,
// body and headers.
Status SetUpHop(CURL* c, const ClientOptions& options, const HopTarget& target,
                const internal::UrlParts& parts, HopSetup& setup) {
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : target.headers) {
    has_content_type |= EqualFold(name, "Content-Type");
    has_expect |= EqualFold(name, "Expect");
    // "Name;" is libcurl's spelling of a header with an empty value.
    if (auto st = Append(setup.headers, value.empty() ? name + ";" : name + ": " + value); !st)
      return st;
  }
  // libcurl would otherwise wait for "100 Continue" before large bodies.
  if (!has_expect) (void)Append(setup.headers, "Expect:");

  // With another name for TLS, the URL carries that name (libcurl takes SNI
  // and the certificate check from it) and the connection is pointed at the
  // real host.
  std::string url = target.url;
  if (!options.tls_server_name.empty()) {
    auto renamed = internal::WithHost(target.url, options.tls_server_name);
    if (!renamed) return std::unexpected(renamed.error());
    url = std::move(*renamed);
    const std::string host =
        parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host;
    if (auto st = Append(setup.connect_to, fmt::format("{}:{}:{}:{}", options.tls_server_name,
                                                       parts.port, host, parts.port));
        !st) {
      return st;
    }
    if (std::ranges::none_of(target.headers,
                             [](const auto& h) { return EqualFold(h.first, "Host"); })) {
      if (auto st = Append(setup.headers, fmt::format("Host: {}:{}", host, parts.port)); !st)
        return st;
    }
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, setup.connect_to.get());
  std::string proxy = options.proxy.empty() ? ProxyFor(target.url) : options.proxy;
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // "": none, and no look at the environment
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  setup.reader = BodyReader{target.body};
  if (target.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (target.method != "GET" || !target.body.empty()) {
    // Every method but GET and HEAD states its length, even when zero.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(target.body.size()));
    curl_easy_setopt(c, CURLOPT_READDATA, &setup.reader);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &setup.reader);
    if (target.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, target.method.c_str());
    // libcurl would otherwise label the body as form data.
    if (!has_content_type) (void)Append(setup.headers, "Content-Type:");
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, setup.headers.get());
  return {};
}

// Runs one hop set up on the handle, within timeout_ms (0: none), into hop.
Status PerformHop(Handle& handle, const Request& request, long timeout_ms, Hop& hop) {
  CURL* c = handle.easy.get();
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
  handle.errbuf[0] = '\0';
  CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, nullptr);
  // Once the head is in, what becomes of an unwanted body does not matter.
  const bool head_done = hop.draining || (rc == CURLE_WRITE_ERROR && hop.stopped);
  if (hop.too_large) {
    if (!request.max_body_setting.empty()) {
      return Failf("the response body is larger than {} bytes (the limit of {})", request.max_body,
                   request.max_body_setting);
    }
    return Failf("response body larger than {} bytes", request.max_body);
  }
  if (rc != CURLE_OK && !head_done) {
    std::string detail = handle.errbuf[0] != '\0' ? handle.errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT && request.timeout) {
      return Failf(ErrorCode::kTimeout, "time-out of {}s exceeded: {}", request.timeout->count(),
                   detail);
    }
    return Fail(detail);
  }
  return {};
}

Response ResponseOf(Hop& hop) {
  Response response;
  response.status = hop.status;
  std::string_view reason = hop.reason.empty() ? StandardReason(hop.status) : hop.reason;
  response.status_text =
      reason.empty() ? std::to_string(hop.status) : fmt::format("{} {}", hop.status, reason);
  response.headers = std::move(hop.headers);
  response.body = std::move(hop.body);
  return response;
}

// Moves target on to where the redirect location sends it, with the method,
// body and credentials that may go along; first is the origin of the
// request as made.
Status FollowRedirect(const Request& request, int status, std::string_view location,
                      const internal::UrlParts& first, HopTarget& target) {
  auto next = internal::ResolveReference(target.url, location);
  if (!next) return Failf("bad redirect location: {}", next.error().message());
  auto to = internal::ParseUrl(*next);
  if (request.credential_body &&
      (!to || to->scheme != first.scheme || to->host != first.host || to->port != first.port)) {
    return Fail("redirect to another origin refused: the request body carries a credential");
  }
  if ((status == 301 || status == 302 || status == 303) && target.method != "GET" &&
      target.method != "HEAD") {
    target.method = "GET";
    target.body = {};
  }
  // Credentials go only to the first host and its subdomains.
  if (to && to->host != first.host && !to->host.ends_with("." + first.host)) {
    std::erase_if(target.headers, [](const auto& h) {
      return EqualFold(h.first, "Authorization") || EqualFold(h.first, "Www-Authenticate") ||
             EqualFold(h.first, "Cookie") || EqualFold(h.first, "Cookie2");
    });
  }
  target.url = std::move(*next);
  return {};
}

}  // namespace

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

struct Client::Impl {
  ClientOptions options;
  Status init;  // the error of setting the client up, reported by Do
  std::string ca_file;
  std::string ca_dir;
  std::unique_ptr<CookieShare> cookies;  // declared before the handles that use it

  std::mutex mu;  // guards what follows up to the limiter
  std::vector<std::unique_ptr<Handle>> idle;
  std::shared_ptr<const internal::TlsMaterial> tls;
  std::string tls_cert, tls_key;  // the client certificate and key tls holds
  std::uint64_t generation = 0;   // of tls: handles of an older one are not pooled again

  std::mutex limiter_mu;
  std::optional<RateLimiter> limiter;

  Result<std::unique_ptr<Handle>> Acquire();
  void Release(std::unique_ptr<Handle> handle);
  void Throttle();
  Result<Response> Exchange(Handle& handle, const Request& request);
};

Result<std::unique_ptr<Handle>> Client::Impl::Acquire() {
  std::shared_ptr<const internal::TlsMaterial> material;
  std::uint64_t current = 0;
  {
    std::lock_guard lock(mu);
    if (!idle.empty()) {
      auto handle = std::move(idle.back());
      idle.pop_back();
      return handle;
    }
    material = tls;
    current = generation;
  }
  auto handle = std::make_unique<Handle>();
  handle->easy.reset(curl_easy_init());
  if (!handle->easy) return Fail("initialising libcurl: out of memory");
  handle->tls = std::move(material);
  handle->generation = current;
  CURL* c = handle->easy.get();
  // Signals cannot tell threads apart; time-outs must not rely on them.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, handle->errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, not by libcurl, so that every hop gets its
  // own proxy decision and credentials stay with their host.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Hop::OnHeader);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Hop::OnBody);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &BodyReader::Read);
  curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &BodyReader::Seek);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Hop::OnProgress);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(options.max_idle.count()));
  // The proxy is chosen per request (see Exchange); libcurl's own reading of
  // NO_PROXY must not undo that choice.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  if (options.decompress) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (options.insecure_skip_verify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (handle->tls && handle->tls->has_roots()) {
    // The client's own CA alone is trusted.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  } else {
    if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    if (!ca_dir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, ca_dir.c_str());
  }
  if (handle->tls) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &InstallTls);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, handle->tls.get());
  }
  if (cookies) {
    curl_easy_setopt(c, CURLOPT_SHARE, cookies->share.get());
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
  }
  return handle;
}

void Client::Impl::Release(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(mu);
  if (handle->generation == generation) idle.push_back(std::move(handle));
}

void Client::Impl::Throttle() {
  if (!limiter) return;
  RateLimiter::Clock::duration wait;
  {
    std::lock_guard lock(limiter_mu);
    wait = limiter->Reserve(RateLimiter::Clock::now());
  }
  if (wait > wait.zero()) std::this_thread::sleep_for(wait);
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  const ClientOptions& o = impl_->options;
  if (o.qps > 0) impl_->limiter.emplace(o.qps, o.burst, RateLimiter::Clock::now());
  impl_->init = GlobalInit();
  if (!impl_->init) return;
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
    impl_->ca_file = f;
  }
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
    impl_->ca_dir = d;
  }
  if (!o.ca_pem.empty() || !o.cert_pem.empty() || !o.key_pem.empty()) {
    auto loaded = internal::TlsMaterial::Load(o.ca_pem, o.cert_pem, o.key_pem);
    if (!loaded) {
      impl_->init = std::unexpected(loaded.error());
      return;
    }
    impl_->tls = std::move(*loaded);
    impl_->tls_cert = o.cert_pem;
    impl_->tls_key = o.key_pem;
  }
  if (o.cookies) {
    auto shared = std::make_unique<CookieShare>();
    shared->share.reset(curl_share_init());
    if (!shared->share) {
      impl_->init = Fail("initialising libcurl: out of memory");
      return;
    }
    CURLSH* sh = shared->share.get();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &CookieShare::Lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &CookieShare::Unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, shared.get());
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    impl_->cookies = std::move(shared);
  }
}

Client::~Client() = default;

Status Client::SetClientCertificate(std::string_view cert_pem, std::string_view key_pem) {
  std::lock_guard lock(impl_->mu);
  if (cert_pem == impl_->tls_cert && key_pem == impl_->tls_key) return {};
  auto loaded = internal::TlsMaterial::Load(impl_->options.ca_pem, cert_pem, key_pem);
  if (!loaded) return std::unexpected(loaded.error());
  impl_->tls = std::move(*loaded);
  impl_->tls_cert = cert_pem;
  impl_->tls_key = key_pem;
  ++impl_->generation;
  impl_->idle.clear();
  return {};
}

Result<Response> Client::Do(const Request& request) {
  auto fail = [&](std::string_view url, std::string_view why) {
    return Failf("{} \"{}\": {}", Operation(request.method), MaskPassword(url), why);
  };
  if (!impl_->init) return fail(request.url, impl_->init.error().message());
  if (!IsToken(request.method)) {
    return Failf("invalid method {:?}", request.method);
  }
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return fail(request.url, fmt::format("invalid header name \"{}\"", name));
    if (!IsFieldValue(value)) {
      // The value may be a credential: never echo it.
      return fail(request.url, fmt::format("invalid value for header \"{}\"", name));
    }
  }
  impl_->Throttle();
  auto handle = impl_->Acquire();
  if (!handle) return fail(request.url, handle.error().message());
  auto response = impl_->Exchange(**handle, request);
  impl_->Release(std::move(*handle));
  return response;
}

Result<Response> Client::Impl::Exchange(Handle& handle, const Request& request) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (request.timeout && request.timeout->count() > 0) {
    deadline = Clock::now() + std::min(*request.timeout, kLongestTimeout);
  }
  HopTarget target{request.url, request.method, request.body, request.headers};
  internal::UrlParts first;  // the origin of the request as made

  for (int redirects = 0;; ++redirects) {
    auto fail = [&](std::string_view why, ErrorCode code = ErrorCode::kUnspecified) {
      return Failf(code, "{} \"{}\": {}", Operation(request.method), MaskPassword(target.url), why);
    };
    auto parts = internal::ParseUrl(target.url);
    if (!parts) return fail(parts.error().message());
    if (parts->scheme != "http" && parts->scheme != "https") {
      return fail(fmt::format("unsupported protocol scheme \"{}\"", parts->scheme));
    }
    if (redirects == 0) first = *parts;

    HopSetup setup;
    if (auto st = SetUpHop(handle.easy.get(), options, target, *parts, setup); !st)
      return fail(st.error().message());
    long timeout_ms = 0;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        return fail(fmt::format("time-out of {}s exceeded", request.timeout->count()),
                    ErrorCode::kTimeout);
      }
      timeout_ms = TimeoutMillis(left);
    }
    Hop hop;
    hop.follow_redirects = options.follow_redirects;
    hop.stop_after_head = !request.read_body;
    hop.max_body = request.max_body;
    if (auto st = PerformHop(handle, request, timeout_ms, hop); !st)
      return fail(st.error().message(), st.error().code());

    if (options.cookies && options.insecure_cookies) {
      for (const auto& [name, value] : hop.headers) {
        if (!EqualFold(name, "Set-Cookie")) continue;
        std::string line = InsecureCookieLine(value, *parts);
        if (!line.empty()) curl_easy_setopt(handle.easy.get(), CURLOPT_COOKIELIST, line.c_str());
      }
    }

    auto location = hop.Header("Location");
    if (!options.follow_redirects || !IsRedirect(hop.status) || !location) return ResponseOf(hop);
    const int max_redirects = request.max_redirects.value_or(options.max_redirects);
    if (redirects >= max_redirects) {
      return fail(fmt::format("stopped after {} redirects", max_redirects));
    }
    if (auto st = FollowRedirect(request, hop.status, *location, first, target); !st)
      return fail(st.error().message());
  }
}

}  // namespace platform::http
