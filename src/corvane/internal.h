// The pieces of the session that work without a network, exposed for tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/corvane.h"
#include "platform/http/http.h"
#include "platform/result.h"

namespace corvane::internal {

inline constexpr char kEnvelopeNamespace[] = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr char kSchemaInstanceNamespace[] = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr char kNamespace[] = "urn:hxm25";
inline constexpr char kVersion[] = "7.0";

// text in double quotes with Go's escapes (the %q verb).
std::string Quote(std::string_view text);

// The request bodies, declaration and envelope.
std::string RetrieveServiceContentRequest();
// Fails for text that XML cannot carry whole (a NUL byte).
platform::Result<std::string> LoginRequest(const ManagedObjectReference& session_manager,
                                           std::string_view user_name, std::string_view password,
                                           const std::optional<std::string>& locale);

// A call's response to its result or the call's error; path is the
// endpoint's path for the error of an unexpected status.
platform::Result<ServiceContent> ReadServiceContent(const platform::http::Response& response,
                                                    std::string_view path);
platform::Result<UserSession> ReadLogin(const platform::http::Response& response,
                                        std::string_view path);

}  // namespace corvane::internal
