// Sessions against the simulated server on 127.0.0.1: what goes on the wire,
// cookies, locale, errors and certificate verification.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/corvane.h"
#include "fleetsim/corvane/server.h"
#include "support/env_guard.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using fleetsim::corvane::Answer;
using fleetsim::corvane::Options;
using fleetsim::corvane::Server;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::EnvGuard;
using testsupport::TempDir;

// The sessions' settings as the run reads them from NABRIX_LOCALE and
// NABRIX_INSECURE_COOKIES (nullopt: unset); the defaults again afterwards.
class SettingsFrom {
 public:
  SettingsFrom(const std::optional<std::string>& locale,
               const std::optional<std::string>& insecure_cookies) {
    // An absent optional becomes a null pointer while an empty string stays an empty string, so a
    // test can tell an unset variable from one set to nothing.
    corvane::Configure(
        corvane::ParseSettings(locale ? locale->c_str() : nullptr,
                               insecure_cookies ? insecure_cookies->c_str() : nullptr));
  }
  ~SettingsFrom() { corvane::Configure({}); }
  // Copying is disabled because each destructor resets the configuration: a copy that died early
  // would put back the defaults while the original was still meant to be in force.
  SettingsFrom(const SettingsFrom&) = delete;
  SettingsFrom& operator=(const SettingsFrom&) = delete;
};

// A failed start is recorded as a non-fatal failure and yields null, because a fatal assertion
// cannot be used in a function that returns a value. Callers therefore check the pointer with
// ASSERT_TRUE before using it.
std::unique_ptr<Server> StartServer(Options options) {
  auto server = Server::Start(std::move(options));
  if (!server) ADD_FAILURE() << server.error().message();
  return server ? std::move(*server) : nullptr;
}

// Opens a session the way the inspector does: the address, then the
// credential in place of the URL's user information.
platform::Result<corvane::Session> Open(const std::string& address, const std::string& user,
                                        const std::string& password) {
  auto url = corvane::ParseURL(address);
  if (!url) return std::unexpected(url.error());
  // ParseURL has two ways to give no URL: an error, handled above, and a success that holds an
  // empty optional. The second must be caught here, before the optional is dereferenced below.
  if (!url->has_value()) return platform::Fail("no URL");
  (*url)->User = corvane::Userinfo{user, password, true};
  return corvane::NewClient(**url);
}

// Compared byte for byte with the first request's body, so a change in spacing, attribute order or
// quoting on either side fails the test.
constexpr char kRetrieveServiceContent[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body>"
    "<RetrieveServiceContent xmlns=\"urn:hxm25\">"
    "<_this type=\"ServiceInstance\">ServiceInstance</_this>"
    "</RetrieveServiceContent></Body></Envelope>";

// Builds the exact log-in body expected on the wire. The arguments are inserted as they stand, so
// a caller with special characters must pass them already escaped. The locale argument is the
// whole element, or an empty string when no such element may appear.
std::string LoginBody(const std::string& user, const std::string& password,
                      const std::string& locale_element) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body>"
         "<Login xmlns=\"urn:hxm25\">"
         "<_this type=\"SessionManager\">SessionManager</_this>"
         "<userName>" +
         user + "</userName><password>" + password + "</password>" + locale_element +
         "</Login></Body></Envelope>";
}

TEST(Session, RetrievesServiceContentThenLogsInWithItsCookie) {
  Options options;
  options.instance_uuid = "0b5e6a1c-2f3d-4e5f-8a9b-0c1d2e3f4a5b";
  // Holds the three characters that XML text escapes, so the log-in body below must carry
  // p&lt;&amp;&gt;w while the server still has to accept the password as p<&>w.
  options.password = "p<&>w";
  auto server = StartServer(options);
  ASSERT_TRUE(server);

  auto session = Open(server->URL(), options.user_name, options.password);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(session->ServiceContent.About.InstanceUuid, "0b5e6a1c-2f3d-4e5f-8a9b-0c1d2e3f4a5b");
  ASSERT_TRUE(session->UserSession.has_value());
  EXPECT_EQ(session->UserSession->UserName, options.user_name);

  const auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/sdk");
    EXPECT_EQ(r.Header("Content-Type"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(r.Header("SOAPAction"), "urn:hxm25/7.0");
    // The credential is set as the URL's user information, which HTTP clients commonly turn into
    // basic authentication. It may travel only inside the log-in body.
    EXPECT_EQ(r.Header("Authorization"), "");
  }
  EXPECT_EQ(requests[0].body, kRetrieveServiceContent);
  // The first request has no cookie to send yet. The second must return the one the server issued
  // in between, which ties both calls to the same session.
  EXPECT_EQ(requests[0].cookie, "");
  EXPECT_EQ(requests[1].body,
            LoginBody("administrator@welkra.local", "p&lt;&amp;&gt;w", "<locale>en_US</locale>"));
  ASSERT_EQ(server->IssuedCookies().size(), 1u);
  EXPECT_EQ(requests[1].cookie, server->IssuedCookies()[0]);
}

TEST(Session, WithoutUserInformationOnlyTheServiceContentIsRead) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  auto url = corvane::ParseURL(server->URL());
  ASSERT_TRUE(url && *url);
  (*url)->User.reset();
  auto session = corvane::NewClient(**url);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  // The server was started from default options, so a fresh Options object supplies the expected
  // identifier.
  EXPECT_EQ(session->ServiceContent.About.InstanceUuid, Options{}.instance_uuid);
  EXPECT_FALSE(session->UserSession.has_value());
  // A single request shows that no log-in was attempted, not merely that its result was dropped.
  EXPECT_EQ(server->Requests().size(), 1u);
}

TEST(Session, LocaleAndEmptyPassword) {
  // In each row, env is what the client is configured with, locale is what the simulated server is
  // given, and element is what the log-in body must contain.
  struct Case {
    std::optional<std::string> env;  // NABRIX_LOCALE; nullopt: unset
    std::optional<std::string> locale;
    std::string password;
    std::string element;
  };
  // Unset and empty both fall back to en_US, and a lone underscore removes the element altogether,
  // so the body goes straight from the password to the closing Login tag. The last row checks that
  // an empty password is still sent, as an empty password element, instead of being taken for a
  // missing credential.
  const Case cases[] = {
      {std::nullopt, "en_US", "pw", "<locale>en_US</locale>"},
      {"", "en_US", "pw", "<locale>en_US</locale>"},
      {"_", std::nullopt, "pw", ""},
      {"de_DE", "de_DE", "pw", "<locale>de_DE</locale>"},
      {std::nullopt, "en_US", "", "<locale>en_US</locale>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)") + " password=" + c.password);
    // Must be in place before the session is opened, and ends with the iteration, so no row
    // inherits the locale of the one before.
    SettingsFrom settings(c.env, std::nullopt);
    Options options;
    options.locale = c.locale;
    options.password = c.password;
    auto server = StartServer(options);
    ASSERT_TRUE(server);
    auto session = Open(server->URL(), options.user_name, c.password);
    ASSERT_TRUE(session.has_value()) << session.error().message();
    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body, LoginBody(options.user_name, c.password, c.element));
  }
}

TEST(Session, Errors) {
  struct Case {
    std::string name;
    Answer service_content = Answer::kNormal;
    Answer login = Answer::kNormal;
    bool no_session_manager = false;
    // What the client sends. The server's own password is left at its default, so this value has
    // to equal that default for the other rows to reach the failure they describe; only the
    // wrong-password row changes it.
    std::string password = "Corvane!23";
    std::string error;  // exact, or a part of it when partial
    bool partial = false;
    // Two requests are the service content and the log-in. Rows that fail before the log-in set
    // this to 1.
    size_t requests = 2;
  };
  const Case cases[] = {
      {.name = "503 with a fault body",
       .service_content = Answer::kUnavailable,
       .error = R"(POST "/sdk": 503 Service Unavailable)",
       .requests = 1},
      {.name = "fault on the service content",
       .service_content = Answer::kFault,
       .error = "ServerFaultCode: A general system error occurred: simulated",
       .requests = 1},
      {.name = "fault on the log-in",
       .login = Answer::kFault,
       .error = "ServerFaultCode: A general system error occurred: simulated"},
      {.name = "typed detail",
       .login = Answer::kTypedFault,
       .error = "ServerFaultCode: InvalidLogin"},
      {.name = "no detail",
       .login = Answer::kFaultNoDetail,
       .error = "ServerFaultCode: unknown fault"},
      {.name = "wrong password",
       .password = "not-the-password",
       .error =
           "ServerFaultCode: Cannot complete login due to an incorrect user name or password."},
      {.name = "503 on the log-in",
       .login = Answer::kUnavailable,
       .error = R"(POST "/sdk": 503 Service Unavailable)"},
      {.name = "malformed service content",
       .service_content = Answer::kMalformed,
       .error = "RetrieveServiceContentResponse",
       .partial = true,
       .requests = 1},
      {.name = "empty body",
       .service_content = Answer::kEmptyBody,
       .error = "RetrieveServiceContentResponse",
       .partial = true,
       .requests = 1},
      {.name = "malformed log-in",
       .login = Answer::kMalformed,
       .error = "LoginResponse",
       .partial = true},
      {.name = "no session manager",
       .no_session_manager = true,
       .error = "session manager",
       .partial = true,
       .requests = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.service_content = c.service_content;
    options.login = c.login;
    options.no_session_manager = c.no_session_manager;
    auto server = StartServer(options);
    ASSERT_TRUE(server);
    auto session = Open(server->URL(), options.user_name, c.password);
    ASSERT_FALSE(session.has_value());
    const std::string& message = session.error().message();
    if (c.partial) {
      EXPECT_THAT(message, HasSubstr(c.error));
    } else {
      EXPECT_EQ(message, c.error);
    }
    // An error message may end up in logs, so it must contain neither the password nor a cookie.
    // Each row needs a non-empty password for this check, since an empty string is a substring of
    // every message.
    EXPECT_THAT(message, Not(HasSubstr(c.password)));
    for (const auto& cookie : server->IssuedCookies()) EXPECT_THAT(message, Not(HasSubstr(cookie)));
    // The exact count also shows that a failed call is not repeated and that nothing is sent after
    // it.
    EXPECT_EQ(server->Requests().size(), c.requests);
  }
}

// libcurl treats 127.0.0.1 and "localhost" as secure origins; a name below
// .localhost reaches the same listener without being one.
TEST(Session, SecureCookieOverPlainHTTP) {
  struct Case {
    std::optional<std::string> insecure_cookies;
    bool sent;
  };
  // Only the exact lower-case word true lets the cookie through; TRUE counts as off, like false or
  // an unset variable.
  const Case cases[] = {{std::nullopt, false}, {"false", false}, {"TRUE", false}, {"true", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.insecure_cookies.value_or("(unset)"));
    SettingsFrom settings(std::nullopt, c.insecure_cookies);
    Options options;
    options.secure_cookie = true;
    auto server = StartServer(options);
    ASSERT_TRUE(server);
    auto session = Open(fmt::format("http://corvane.localhost:{}/sdk", server->Port()),
                        options.user_name, options.password);
    const auto requests = server->Requests();
    // The log-in is sent in both outcomes. When the cookie is held back, it is the server that
    // rejects the call, which is why the failing rows expect a server fault and not a transport
    // error.
    ASSERT_EQ(requests.size(), 2u);
    if (c.sent) {
      EXPECT_TRUE(session.has_value()) << session.error().message();
      EXPECT_EQ(requests[1].cookie, server->IssuedCookies().at(0));
    } else {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error().message(), "ServerFaultCode: The session is not authenticated.");
      EXPECT_EQ(requests[1].cookie, "");
    }
  }
}

// ---- Certificates -------------------------------------------------------------

struct Pem {
  std::string cert;
  std::string key;
};

// One stateless deleter for three OpenSSL types: the pointer's type selects the overload, so each
// object reaches its own free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

// A certificate for key, signed by issuer (itself when null).
CertPtr MakeCert(EVP_PKEY* key, const char* cn, const char* san, X509* issuer,
                 EVP_PKEY* issuer_key) {
  // Gives every certificate made in this process a different serial number, since an issuer must
  // not use the same one twice.
  static long serial = 1;
  CertPtr cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extensions
  // added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Offsets are in seconds from now: valid from one hour ago until one day ahead. The start in the
  // past keeps the certificate from being not yet valid when it is used at once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  // Points into the certificate, which keeps ownership. The entry added next therefore changes the
  // subject in place, and the name must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension code the subject certificate, from whose public key the "hash"
  // key identifier is computed. The public key must therefore be set before this point.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  // The san argument also picks the role: null makes a CA that may sign certificates, and a value
  // makes a server certificate that may not.
  const std::pair<int, std::string> extensions[] = {
      {NID_basic_constraints, san ? "critical,CA:FALSE" : "critical,CA:TRUE"},
      {NID_key_usage, san ? "critical,digitalSignature" : "critical,keyCertSign,cRLSign"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, san ? san : ""},
  };
  for (const auto& [nid, value] : extensions) {
    // A CA has no alternative names, so it ends up with three extensions and a server certificate
    // with four.
    if (value.empty()) continue;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores its own copy, so this one still has to be freed.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // later change would invalidate it. Without an issuer key, the certificate is signed with its
  // own key.
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// Writes whichever of the two is not null. The key is written without a passphrase, as no cipher
// is given.
std::string ToPem(X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (cert) PEM_write_bio_X509(bio.get(), cert);
  if (key) PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The data pointer refers to memory owned by the BIO, so the text is copied out before the BIO
  // is released on return.
  return std::string(data, static_cast<size_t>(size));
}

// A throwaway CA and a server certificate that it signs for the given names.
struct TestPKI {
  Pem ca;
  Pem server;
};
TestPKI MakePKI(const char* san) {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  CertPtr ca = MakeCert(ca_key.get(), "throwaway test CA", nullptr, nullptr, nullptr);
  CertPtr server = MakeCert(server_key.get(), "corvane", san, ca.get(), ca_key.get());
  // Only PEM text leaves this function, as the OpenSSL objects are freed on return. The CA's key
  // is left empty because nothing has to be signed after this.
  return {{ToPem(ca.get(), nullptr), ""},
          {ToPem(server.get(), nullptr), ToPem(nullptr, server_key.get())}};
}

TEST(Session, ServerCertificateIsVerified) {
  TempDir dir("corvane-test");
  const TestPKI good = MakePKI("IP:127.0.0.1,DNS:localhost");
  const TestPKI wrong_host = MakePKI("DNS:corvane.example.com");
  const fs::path ca_file = fs::path(dir.path()) / "ca.crt";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a session can read it.
  std::ofstream(ca_file) << good.ca.cert << wrong_host.ca.cert;
  const fs::path empty_file = fs::path(dir.path()) / "none.crt";
  std::ofstream(empty_file) << "";

  struct Case {
    std::string name;
    const TestPKI* pki;
    std::optional<std::string> cert_file;  // SSL_CERT_FILE
    bool ok;
  };
  const Case cases[] = {
      {"CA not trusted (system roots)", &good, std::nullopt, false},
      {"CA not trusted (empty bundle)", &good, empty_file.string(), false},
      {"CA trusted", &good, ca_file.string(), true},
      {"CA trusted, host name not in the certificate", &wrong_host, ca_file.string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env("SSL_CERT_FILE", c.cert_file);
    Options options;
    options.cert_pem = c.pki->server.cert;
    options.key_pem = c.pki->server.key;
    auto server = StartServer(options);
    ASSERT_TRUE(server);
    // Stops the row if the server came up without TLS, since a session over plain HTTP would say
    // nothing about verification.
    ASSERT_THAT(server->URL(), ::testing::StartsWith("https://127.0.0.1:"));
    auto session = Open(server->URL(), options.user_name, options.password);
    if (c.ok) {
      ASSERT_TRUE(session.has_value()) << session.error().message();
      EXPECT_EQ(session->ServiceContent.About.InstanceUuid, options.instance_uuid);
      EXPECT_EQ(server->Requests().size(), 2u);
    } else {
      ASSERT_FALSE(session.has_value());
      EXPECT_THAT(session.error().message(), HasSubstr(server->URL()));
      // Verification fails during the handshake, before any HTTP is sent, so the server sees
      // neither a request nor the password.
      EXPECT_TRUE(server->Requests().empty());
    }
  }
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// The session manager has to be in this answer: without it the client gives up before the log-in,
// and the redirect rows would never reach the step they test.
constexpr char kServiceContentAnswer[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<soapenv:Body><RetrieveServiceContentResponse xmlns=\"urn:hxm25\"><returnval>"
    "<sessionManager type=\"SessionManager\">SessionManager</sessionManager>"
    "<about><instanceUuid>u-1</instanceUuid></about></returnval>"
    "</RetrieveServiceContentResponse></soapenv:Body></soapenv:Envelope>";

// A server that answers the service content and then misbehaves: the
// log-in, which carries the password, follows no redirect, neither to
// another origin nor to its own; an answer over the body cap and one that
// never comes fail the call.
TEST(Session, HostileServerFailsTheCallWithoutLeakingThePassword) {
  http_testing::EnvGuard env;
  http_testing::RawServer thief(
      [](const http_testing::RawRequest&) { return http_testing::Response("200 OK", "ok"); });
  // Differs from the tested server in both host name and port, so a redirect to it leaves the
  // origin.
  const std::string elsewhere = "http://localhost:" + std::to_string(thief.port()) + "/sdk";
  // 17 << 20 is 17825792 bytes, one mebibyte more than the 16777216 named in the expected error.
  const std::string flood(17 << 20, 'x');
  struct Case {
    const char* name;
    // Null in rows whose first call already fails. It also sets the expected request count, and
    // calling an empty std::function throws, so such a row must never get as far as the log-in.
    std::function<std::optional<std::string>(const http_testing::RawRequest&)> login;
    std::function<std::optional<std::string>(const http_testing::RawRequest&)> content;
    std::string error;
    std::chrono::seconds timeout = 30s;
  };
  auto content = [](const http_testing::RawRequest&) -> std::optional<std::string> {
    return http_testing::Response("200 OK", kServiceContentAnswer);
  };
  // Returns a handler that holds its own copy of the target, because the handler outlives this
  // call. Status 307 keeps the method and body, so a client that followed it would send the
  // password again.
  auto redirect = [](std::string to) {
    return [to](const http_testing::RawRequest&) -> std::optional<std::string> {
      return http_testing::Response("307 Temporary Redirect", "", {{"Location", to}});
    };
  };
  const Case cases[] = {
      {"307 elsewhere", redirect(elsewhere), content, "stopped after 0 redirects"},
      {"307 home", redirect("/sdk2"), content, "stopped after 0 redirects"},
      {"body over the cap", nullptr,
       [&](const http_testing::RawRequest&) -> std::optional<std::string> {
         return http_testing::Response("200 OK", flood);
       },
       "response body larger than 16777216 bytes"},
      {"no answer", nullptr,
       [](const http_testing::RawRequest&) -> std::optional<std::string> { return std::nullopt; },
       "time-out of 1s exceeded", 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_testing::RawServer server([&](const http_testing::RawRequest& req) {
      // Both calls are posted to the same path, so only the body tells them apart. The trailing
      // space matches the opening tag as it stands before its xmlns attribute.
      bool login = req.body.find("<Login ") != std::string::npos;
      return login ? c.login(req) : c.content(req);
    });
    auto url = corvane::ParseURL(server.Url("/sdk"));
    ASSERT_TRUE(url && *url);
    (*url)->User = corvane::Userinfo{"svc", "pa55-hostile", true};
    auto session = corvane::NewClient(**url, {.timeout = c.timeout});
    ASSERT_FALSE(session.has_value());
    EXPECT_THAT(session.error().message(), HasSubstr(c.error));
    EXPECT_THAT(session.error().message(), Not(HasSubstr("pa55-hostile")));
    // With a log-in handler, the two requests are the service content and the log-in itself. For
    // the redirect to /sdk2, a third would mean that it had been followed.
    EXPECT_EQ(server.Requests().size(), c.login ? 2u : 1u);
  }
  // Checked once after the loop, so it covers all the rows: the redirect target was never
  // contacted, not even without the password.
  EXPECT_EQ(thief.Requests().size(), 0u);
}

}  // namespace
