#include "data/unquoted_scan.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace torvo::data {

namespace {

bool is_terminator(char c) { return c == '\n' || c == '\r'; }

// Bit i set where byte i of the 64 at `p` is LF (into `lf`), CR (into `cr`) or a double quote.
inline void byte_masks(const char* p, std::uint64_t& lf, std::uint64_t& cr, std::uint64_t& quote) {
  lf = 0;
  cr = 0;
  quote = 0;
#if defined(__SSE2__)
  const __m128i vn = _mm_set1_epi8('\n');
  const __m128i vr = _mm_set1_epi8('\r');
  const __m128i vq = _mm_set1_epi8('"');
  const auto bits = [](__m128i hits, int i) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hits))) << (16 * i);
  };
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    lf |= bits(_mm_cmpeq_epi8(v, vn), i);
    cr |= bits(_mm_cmpeq_epi8(v, vr), i);
    quote |= bits(_mm_cmpeq_epi8(v, vq), i);
  }
#else
  for (int i = 0; i < 64; ++i) {
    if (p[i] == '\n') lf |= std::uint64_t{1} << i;
    if (p[i] == '\r') cr |= std::uint64_t{1} << i;
    if (p[i] == '"') quote |= std::uint64_t{1} << i;
  }
#endif
}

// Set bits of a word, without the library call that the baseline instruction set compiles to.
inline std::uint64_t bit_count(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555);
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return (x * 0x0101010101010101) >> 56;
}

// The bits below `n` (0 to 64).
inline std::uint64_t low_bits(std::size_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

}  // namespace

std::optional<UnquotedScan> scan_unquoted(const char* data, std::size_t size, std::size_t begin, std::size_t limit) {
  limit = std::clamp(limit, begin, size);
  // A limit inside a record moves to that record's end; then empty lines are skipped.
  std::size_t end = limit;
  if (end > begin && !is_terminator(data[end - 1])) {
    while (end < size && !is_terminator(data[end])) ++end;
  }
  while (end < size && is_terminator(data[end])) ++end;

  UnquotedScan scan;
  scan.end = end;
  std::uint64_t after_terminator = 1;  // `begin` starts a record unless it is a terminator
  for (std::size_t base = begin; base < end; base += 64) {
    const std::uint64_t keep = low_bits(end - base);
    std::uint64_t lf, cr, quote;
    byte_masks(data + base, lf, cr, quote);
    if ((quote & keep) != 0) return std::nullopt;
    lf &= keep;
    cr &= keep;
    const std::uint64_t terminators = lf | cr;
    const std::uint64_t starts = ~terminators & keep & ((terminators << 1) | after_terminator);
    scan.records += bit_count(starts & low_bits(limit > base ? limit - base : 0));
    // A CR right before an LF is one terminator with it.
    const std::uint64_t lf_next = (keep >> 63) != 0 && base + 64 < size && data[base + 64] == '\n';
    const std::uint64_t lone_cr = cr & ~((lf >> 1) | (lf_next << 63));
    scan.lines += bit_count(lf) + bit_count(lone_cr);
    after_terminator = terminators >> 63;
  }
  return scan;
}

}  // namespace torvo::data
