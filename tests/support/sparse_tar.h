// A tar entry that claims any size while holding only its last bytes: a
// GNU sparse header written by hand, since libarchive's writers take the
// holes as data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

namespace sparse_tar_internal {

// Octal with a NUL where it fits, else base-256 as GNU tar writes big numbers.
inline void PutNumber(std::string& block, std::size_t at, std::size_t len, std::uint64_t n) {
  std::string octal;
  for (std::uint64_t v = n; v != 0; v >>= 3) octal.insert(octal.begin(), char('0' + (v & 7)));
  if (octal.empty()) octal = "0";
  if (octal.size() < len) {
    octal.insert(0, len - 1 - octal.size(), '0');
    block.replace(at, octal.size(), octal);
    return;
  }
  block[at] = static_cast<char>(0x80);
  for (std::size_t i = len - 1; i > 0; --i, n >>= 8) block[at + i] = static_cast<char>(n & 0xff);
}

}  // namespace sparse_tar_internal

// One regular file entry named name, size bytes long, all a hole but for
// tail at its end. Entries concatenate; TarEnd() closes the archive.
inline std::string SparseTarEntry(std::string_view name, std::uint64_t size,
                                  std::string_view tail) {
  using sparse_tar_internal::PutNumber;
  std::string h(512, '\0');
  h.replace(0, std::min<std::size_t>(name.size(), 99), name.substr(0, 99));
  PutNumber(h, 100, 8, 0644);
  PutNumber(h, 108, 8, 0);
  PutNumber(h, 116, 8, 0);
  PutNumber(h, 124, 12, tail.size());  // what the archive holds
  PutNumber(h, 136, 12, 1709280000);
  h[156] = 'S';
  h.replace(257, 8, std::string_view("ustar  \0", 8));
  PutNumber(h, 386, 12, size - tail.size());  // the one data region
  PutNumber(h, 398, 12, tail.size());
  PutNumber(h, 483, 12, size);  // the real size
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string chk(7, '\0');
  for (int i = 5; i >= 0; --i, sum >>= 3) chk[static_cast<std::size_t>(i)] = char('0' + (sum & 7));
  chk += ' ';
  h.replace(148, 8, chk);
  std::string data(tail);
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return h + data;
}

inline std::string TarEnd() {
  return std::string(1024, '\0');
}

}  // namespace testsupport
