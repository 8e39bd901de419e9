/*
 * Sends HTTP requests through one client shared by the process. Each call reads the time-out from
 * the environment and canonicalizes the header names before merging them into the request. A
 * failure is logged here and also returned, so a caller that logs it again doubles the entry.
 */
#include "utils/httputils.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/log/log.h"

namespace utils {
namespace plog = platform::log;

namespace {

// One client for every upload, shared by the tasks: it keeps its connections
// between calls, and a new connection for each batch cost the collector more
// CPU than the rest of the upload.
platform::http::Client& SharedClient() {
  // Built on the first call; if several threads arrive together, one constructs it and the others
  // wait.
  static platform::http::Client client;
  return client;
}

}  // namespace

std::optional<std::chrono::seconds> ParseHTTPTimeout(const char* value) {
  constexpr std::chrono::seconds kDefault{60};
  if (value == nullptr) return kDefault;
  std::string_view text = value;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefault;
  }
  // Comes after the digit check, so "-5" means no time-out while "-5s" has already fallen back to
  // 60 s.
  if (negative) return std::nullopt;
  using Rep = std::chrono::seconds::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  Rep seconds = 0;
  for (char c : text) {
    Rep digit = c - '0';
    // Tested before the multiplication because signed overflow is undefined; seconds * 10 + digit
    // fits exactly when seconds is at most this quotient.
    if (seconds > (kMax - digit) / 10) return std::chrono::seconds(kMax);
    seconds = seconds * 10 + digit;
  }
  if (seconds == 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

std::string CanonicalHeaderKey(std::string_view name) {
  auto token = [](unsigned char c) {
    return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  };
  if (!std::ranges::all_of(name, [&](char c) { return token(static_cast<unsigned char>(c)); })) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // A hyphen arms the next character: "x-api-KEY" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

platform::Result<platform::http::Response> SendHTTPRequest(
    std::string_view method, std::string_view url, std::string_view body,
    const std::map<std::string, std::string>& headers) {
  platform::http::Request request;
  request.method = method;
  request.url = url;
  request.body = body;
  request.timeout = ParseHTTPTimeout(std::getenv("HTTP_TIMEOUT"));
  request.read_body = false;
  for (const auto& [name, value] : headers) {
    std::string key = CanonicalHeaderKey(name);
    // Map keys that differ only in case can meet here. "Accept" sorts before "accept", so the
    // value of "accept" replaces the earlier one instead of adding a second header.
    auto same =
        std::ranges::find(request.headers, key, &platform::http::Headers::value_type::first);
    if (same != request.headers.end()) {
      same->second = value;
    } else {
      request.headers.emplace_back(std::move(key), value);
    }
  }

  auto response = SharedClient().Do(request);
  if (!response) plog::Error(response.error());
  return response;
}

}  // namespace utils
