// One HTTP request with the time-out that HTTP_TIMEOUT sets.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/result.h"

namespace utils {

// Sends one request on a client of its own, with the time-out of
// HTTP_TIMEOUT (read anew every time), redirects and proxies as any client
// would, and waits for the response head only: the response body is never
// read. Header names go out in canonical form ("content-type" ->
// "Content-Type"). An empty body is no body. Any HTTP status is a response;
// a failure to get one is logged at ERROR and returned.
platform::Result<platform::http::Response> SendHTTPRequest(
    std::string_view method, std::string_view url, std::string_view body,
    const std::map<std::string, std::string>& headers);

// The time-out by the text of HTTP_TIMEOUT (nullptr: unset). 60 s unless the
// text is a decimal integer: an optional sign and digits only. Zero or a
// negative value: no time-out (nullopt). Values beyond what the clock holds
// saturate; the client cuts them to the longest limit it takes (about 24
// days).
std::optional<std::chrono::seconds> ParseHTTPTimeout(const char* value);

// "content-type" -> "Content-Type": the first letter and every letter after
// a hyphen upper case, the others lower case. A name with bytes that no
// header name may hold is returned as it is.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace utils
