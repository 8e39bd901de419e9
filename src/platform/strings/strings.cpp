/*
 * Works on text byte by byte and independent of locale: trimming and splitting, percent and base64
 * coding, and strict parsing of counts and byte quantities. Trimming and splitting return views
 * into the caller's text, which must outlive them; the rest return values of their own. Bad input
 * is reported in three ways: number parsing gives an empty optional, base64 decoding an error, and
 * percent decoding carries on and hands back the first bad escape.
 */
#include "platform/strings/strings.h"

#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace platform::strings {

namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string_view Trim(std::string_view s, std::string_view chars) {
  const auto begin = s.find_first_not_of(chars);
  // Nothing is left to keep: the result is an empty view at the end of s, still pointing into it.
  if (begin == std::string_view::npos) return s.substr(s.size());
  return s.substr(begin, s.find_last_not_of(chars) - begin + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A to Z pass through, so UTF-8 sequences stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Gives one part more than there are separators: "a,,b" yields "a", "" and "b", and an empty text
// yields one empty part.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto pos = s.find(sep);
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

// A percent sign is itself encoded unless keep holds it, so encoding twice changes the text again.
std::string PercentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsAlnum(c) || std::string_view("-._~").find(c) != std::string_view::npos ||
        keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Where char is signed, a byte from 0x80 up would be negative and index outside kHex.
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// A malformed escape stays in the output as it stands: "100%zz" comes back unchanged with bad set
// to "%zz". Nothing is written to bad when all escapes are valid, so the caller must start with it
// empty to tell the cases apart. A plus sign is not turned into a space.
std::string PercentDecode(std::string_view s, std::string* bad) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  bool clean = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
    } else if (i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      // substr stops at the end of the text, so a cut-off "%4" is reported as those two
      // characters.
      if (clean && bad != nullptr) *bad = std::string(s.substr(i, 3));
      clean = false;
      out += s[i];
    }
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0)
    return platform::Fail("illegal base64 data: length is not a multiple of 4");
  // Keeps the length within the int that the OpenSSL call takes.
  if (text.size() > std::numeric_limits<int>::max() / 2)
    return platform::Fail("base64 data too long");
  // OpenSSL reads "=" anywhere as a zero and trims surrounding whitespace:
  // both are refused here first.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // At most two "=" count as padding, so a third is caught here: "A===" fails at byte 1.
  if (auto bad = text.substr(0, text.size() - pad).find_first_not_of(kAlphabet);
      bad != std::string_view::npos) {
    return platform::Failf("illegal base64 data at input byte {}", bad);
  }
  // Four characters always decode to three bytes, padding included: "TQ==" fills three bytes here
  // and is cut to the single byte "M" below.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return platform::Fail("illegal base64 data");
  // The padding decodes to zero bytes that are no data.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // In pieces of a size that OpenSSL's int lengths hold, whole groups of three.
  constexpr std::size_t kPiece = 3 << 20;
  // Only the last piece can end in an incomplete group, so "=" can appear only at the very end of
  // the joined output.
  for (std::size_t i = 0; i < bytes.size(); i += kPiece) {
    const std::string_view piece = bytes.substr(i, kPiece);
    const std::size_t at = out.size();
    out.resize(at + (piece.size() + 2) / 3 * 4 + 1);  // with the NUL it writes
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                  reinterpret_cast<const unsigned char*>(piece.data()),
                                  static_cast<int>(piece.size()));
    // Drops the NUL, so that the next piece follows directly on the encoded characters.
    out.resize(at + static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// Wide enough for a 64-bit count times any multiplier.
__extension__ typedef unsigned __int128 Wide;

// True for an empty text; callers that need a digit check for that themselves.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The multiplier of a quantity's suffix; 0 for one that is not a suffix.
std::uint64_t SuffixMultiplier(std::string_view suffix) {
  // Both tables share one index, the power of the unit: at index 2, "M" gives 1000000 and "Mi"
  // gives 1 << 20. The empty suffix gives 1.
  static constexpr std::string_view kDecimal[] = {"", "k", "M", "G", "T", "P", "E"};
  static constexpr std::string_view kBinary[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
  std::uint64_t decimal = 1;
  for (std::size_t i = 0; i < std::size(kDecimal); ++i, decimal *= 1000) {
    if (suffix == kDecimal[i]) return decimal;
    if (suffix == kBinary[i]) return std::uint64_t{1} << (10 * i);
  }
  return 0;
}

}  // namespace

std::optional<std::uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty() || !AllDigits(s)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since a wrapped value could not be told from a valid one. After
    // 1844674407370955161 a final 5 still fits and a 6 does not.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Fractions of a byte round up: "1.5Ki" is 1024 + 512 = 1536, and "1.0001k" is 1001. Signs, spaces
// and exponents end up in the suffix, match none and are refused.
std::optional<std::uint64_t> ParseByteQuantity(std::string_view s) {
  const std::size_t number_end = s.find_first_not_of("0123456789.");
  const std::string_view number = s.substr(0, number_end);
  const std::uint64_t multiplier =
      SuffixMultiplier(number_end == std::string_view::npos ? "" : s.substr(number_end));
  if (multiplier == 0) return std::nullopt;
  const std::size_t point = number.find('.');
  const std::string_view whole = number.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
  // "1." and ".5" are quantities; "." and "1.2.3" are not.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  // A second point lands in the fraction and is refused here.
  if (!AllDigits(fraction)) return std::nullopt;
  const auto integer = whole.empty() ? std::optional<std::uint64_t>(0) : ParseDecimal(whole);
  if (!integer) return std::nullopt;
  Wide total = static_cast<Wide>(*integer) * multiplier;
  // The fraction's digits beyond the 19th cannot reach a whole byte of any
  // multiplier but by rounding up, which any non-zero digit among them does.
  const std::string_view kept = fraction.substr(0, 19);
  // With 19 digits and the largest multiplier, 1 << 60, the numerator stays below 2^124, so Wide
  // cannot overflow.
  Wide numerator = 0, denominator = 1;
  for (char c : kept) {
    numerator = numerator * 10 + static_cast<unsigned>(c - '0');
    denominator *= 10;
  }
  numerator *= multiplier;
  const bool beyond = fraction.size() > kept.size() &&
                      fraction.substr(kept.size()).find_first_not_of('0') != std::string_view::npos;
  total += numerator / denominator + ((numerator % denominator != 0 || beyond) ? 1 : 0);
  // Checked only after the fraction is added, because rounding up can carry past the limit:
  // "18446744073709551615.1" is refused.
  if (total > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(total);
}

}  // namespace platform::strings
