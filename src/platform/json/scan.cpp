/*
 * Finds where a JSON array can be cut into pieces without parsing it: at a top-level comma near
 * the window size, or at the bracket that closes the array. Classify turns 64 bytes into bit
 * masks, Escaped and PrefixXor take out what lies inside strings, and FindBoundary walks the
 * remaining brackets and commas while counting depth. Escape and string state carries from block
 * to block, so blocks must be taken in order. Bracket kinds are not matched: '}' lowers the depth
 * just as ']' does.
 */
#include "platform/json/internal/scan.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::json::internal {

namespace {

// Bit i stands for byte i of the block, so the lowest set bit is the earliest character.
struct Masks {
  std::uint64_t quote, backslash, open, close, comma;
};

#if defined(__SSE2__)
Masks Classify(const char* p) {
  Masks m{};
  const __m128i q = _mm_set1_epi8('"'), bs = _mm_set1_epi8('\\'), ob = _mm_set1_epi8('{'),
                os = _mm_set1_epi8('['), cb = _mm_set1_epi8('}'), cs = _mm_set1_epi8(']'),
                cm = _mm_set1_epi8(',');
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    auto bits = [&](__m128i x) {
      return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(x)))
             << (16 * k);
    };
    m.quote |= bits(_mm_cmpeq_epi8(v, q));
    m.backslash |= bits(_mm_cmpeq_epi8(v, bs));
    m.open |= bits(_mm_or_si128(_mm_cmpeq_epi8(v, ob), _mm_cmpeq_epi8(v, os)));
    m.close |= bits(_mm_or_si128(_mm_cmpeq_epi8(v, cb), _mm_cmpeq_epi8(v, cs)));
    m.comma |= bits(_mm_cmpeq_epi8(v, cm));
  }
  return m;
}
#else
Masks Classify(const char* p) {
  Masks m{};
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    switch (p[i]) {
      case '"':
        m.quote |= bit;
        break;
      case '\\':
        m.backslash |= bit;
        break;
      case '{':
      case '[':
        m.open |= bit;
        break;
      case '}':
      case ']':
        m.close |= bit;
        break;
      case ',':
        m.comma |= bit;
        break;
      default:
        break;
    }
  }
  return m;
}
#endif

// Bits of the characters that a backslash escapes; `prev` carries an escape
// that crosses into the next block.
std::uint64_t Escaped(std::uint64_t backslash, std::uint64_t& prev) {
  // A carried escape falls on bit 0 even if this block has no backslash, so both must be zero.
  if (backslash == 0 && prev == 0) return 0;
  backslash &= ~prev;
  const std::uint64_t follows = backslash << 1 | prev;
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;
  // The parity of a run's first position decides which characters after it are escaped. Two
  // backslashes and a quote (backslash 0b011) give follows 0b110 and the result 0b010: the second
  // backslash is escaped, the quote at bit 2 is not.
  const std::uint64_t odd_starts = backslash & ~kEven & ~follows;
  std::uint64_t even_starts;
  // Overflow means a run starting at an odd bit reached bit 63; its length is odd, so it escapes
  // the next block's first byte.
  prev = __builtin_add_overflow(odd_starts, backslash, &even_starts) ? 1 : 0;
  return (kEven ^ (even_starts << 1)) & follows;
}

// Bit i set when an odd number of quotes lies at or before i.
std::uint64_t PrefixXor(std::uint64_t x) {
  // Quotes at bits 2 and 5 give bits 2, 3 and 4: the opening quote counts as inside, the closing
  // one as outside.
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

}  // namespace

Boundary FindBoundary(std::string_view doc, std::size_t from, std::size_t window) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t last_comma = kNone;
  std::uint64_t prev_escaped = 0;
  std::uint64_t in_string_carry = 0;  // all ones while inside a string
  // `from` lies inside the array, after its "[", so depth 0 is reached at the array's own closing
  // bracket.
  long depth = 1;
  char tail[64];
  for (std::size_t base = from; base < doc.size(); base += 64) {
    const char* block = doc.data() + base;
    if (doc.size() - base < 64) {
      // Spaces set no mask bit, so the padding cannot yield a position past the end of the
      // document.
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, block, doc.size() - base);
      block = tail;
    }
    Masks m = Classify(block);
    const std::uint64_t quote = m.quote & ~Escaped(m.backslash, prev_escaped);
    const std::uint64_t in_string = PrefixXor(quote) ^ in_string_carry;
    in_string_carry = static_cast<std::uint64_t>(static_cast<std::int64_t>(in_string) >> 63);
    const std::uint64_t open = m.open & ~in_string;
    std::uint64_t brackets = (m.open | m.close) & ~in_string;
    const std::uint64_t comma = m.comma & ~in_string;
    // Without brackets the depth cannot change, and commas matter only at depth 1.
    if (brackets == 0 && (depth != 1 || comma == 0)) continue;

    std::uint64_t from_mask = ~std::uint64_t{0};  // bits at or after the segment start
    for (;;) {
      const std::uint64_t next = brackets & (~brackets + 1);  // lowest bracket, or 0
      const std::uint64_t segment = next ? (next - 1) & from_mask : from_mask;
      if (depth == 1) {
        for (std::uint64_t c = comma & segment; c != 0; c &= c - 1) {
          const std::size_t pos = base + static_cast<std::size_t>(__builtin_ctzll(c));
          // With window 100 and commas at offsets 40, 90 and 130, the one at 90 is returned. If
          // the first comma is at 130, that one is returned, so an element longer than the window
          // stays whole.
          if (pos - from >= window) {
            return {Boundary::kComma, last_comma != kNone ? last_comma : pos};
          }
          last_comma = pos;
        }
      }
      if (next == 0) break;
      const int bit = __builtin_ctzll(next);
      if (open & next) {
        ++depth;
      } else if (--depth == 0) {
        return {Boundary::kClose, base + static_cast<std::size_t>(bit)};
      }
      from_mask = bit == 63 ? 0 : ~((next << 1) - 1);
      brackets &= brackets - 1;
    }
  }
  return {Boundary::kEnd, doc.size()};
}

}  // namespace platform::json::internal
