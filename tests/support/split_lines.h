// Text cut into lines the way Python's str.splitlines cuts it, the broadest
// line reader in common use: at LF, CR, CR LF, VT, FF, FS, GS, RS and the
// UTF-8 forms of U+0085, U+2028 and U+2029. A last line without its end
// counts; an empty text has no lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

inline std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) {
      len = 1;
    } else if (c == '\r') {
      len = text.substr(i, 2) == "\r\n" ? 2 : 1;
    } else if (text.substr(i, 2) == "\xc2\x85") {
      len = 2;
    } else if (text.substr(i, 3) == "\xe2\x80\xa8" || text.substr(i, 3) == "\xe2\x80\xa9") {
      len = 3;
    }
    if (len == 0) {
      ++i;
      continue;
    }
    lines.emplace_back(text.substr(start, i - start));
    i += len;
    start = i;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

}  // namespace testsupport
