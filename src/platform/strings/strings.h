// Small text helpers over ASCII that several layers need. None of them looks
// at the locale: a byte outside ASCII is never a space, a letter or a digit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform::strings {

// The characters isspace accepts in the "C" locale.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

// s without the characters of chars at either end.
std::string_view Trim(std::string_view s, std::string_view chars = kSpace);

// s with ASCII upper-case letters made lower case; other bytes unchanged.
std::string Lower(std::string_view s);

// The parts of s between separators, empty ones included: n separators give
// n + 1 parts, so "" gives one empty part. The views point into s.
std::vector<std::string_view> Split(std::string_view s, char sep);

// s with every byte percent-encoded ("%2F", upper-case hex) except ASCII
// letters, digits, the unreserved marks "-._~" and the bytes in keep.
std::string PercentEncode(std::string_view s, std::string_view keep = {});

// s with every valid percent escape decoded; an invalid one ("%" not followed
// by two hex digits) stays as it stands, and the first is put in *bad when
// bad is given (left alone when there is none).
std::string PercentDecode(std::string_view s, std::string* bad = nullptr);

// Standard base64 with padding, as Secret data, kubeconfig "-data" fields and
// HTTP Basic credentials carry it: a length that is a multiple of four, "="
// only as the last one or two characters, no whitespace (callers drop what
// their format allows).
Result<std::string> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::string_view bytes);

// A decimal integer of digits only (no sign, no blanks) that fits; nullopt
// otherwise.
std::optional<std::uint64_t> ParseDecimal(std::string_view s);

// A byte count written as a Kubernetes quantity: a decimal number (digits,
// optionally a point and more digits) and an optional suffix, binary (Ki Mi
// Gi Ti Pi Ei) or decimal (k M G T P E). A fraction of a byte is rounded up,
// as Kubernetes does. No sign, exponent or blank; nullopt for anything else
// and for a count beyond 64 bits.
std::optional<std::uint64_t> ParseByteQuantity(std::string_view s);

}  // namespace platform::strings
