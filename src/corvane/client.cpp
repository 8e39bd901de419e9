/*
 * Opens a session with one or two SOAP calls over a single HTTP client: the first fetches the
 * service content, the second logs in through the session manager reference found there. The
 * internal helpers build the request bodies and read the answers; this code adds headers, limits
 * and cookies and returns the first error it meets. The settings are one process-wide object
 * without a lock, read while a session is being opened, so Configure must not run at the same time
 * as NewClient.
 */
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "corvane/corvane.h"
#include "corvane/internal.h"
#include "platform/http/http.h"

namespace corvane {
namespace {

using platform::Result;

Settings& CurrentSettings() {
  static Settings settings;
  return settings;
}

}  // namespace

Settings ParseSettings(const char* locale, const char* insecure_cookies) {
  Settings s;
  if (locale != nullptr && *locale != '\0') {
    if (std::string_view(locale) == "_") {
      s.locale = std::nullopt;
    } else {
      s.locale = locale;
    }
  }
  s.insecure_cookies = insecure_cookies != nullptr && std::string_view(insecure_cookies) == "true";
  return s;
}

void Configure(Settings settings) {
  CurrentSettings() = std::move(settings);
}

const std::optional<std::string>& Locale() {
  return CurrentSettings().locale;
}

// Defaulted here, not in the header: destroying or replacing soap_ needs the complete Client type,
// which the header only forward-declares.
Session::Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Result<Session> NewClient(const URL& url, const CallLimits& limits) {
  const std::string endpoint = url.Endpoint();
  Session session;
  platform::http::ClientOptions options;
  options.cookies = true;
  // Both conditions must hold, so the setting changes nothing for an https endpoint. The
  // comparison is exact and relies on ParseURL having put the scheme in lower case.
  options.insecure_cookies = url.Scheme == "http" && CurrentSettings().insecure_cookies;
  session.soap_ = std::make_unique<platform::http::Client>(options);
  // Both calls go through the client that the session keeps, so a cookie set by the first answer
  // is there for the log-in.
  const auto call = [&](std::string body, bool credential) {
    platform::http::Request request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = {
        {"Content-Type", "text/xml; charset=\"utf-8\""},
        {"SOAPAction", fmt::format("{}/{}", internal::kNamespace, internal::kVersion)}};
    request.body = body;
    request.timeout = limits.timeout;
    request.max_body = limits.max_body;
    if (credential) {
      request.credential_body = true;
      request.max_redirects = 0;
    }
    return session.soap_->Do(request);
  };

  auto response = call(internal::RetrieveServiceContentRequest(), false);
  if (!response) return std::unexpected(response.error());
  auto content = internal::ReadServiceContent(*response, url.Path);
  if (!content) return std::unexpected(content.error());
  session.ServiceContent = std::move(*content);

  if (url.User) {
    if (!session.ServiceContent.SessionManager) {
      return platform::Fail("the server's service content names no session manager");
    }
    auto body = internal::LoginRequest(*session.ServiceContent.SessionManager, url.User->Username,
                                       url.User->PasswordSet ? url.User->Password : "", Locale());
    if (!body) return std::unexpected(body.error());
    response = call(std::move(*body), true);
    if (!response) return std::unexpected(response.error());
    auto user = internal::ReadLogin(*response, url.Path);
    if (!user) return std::unexpected(user.error());
    session.UserSession = std::move(*user);
  }
  return session;
}

}  // namespace corvane
