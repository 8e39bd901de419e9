// The SOAP session with a Corvane server: just enough of its API to log in and
// read the instance UUID that the server reports about itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::http {
class Client;
}

namespace corvane {

struct Userinfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;  // an empty password still counts when set
};

// A server's endpoint as ParseURL reads it.
struct URL {
  std::string Scheme;  // lower case
  std::optional<corvane::Userinfo> User;
  std::string Host;      // host name or address, with ":port" when given
  std::string Path;      // percent-encoded, as it goes on the wire
  std::string RawQuery;  // without the "?"

  // The URL without its user information: where the requests go.
  std::string Endpoint() const;
};

// The server address as found in the cluster to an endpoint URL: "https://"
// when no scheme is given, the path "/sdk" when none is given, and an empty
// user name and password when the address has no user information. Empty
// text gives no URL and no error.
platform::Result<std::optional<URL>> ParseURL(std::string_view address);

struct ManagedObjectReference {
  std::string Type;
  std::string Value;
};

struct AboutInfo {
  std::string InstanceUuid;
};

// The members of the server's service content that the system reads.
struct ServiceContent {
  std::optional<ManagedObjectReference> SessionManager;
  AboutInfo About;
};

struct UserSession {
  std::string Key;
  std::string UserName;
};

// What each call of a session may take: its whole exchange, and the answer's
// body. Going over fails the call.
struct CallLimits {
  std::chrono::seconds timeout{60};
  std::size_t max_body = std::size_t{16} << 20;
};

// An open session. Dropping it releases its connections; no log-out is sent.
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  corvane::ServiceContent ServiceContent;
  std::optional<corvane::UserSession> UserSession;  // set after a log-in

 private:
  friend platform::Result<Session> NewClient(const URL& url, const CallLimits& limits);
  Session();
  std::unique_ptr<platform::http::Client> soap_;
};

// Opens a session: retrieves the service content and, when the URL carries
// user information, logs in with it and the locale. The server certificate
// is verified. The log-in follows no redirect: its body holds the password.
// Errors never hold the password or a cookie.
platform::Result<Session> NewClient(const URL& url, const CallLimits& limits = {});

// What the run's environment says of the sessions.
struct Settings {
  std::optional<std::string> locale = "en_US";  // sent at log-in; nullopt: none
  // Cookies marked secure are kept and sent over plain HTTP too.
  bool insecure_cookies = false;
};

// The settings by the texts of NABRIX_LOCALE and NABRIX_INSECURE_COOKIES
// (nullptr: unset). The locale: unset or empty gives "en_US", "_" gives none,
// any other value is used as it is. Insecure cookies: exactly "true".
Settings ParseSettings(const char* locale, const char* insecure_cookies);

// Sets the settings of every later session. The program calls it once at
// start-up, before any session is opened; until then the defaults hold.
void Configure(Settings settings);

// The locale that log-ins send; nullopt: none.
const std::optional<std::string>& Locale();

}  // namespace corvane
