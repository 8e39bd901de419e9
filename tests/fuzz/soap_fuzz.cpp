// The readers of the Corvane server's SOAP responses. The first byte picks
// the HTTP status, the rest is the body. A log-in request made from what a
// response held must carry those texts unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include <pugixml.hpp>

#include "corvane/internal.h"
#include "fuzz.h"

namespace {

// The request's text of that element, as an XML reader on the server sees it.
std::string RequestText(const std::string& request, const char* element) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(request.data(), request.size());
  fuzz::Check(static_cast<bool>(parsed), "a log-in request that is not well-formed XML");
  auto login = doc.child("Envelope").child("Body").child("Login");
  fuzz::Check(static_cast<bool>(login.child(element)), "a log-in request without its texts");
  return login.child(element).text().get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  static constexpr int kStatuses[] = {200, 500, 404, 302};
  platform::http::Response response;
  response.status = kStatuses[data[0] % 4];
  response.body.assign(fuzz::Bytes(data + 1, size - 1));

  auto content = corvane::internal::ReadServiceContent(response, "/sdk");
  auto login = corvane::internal::ReadLogin(response, "/sdk");
  if (!content || !content->SessionManager || !login) return 0;
  // Texts of the response as credentials: any text without NUL goes out whole.
  const std::string& user = login->UserName;
  const std::string& password = login->Key;
  auto request = corvane::internal::LoginRequest(*content->SessionManager, user, password,
                                                 content->About.InstanceUuid);
  if (!request) return 0;
  fuzz::Check(RequestText(*request, "userName") == user, "the user name changed on the way out");
  fuzz::Check(RequestText(*request, "password") == password, "the password changed on the way out");
  return 0;
}
