#include "platform/http/url.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <curl/curl.h>

#include "platform/http/http.h"
#include "platform/strings/strings.h"

namespace platform::http {
namespace internal {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

using platform::strings::Lower;

Result<std::string> Get(CURLU* u, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(u, part, &raw, flags);
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  return std::string(raw);
}

Status Set(CURLU* u, std::string_view url) {
  // curl wants a C string; a NUL inside the text would cut it silently.
  if (url.find('\0') != std::string_view::npos) return Fail("invalid URL: NUL byte");
  std::string copy(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Failf("invalid URL: {}", curl_url_strerror(rc));
  return {};
}

}  // namespace

Result<UrlParts> ParseUrl(std::string_view url) {
  // libcurl reads "host:8080/x" as scheme "host" and "http:///x" as host
  // "x"; both are mistakes to report, not to guess at.
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return Fail("invalid URL: missing scheme");
  if (url.substr(sep + 3).starts_with('/')) return Fail("invalid URL: no host");
  UrlHandle u(curl_url());
  if (!u) return Fail("out of memory");
  if (auto st = Set(u.get(), url); !st) return std::unexpected(st.error());
  UrlParts parts;
  auto scheme = Get(u.get(), CURLUPART_SCHEME, 0);
  auto host = Get(u.get(), CURLUPART_HOST, 0);
  if (!scheme) return Failf("invalid URL: {}", scheme.error().message());
  if (!host || host->empty()) return Fail("invalid URL: no host");
  parts.scheme = Lower(*scheme);
  parts.host = Lower(*host);
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  // Schemes libcurl does not know have no default port.
  if (auto port = Get(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) parts.port = *port;
  if (auto path = Get(u.get(), CURLUPART_PATH, 0)) parts.path = *path;
  if (parts.path.empty()) parts.path.push_back('/');
  if (auto password = Get(u.get(), CURLUPART_PASSWORD, 0)) parts.password = std::move(*password);
  return parts;
}

Result<std::string> ResolveReference(std::string_view base, std::string_view location) {
  UrlHandle u(curl_url());
  if (!u) return Fail("out of memory");
  if (auto st = Set(u.get(), base); !st) return std::unexpected(st.error());
  if (auto st = Set(u.get(), location); !st) return std::unexpected(st.error());
  return Get(u.get(), CURLUPART_URL, 0);
}

Result<std::string> WithHost(std::string_view url, std::string_view host) {
  UrlHandle u(curl_url());
  if (!u) return Fail("out of memory");
  if (auto st = Set(u.get(), url); !st) return std::unexpected(st.error());
  std::string copy(host);
  if (curl_url_set(u.get(), CURLUPART_HOST, copy.c_str(), 0) != CURLUE_OK) {
    return Fail("invalid URL: bad host name");
  }
  return Get(u.get(), CURLUPART_URL, 0);
}

}  // namespace internal

namespace {

bool IsScheme(std::string_view s) {
  if (s.empty() || std::isalpha(static_cast<unsigned char>(s.front())) == 0) return false;
  return std::ranges::all_of(s, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
  });
}

// What is shown of a URL whose password cannot be told apart: its scheme.
std::string Hidden(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep != std::string_view::npos && IsScheme(url.substr(0, sep))) {
    return std::string(url.substr(0, sep)) + "://xxxxx";
  }
  return "xxxxx";
}

}  // namespace

std::string MaskPassword(std::string_view url) {
  // The password is what the parser that requests go through finds; the
  // text is only searched for where it sits. Where the two do not agree,
  // nothing after the scheme is shown.
  auto parts = internal::ParseUrl(url);
  if (!parts) return Hidden(url);
  std::size_t start = url.find("://") + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  std::size_t at = authority.find('@');
  std::size_t colon = authority.substr(0, at).find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos) {
    return parts->password ? Hidden(url) : std::string(url);
  }
  if (authority.substr(colon + 1, at - colon - 1) != parts->password) return Hidden(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

Result<std::string> SchemeOf(std::string_view url) {
  auto parts = internal::ParseUrl(url);
  if (!parts) return std::unexpected(parts.error());
  return std::move(parts->scheme);
}

}  // namespace platform::http
