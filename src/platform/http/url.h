// Internal to platform/http: URL pieces through libcurl's URL parser, shared
// by the client and the proxy rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::http::internal {

struct UrlParts {
  std::string scheme;                   // lower case
  std::string host;                     // lower case, IPv6 addresses without brackets
  std::string port;                     // the scheme's default port when the URL gives none
  std::string path;                     // "/" when the URL gives none
  std::optional<std::string> password;  // as written, percent-encoding kept
};

// Parses an absolute URL of any scheme. The error text never holds the URL.
Result<UrlParts> ParseUrl(std::string_view url);

// url with its host replaced by host. The error text never holds the URL.
Result<std::string> WithHost(std::string_view url, std::string_view host);

// location resolved against base (a redirect target). The error text never
// holds either URL.
Result<std::string> ResolveReference(std::string_view base, std::string_view location);

}  // namespace platform::http::internal
