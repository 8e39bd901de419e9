// The bearer token every request must carry when one is configured.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace datastore {

class Token {
 public:
  explicit Token(std::string_view token);

  // Whether an Authorization header value carries the token, either as
  // "Bearer <token>" or as the password of "Basic <base64 user:password>"
  // (all a client that can only put a credential in its URL can send).
  // Compares in time that does not depend on where the texts differ.
  bool Allows(std::string_view authorization) const;

 private:
  std::array<unsigned char, 32> digest_;
};

// The token from the file (its content, leading and trailing white space
// dropped), else from the environment variable (the same); "" when neither
// is set. A token that is empty or only white space is an error: it must
// never read as "no token".
platform::Result<std::string> LoadToken(const std::string& file, const char* env_name);

}  // namespace datastore
