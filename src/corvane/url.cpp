/*
 * Turns a server address into a URL and renders URLs and quoted text back out. ParseURL adds a
 * missing scheme and hands the text to Parse, which cuts it from the outside in: fragment, scheme,
 * query, path, user information, host. User information is stored decoded, while path and query
 * stay percent-encoded for the wire. Errors quote the address through Redact and Quote, so a new
 * error path should go through the fail helper in Parse to keep passwords masked.
 */
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "corvane/corvane.h"
#include "corvane/internal.h"
#include "platform/strings/strings.h"

namespace corvane {
namespace {

using platform::Result;

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsAlnum(char c) {
  return IsAlpha(c) || IsDigit(c);
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool In(char c, std::string_view set) {
  return set.find(c) != std::string_view::npos;
}

// Decodes the UTF-8 sequence at the start of s; length 0 when it is not one.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  // Reads s[0] unconditionally, so s must not be empty. The bytes go through unsigned char because
  // a plain char may be negative.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  char32_t r = 0;
  char32_t min = 0;
  // Lead bytes 0xc0 and 0xc1 are left out, as they could only start overlong forms of ASCII. For
  // the bytes c3 a9, r starts as 3 and becomes (3 << 6) | 0x29 = 0xe9, with length 2.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, r = c & 0x1fu, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, r = c & 0x0fu, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, r = c & 0x07u, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < n) return {0, 0};
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0u) != 0x80u) return {0, 0};
    r = (r << 6) | (b(i) & 0x3fu);
  }
  // Refuses overlong forms, values past the end of Unicode and the surrogates, none of which are
  // valid UTF-8.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return {0, 0};
  return {r, n};
}

// The text with the password of its user information, if any, masked. Cuts
// generously: a password may hold the characters that end an authority.
std::string Redact(std::string_view text) {
  const size_t start = text.find("://");
  if (start == std::string_view::npos) return std::string(text);
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start + 3) return std::string(text);
  const size_t colon = text.find(':', start + 3);
  if (colon >= at) return std::string(text);
  return fmt::format("{}xxxxx{}", text.substr(0, colon + 1), text.substr(at));
}

// Percent-encodes the bytes that may not stand in a path or query as they
// are; escapes already there stay.
std::string Escape(std::string_view s, std::string_view also_allowed) {
  // "%" counts as allowed, which keeps existing escapes from being encoded twice. It also means
  // that a stray "%" passes, so Parse checks the path's escapes before calling this.
  return platform::strings::PercentEncode(s, std::string("!$&'()*+,;=:@/%").append(also_allowed));
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return false;
  for (char c : s) {
    if (!IsAlnum(c) && !In(c, "+-.")) return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    // "@" is accepted because Parse splits at the last one: in "a@b:c@host" the user information
    // is "a@b:c".
    if (!IsAlnum(c) && !In(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

// Takes the port with its colon. Empty text and a lone ":" are both valid, and the number's range
// is not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The reason why host is not a host with an optional port, or empty text.
std::string CheckHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    // The brackets keep the colons of an IPv6 address apart from the port: "[::1]:443" splits into
    // the name "::1" and the port ":443".
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    name = host.substr(1, close - 1);
    port = host.substr(close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!ValidOptionalPort(port)) {
    return fmt::format("invalid port {} after host", internal::Quote(port));
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      // Both hex digits must lie within the name, so a cut-off escape such as "%4" at the end is
      // refused before anything past the end is read.
      if (i + 2 >= name.size() || !IsHex(name[i + 1]) || !IsHex(name[i + 2])) {
        return fmt::format("invalid URL escape {}", internal::Quote(name.substr(i, 3)));
      }
    } else if (static_cast<unsigned char>(c) < 0x80 && !IsAlnum(c) &&
               !In(c, "-._~!$&'()*+,;=:[]<>\"")) {
      return fmt::format("invalid character {} in host name",
                         internal::Quote(std::string_view(&name[i], 1)));
    }
  }
  return {};
}

// Does s begin with a scheme: one or more letters, digits or underscores and
// "://"?
bool HasScheme(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (IsAlnum(s[i]) || s[i] == '_')) ++i;
  return i > 0 && s.substr(i).starts_with("://");
}

// Reads an absolute URL with an authority ("scheme://...").
Result<URL> Parse(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return platform::Failf("parse {}: {}", internal::Quote(Redact(text)), why);
  };
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be taken for
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("invalid control character in URL");
    }
  }
  // The fragment goes first and the query before the path, so a "?" in a fragment or a "/" in a
  // query is not taken for a separator.
  std::string_view rest = text.substr(0, text.find('#'));
  const size_t colon = rest.find(':');
  URL url;
  url.Scheme = rest.substr(0, colon);
  if (!ValidScheme(url.Scheme)) return fail("first path segment in URL cannot contain colon");
  for (char& c : url.Scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Skips three characters unchecked: ParseURL guarantees that "://" follows the first colon.
  rest.remove_prefix(colon + 3);  // "://"
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = Escape(rest.substr(q + 1), "?");
    rest = rest.substr(0, q);
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);

  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    // Never say more than this: the details would show part of the password.
    const std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // Splits at the first colon before decoding, so an escaped colon (%3A) can be part of the user
    // name and a password may hold plain colons.
    const size_t sep = info.find(':');
    std::string bad;
    std::string name = platform::strings::PercentDecode(info.substr(0, sep), &bad);
    std::string password = sep == std::string_view::npos
                               ? ""
                               : platform::strings::PercentDecode(info.substr(sep + 1), &bad);
    if (!ValidUserinfo(info) || !bad.empty()) return fail("invalid userinfo");
    // The flag tells "u:@h", an empty password, from "u@h", which has none.
    url.User = Userinfo{std::move(name), std::move(password), sep != std::string_view::npos};
  }
  if (std::string why = CheckHost(authority); !why.empty()) {
    // A password holding "/", "?" or "#" ends the authority early; the
    // details would then show part of it.
    return fail(Redact(text) == text ? why : "invalid host");
  }
  url.Host = authority;

  // Decoded just to find a bad escape; the decoded text is dropped because the path is kept
  // encoded.
  std::string bad;
  (void)platform::strings::PercentDecode(path, &bad);
  if (!bad.empty()) return fail(fmt::format("invalid URL escape {}", internal::Quote(bad)));
  url.Path = Escape(path, "");
  return url;
}

}  // namespace

namespace internal {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto [rune, len] = DecodeRune(s.substr(i));
    // A byte that starts no valid sequence is escaped by itself and reading resumes at the next
    // byte, so the loop always advances.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    // C1 controls, the no-break space and the soft hyphen do not print.
    if (rune <= 0xa0 || rune == 0xad) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(rune));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace internal

std::string URL::Endpoint() const {
  std::string out = fmt::format("{}://{}{}", Scheme, Host, Path);
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

Result<std::optional<URL>> ParseURL(std::string_view address) {
  if (address.empty()) return std::optional<URL>();
  const std::string text =
      HasScheme(address) ? std::string(address) : "https://" + std::string(address);
  auto url = Parse(text);
  if (!url) return std::unexpected(url.error());
  // Only an absent path is replaced: "host" gets "/sdk", while "host/" keeps "/".
  if (url->Path.empty()) url->Path = "/sdk";
  // With a user always present, NewClient logs in for every URL that comes from here, if need be
  // with an empty name and password.
  if (!url->User) url->User = Userinfo{"", "", true};
  return std::optional<URL>(std::move(*url));
}

}  // namespace corvane
