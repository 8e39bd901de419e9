// A simulated Corvane SOAP server for tests and the demo: answers
// RetrieveServiceContent and Login on 127.0.0.1, with knobs for faults, other
// statuses and broken answers, and a record of every request it received.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace fleetsim::corvane {

// How the server answers a call.
enum class Answer {
  kNormal,         // the call's result (Login checks credentials, locale and cookie)
  kFault,          // 500, a Fault with Options::fault_string and a typed detail
  kTypedFault,     // 500, a Fault with an empty fault string and a detail element
                   // typed xsi:type="InvalidLogin"
  kFaultNoDetail,  // 500, a Fault with an empty fault string and no detail
  kUnavailable,    // 503 Service Unavailable with a body
  kMalformed,      // 200 with a body that is not well-formed XML
  kEmptyBody,      // 200 with an envelope whose Body holds nothing
};

struct Options {
  std::string instance_uuid = "5e4c1a2b-77d0-4e8f-9a3b-0c1d2e3f4a5b";
  // Login accepts these; locale nullopt: the request must have no locale.
  std::string user_name = "administrator@welkra.local";
  std::string password = "Corvane!23";
  std::optional<std::string> locale = "en_US";
  // The service content names no session manager.
  bool no_session_manager = false;
  // The session cookie is marked Secure.
  bool secure_cookie = false;
  // PEM server certificate and key; both empty: plain HTTP.
  std::string cert_pem;
  std::string key_pem;
  Answer service_content = Answer::kNormal;
  Answer login = Answer::kNormal;
  std::string fault_string = "A general system error occurred: simulated";
};

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string cookie;     // the Cookie header; empty: none
  std::string operation;  // local name of the request element; empty: unreadable
  std::string body;

  // The first value of the header, compared without regard to case.
  std::string Header(std::string_view name) const;
};

class Server {
 public:
  // Listens on 127.0.0.1 with an ephemeral port and serves in a thread.
  static platform::Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();  // stops the listener and joins its thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Stop();
  // Changes how the two calls are answered from the next request on.
  void SetAnswers(Answer service_content, Answer login);
  int Port() const;
  // "https://127.0.0.1:PORT/sdk" ("http://..." without a certificate).
  std::string URL() const;
  // The session cookies that RetrieveServiceContent handed out, as
  // "name=value".
  std::vector<std::string> IssuedCookies() const;
  std::vector<ReceivedRequest> Requests() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fleetsim::corvane
