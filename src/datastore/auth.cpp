/*
 * Checks requests against one shared token. LoadToken reads a token from a file or an environment
 * variable, Token keeps the SHA-256 digest of its text, and Allows takes a candidate out of an
 * Authorization value, hashes it the same way and compares the two digests.
 */
#include "datastore/auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/strings/strings.h"

namespace datastore {

namespace strings = platform::strings;

namespace {

std::array<unsigned char, 32> Digest(std::string_view text) {
  std::array<unsigned char, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// Setting bit 0x20 ignores the case of letters, so word must consist of letters. The space after
// it is required: "Bearerx" does not match.
bool StartsWithWord(std::string_view text, std::string_view word) {
  if (text.size() <= word.size() || text[word.size()] != ' ') return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if ((text[i] | 0x20) != (word[i] | 0x20)) return false;
  }
  return true;
}

}  // namespace

// Digests of equal length are compared, so neither the token's length nor
// the place of the first difference shows in the time taken.
Token::Token(std::string_view token) : digest_(Digest(token)) {}

bool Token::Allows(std::string_view authorization) const {
  authorization = strings::Trim(authorization);
  std::string candidate;
  if (StartsWithWord(authorization, "Bearer")) {
    candidate = std::string(strings::Trim(authorization.substr(7)));
  } else if (StartsWithWord(authorization, "Basic")) {
    auto decoded = strings::DecodeBase64(strings::Trim(authorization.substr(6)));
    if (!decoded) return false;
    auto colon = decoded->find(':');
    // The user name is ignored and the first colon ends it, so the password may hold colons
    // itself: "Basic eDp0b2s=" decodes to "x:tok" and gives "tok".
    if (colon == std::string::npos) return false;
    candidate = decoded->substr(colon + 1);
  } else {
    return false;
  }
  auto given = Digest(candidate);
  OPENSSL_cleanse(candidate.data(), candidate.size());
  return CRYPTO_memcmp(given.data(), digest_.data(), digest_.size()) == 0;
}

platform::Result<std::string> LoadToken(const std::string& file, const char* env_name) {
  std::string token;
  // A named file takes precedence, and its failure is returned without falling back to the
  // variable. With no file and the variable unset, the result is empty text and no error, which
  // the caller must tell apart.
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return platform::Failf("cannot read the token file {}", file);
    std::ostringstream content;
    content << in.rdbuf();
    token = std::string(strings::Trim(content.str()));
    if (token.empty()) return platform::Failf("the token file {} is empty or blank", file);
  } else if (const char* env = std::getenv(env_name); env != nullptr) {
    token = std::string(strings::Trim(env));
    if (token.empty()) return platform::Failf("{} is set but empty or blank", env_name);
  }
  return token;
}

}  // namespace datastore
