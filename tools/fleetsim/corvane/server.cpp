#include "fleetsim/corvane/server.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <pugixml.hpp>

namespace fleetsim::corvane {
namespace {

constexpr char kCookieName[] = "corvane_soap_session";
constexpr char kEnvelopeNamespace[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char kSchemaInstanceNamespace[] = "http://www.w3.org/2001/XMLSchema-instance";
constexpr char kNamespace[] = "urn:hxm25";

// The result has two digits per byte: RandomHex(20) gives 40 characters.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  std::string out;
  for (char c : raw) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

// Drops a namespace prefix: soapenv:Body and Body both give Body. Requests are matched this way,
// so a client may pick its own prefixes.
std::string_view LocalName(std::string_view qname) {
  const size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// Without a match the result is a null node. pugixml lets null nodes be queried, giving empty
// names and texts, so callers can chain lookups without checking each step.
pugi::xml_node Child(pugi::xml_node node, std::string_view local) {
  for (auto c : node.children()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
  }
  return {};
}

pugi::xml_node FirstElement(pugi::xml_node node) {
  return node.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; });
}

// pugixml may deliver a document in several pieces, so write appends; this also keeps the
// declaration that Envelope puts in first.
struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};

// A response envelope in the server's own style (prefixed SOAP namespace);
// fill completes its Body.
template <class Fill>
std::string Envelope(Fill fill) {
  pugi::xml_document doc;
  auto envelope = doc.append_child("soapenv:Envelope");
  envelope.append_attribute("xmlns:soapenv") = kEnvelopeNamespace;
  envelope.append_attribute("xmlns:xsd") = "http://www.w3.org/2001/XMLSchema";
  envelope.append_attribute("xmlns:xsi") = kSchemaInstanceNamespace;
  fill(envelope.append_child("soapenv:Body"));
  StringWriter writer;
  writer.out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // The declaration is already in the writer, so pugixml is told not to add its own; format_raw
  // adds no whitespace between elements.
  doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  // A member of a local is not moved implicitly on return, so without std::move the text would be
  // copied.
  return std::move(writer.out);
}

void AppendText(pugi::xml_node parent, const char* name, const std::string& text) {
  parent.append_child(name).text().set(text.c_str());
}

// detail_type empty: no detail element.
std::string FaultEnvelope(const std::string& fault_string, const std::string& detail_type) {
  return Envelope([&](pugi::xml_node body) {
    auto fault = body.append_child("soapenv:Fault");
    AppendText(fault, "faultcode", "ServerFaultCode");
    AppendText(fault, "faultstring", fault_string);
    if (detail_type.empty()) return;
    // For InvalidLogin this makes an InvalidLoginFault element whose xsi:type is InvalidLogin; the
    // xsi prefix is declared on the envelope. pugixml copies names and values, so the temporary
    // string may go.
    auto detail = fault.append_child("detail").append_child((detail_type + "Fault").c_str());
    detail.append_attribute("xmlns") = kNamespace;
    detail.append_attribute("xsi:type") = detail_type.c_str();
  });
}

void Reply(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "text/xml; charset=utf-8");
}

// SOAP 1.1 over HTTP sends faults with status 500.
void ReplyFault(httplib::Response& res, const std::string& fault_string,
                const std::string& detail_type) {
  Reply(res, 500, FaultEnvelope(fault_string, detail_type));
}

// One deleter for three OpenSSL types: unique_ptr picks the overload by pointer type.
struct Unique {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

platform::Result<std::unique_ptr<httplib::Server>> MakeTLSServer(const std::string& cert_pem,
                                                                 const std::string& key_pem) {
  // A memory BIO reads the caller's bytes in place, so both strings must outlive it.
  std::unique_ptr<BIO, Unique> cert_bio(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  std::unique_ptr<BIO, Unique> key_bio(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!cert_bio || !key_bio) return platform::Fail("corvane server: out of memory");
  std::unique_ptr<X509, Unique> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, Unique> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key) return platform::Fail("corvane server: unreadable certificate or key");
  // The callback runs inside the constructor, so capturing locals by reference works. The context
  // takes its own references to certificate and key, which may therefore be freed on return. When
  // the callback returns false, is_valid does too.
  auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    return SSL_CTX_use_certificate(&ctx, cert.get()) == 1 &&
           SSL_CTX_use_PrivateKey(&ctx, key.get()) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
  });
  if (!server->is_valid())
    return platform::Fail("corvane server: certificate and key do not match");
  return std::unique_ptr<httplib::Server>(std::move(server));
}

}  // namespace

// Names compare without regard to case, and the first match wins. The size check comes first so
// that std::equal cannot run past name. A missing header and an empty one both give an empty
// string.
std::string ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

// mu guards requests, cookies and the two answers in options. The other options and port are set
// before the thread starts and do not change afterwards, so they are read without it.
struct Server::Impl {
  Options options;
  std::unique_ptr<httplib::Server> http;
  std::thread thread;
  std::atomic<bool> listen_returned{false};
  int port = 0;

  mutable std::mutex mu;
  std::vector<ReceivedRequest> requests;
  std::vector<std::string> cookies;  // "name=value"

  void Serve(const httplib::Request& req, httplib::Response& res);
  void ServiceContent(httplib::Response& res, pugi::xml_node call);
  void Login(httplib::Response& res, pugi::xml_node call, const std::string& cookie_header);
};

void Server::Impl::Serve(const httplib::Request& req, httplib::Response& res) {
  ReceivedRequest record{req.method, req.path, {}, req.get_header_value("Cookie"), {}, req.body};
  for (const auto& [k, v] : req.headers) record.headers.emplace_back(k, v);

  pugi::xml_document doc;
  pugi::xml_node call;
  // A body that does not parse leaves call null and operation empty, and the request is still
  // recorded. It then ends in the MethodNotFound fault.
  if (doc.load_buffer(req.body.data(), req.body.size())) {
    call = FirstElement(Child(doc.document_element(), "Body"));
    record.operation = LocalName(call.name());
  }
  Answer answer = Answer::kNormal;
  {
    // The request is stored before any reply, so a client that has its answer can find the request
    // in Requests. The lock must end with this block: the handlers called below take mu
    // themselves, and std::mutex is not recursive.
    std::lock_guard lock(mu);
    requests.push_back(record);
    if (record.operation == "RetrieveServiceContent") answer = options.service_content;
    if (record.operation == "Login") answer = options.login;
  }

  switch (answer) {
    case Answer::kNormal:
      break;
    case Answer::kFault:
      return ReplyFault(res, options.fault_string, "SystemError");
    case Answer::kTypedFault:
      return ReplyFault(res, "", "InvalidLogin");
    case Answer::kFaultNoDetail:
      return ReplyFault(res, "", "");
    case Answer::kUnavailable:
      // A well-formed fault, so that a client which reads it gives itself away.
      return Reply(res, 503, FaultEnvelope("the body of a 503 answer", "SystemError"));
    // The text breaks off inside returnval with its elements still open, so it comes with status
    // 200 but cannot parse as XML.
    case Answer::kMalformed:
      return Reply(res, 200,
                   fmt::format("<?xml version=\"1.0\"?>\n<soapenv:Envelope xmlns:soapenv=\"{}\">"
                               "<soapenv:Body><{}Response xmlns=\"{}\"><returnval>",
                               kEnvelopeNamespace, record.operation, kNamespace));
    case Answer::kEmptyBody:
      return Reply(res, 200, Envelope([](pugi::xml_node) {}));
  }

  if (record.operation == "RetrieveServiceContent") return ServiceContent(res, call);
  if (record.operation == "Login") return Login(res, call, record.cookie);
  ReplyFault(res, fmt::format("Unable to resolve WSDL method name {}", record.operation),
             "MethodNotFound");
}

void Server::Impl::ServiceContent(httplib::Response& res, pugi::xml_node call) {
  // A missing _this reads as empty type and text, so it gets the same fault as a wrong one.
  const auto self = Child(call, "_this");
  if (std::string_view(self.attribute("type").value()) != "ServiceInstance" ||
      std::string_view(self.text().get()) != "ServiceInstance") {
    return ReplyFault(res, "The object has already been deleted or has not been completely created",
                      "ManagedObjectNotFound");
  }
  // Each successful call issues a further cookie and the earlier ones stay valid. Just name=value
  // is kept, since clients send back the pair without its attributes.
  const std::string cookie = fmt::format("{}={}", kCookieName, RandomHex(20));
  {
    std::lock_guard lock(mu);
    cookies.push_back(cookie);
  }
  res.set_header("Set-Cookie", fmt::format("{}; Path=/; HttpOnly{}", cookie,
                                           options.secure_cookie ? "; Secure" : ""));
  Reply(res, 200, Envelope([&](pugi::xml_node body) {
          auto response = body.append_child("RetrieveServiceContentResponse");
          response.append_attribute("xmlns") = kNamespace;
          auto rv = response.append_child("returnval");
          auto root = rv.append_child("rootFolder");
          root.append_attribute("type") = "Folder";
          root.text() = "group-d1";
          if (!options.no_session_manager) {
            auto manager = rv.append_child("sessionManager");
            manager.append_attribute("type") = "SessionManager";
            manager.text() = "SessionManager";
          }
          auto about = rv.append_child("about");
          AppendText(about, "name", "Corvane Server");
          AppendText(about, "version", "7.0.3");
          AppendText(about, "apiVersion", "7.0");
          AppendText(about, "instanceUuid", options.instance_uuid);
        }));
}

// Checks the cookie, then the target object, the user and password, and last the locale; the first
// that fails decides the fault. A login does not use up its cookie.
void Server::Impl::Login(httplib::Response& res, pugi::xml_node call,
                         const std::string& cookie_header) {
  bool known_cookie = false;
  {
    std::lock_guard lock(mu);
    for (const auto& issued : cookies) {
      // Cuts the header at semicolons and trims leading spaces: "a=1; b=2" is compared as a=1 and
      // b=2. A pair must match in full. After the last piece start passes the end of the header,
      // which stops the loop; an empty header never enters it.
      for (size_t start = 0; start < cookie_header.size();) {
        size_t end = cookie_header.find(';', start);
        if (end == std::string::npos) end = cookie_header.size();
        std::string_view pair = std::string_view(cookie_header).substr(start, end - start);
        while (pair.starts_with(' ')) pair.remove_prefix(1);
        known_cookie = known_cookie || pair == issued;
        start = end + 1;
      }
    }
  }
  if (!known_cookie)
    return ReplyFault(res, "The session is not authenticated.", "NotAuthenticated");
  const auto self = Child(call, "_this");
  if (options.no_session_manager ||
      std::string_view(self.attribute("type").value()) != "SessionManager" ||
      std::string_view(self.text().get()) != "SessionManager") {
    return ReplyFault(res, "The object has already been deleted or has not been completely created",
                      "ManagedObjectNotFound");
  }
  const auto user = Child(call, "userName");
  const auto password = Child(call, "password");
  if (!user || !password || user.text().get() != options.user_name ||
      password.text().get() != options.password) {
    return ReplyFault(res, "Cannot complete login due to an incorrect user name or password.",
                      "InvalidLogin");
  }
  const auto locale = Child(call, "locale");
  // The locale element must be present exactly when options.locale is set, and then equal it. The
  // first test also protects the dereference: if the element is there but the option is unset, the
  // second is not reached.
  if (static_cast<bool>(locale) != options.locale.has_value() ||
      (locale && locale.text().get() != *options.locale)) {
    return ReplyFault(res, "A specified parameter was not correct: locale", "InvalidLocale");
  }
  Reply(res, 200, Envelope([&](pugi::xml_node body) {
          auto response = body.append_child("LoginResponse");
          response.append_attribute("xmlns") = kNamespace;
          auto rv = response.append_child("returnval");
          // The key is made up for the reply and not stored.
          AppendText(rv, "key", RandomHex(16));
          AppendText(rv, "userName", options.user_name);
          AppendText(rv, "locale", options.locale.value_or(""));
        }));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Stop();
}

platform::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  // Either PEM text alone selects TLS, and the empty other one then makes MakeTLSServer fail.
  if (!options.cert_pem.empty() || !options.key_pem.empty()) {
    auto tls = MakeTLSServer(options.cert_pem, options.key_pem);
    if (!tls) return std::unexpected(tls.error());
    impl->http = std::move(*tls);
  } else {
    impl->http = std::make_unique<httplib::Server>();
  }
  impl->options = std::move(options);
  // The handler and the thread keep this raw pointer. It stays valid because moving the unique_ptr
  // does not move the Impl, and the destructor joins the thread before the Impl goes.
  Impl* self = impl.get();
  impl->http->Post(
      ".*", [self](const httplib::Request& req, httplib::Response& res) { self->Serve(req, res); });
  // Binding here, before the thread exists, makes the port known at once and lets a failure return
  // with nothing to join.
  impl->port = impl->http->bind_to_any_port("127.0.0.1");
  if (impl->port < 0) return platform::Fail("corvane server: cannot listen on 127.0.0.1");
  impl->thread = std::thread([self] {
    self->http->listen_after_bind();
    // Ends the wait below if the loop returns before is_running was ever seen true; otherwise
    // Start would hang.
    self->listen_returned = true;
  });
  // stop() only takes effect once the loop runs.
  while (!impl->http->is_running() && !impl->listen_returned) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Stop() {
  // After the first Stop the thread is no longer joinable, so later calls, including the
  // destructor's, do nothing.
  if (!impl_->thread.joinable()) return;
  impl_->http->stop();
  impl_->thread.join();
}

// Applies to requests that have not yet taken the lock in Serve; one already past it keeps the
// answer it read.
void Server::SetAnswers(Answer service_content, Answer login) {
  std::lock_guard lock(impl_->mu);
  impl_->options.service_content = service_content;
  impl_->options.login = login;
}

int Server::Port() const {
  return impl_->port;
}

std::string Server::URL() const {
  // Testing the certificate is enough: Start fails when only one of certificate and key is given.
  const bool tls = !impl_->options.cert_pem.empty();
  return fmt::format("{}://127.0.0.1:{}/sdk", tls ? "https" : "http", impl_->port);
}

// Returns a copy made under the lock, as Requests does, so the caller can read it while the server
// goes on.
std::vector<std::string> Server::IssuedCookies() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cookies;
}

std::vector<ReceivedRequest> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace fleetsim::corvane
