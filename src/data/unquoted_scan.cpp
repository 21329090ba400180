#include "data/unquoted_scan.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace torvo::data {

namespace {

bool is_terminator(char c) { return c == '\n' || c == '\r'; }

// What a stretch of bytes holds: record starts, line terminators (CR LF once) and whether a quote.
struct Tally {
  std::uint64_t starts = 0;
  std::uint64_t lines = 0;
  bool quote = false;
};

// One byte: a record starts where a non-terminator follows a terminator; CR LF is one line.
inline void tally_byte(char c, char before, Tally& tally) {
  const bool terminator = is_terminator(c);
  tally.starts += !terminator && is_terminator(before);
  tally.lines += terminator && !(c == '\n' && before == '\r');
  tally.quote |= c == '"';
}

#if defined(__SSE2__)
// Per-lane counters of record starts and line terminators, and the lanes that met a quote. Each
// compare result is 0 or -1 a byte, so subtracting it counts in that byte's lane; the lanes are
// summed before they can pass 255.
struct LaneCounts {
  __m128i starts = _mm_setzero_si128();
  __m128i lines = _mm_setzero_si128();
  __m128i quotes = _mm_setzero_si128();

  // The 16 bytes at `p`, each with the byte before it: the vector is read again one byte earlier,
  // which costs less than shifting the previous one in.
  void add(const char* p) {
    const __m128i vn = _mm_set1_epi8('\n');
    const __m128i vr = _mm_set1_epi8('\r');
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1));
    const __m128i lf = _mm_cmpeq_epi8(v, vn);
    const __m128i terminator = _mm_or_si128(lf, _mm_cmpeq_epi8(v, vr));
    const __m128i cr_before = _mm_cmpeq_epi8(before, vr);
    const __m128i terminator_before = _mm_or_si128(cr_before, _mm_cmpeq_epi8(before, vn));
    starts = _mm_sub_epi8(starts, _mm_andnot_si128(terminator, terminator_before));
    lines = _mm_sub_epi8(lines, _mm_andnot_si128(_mm_and_si128(cr_before, lf), terminator));
    quotes = _mm_or_si128(quotes, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  }

  // Adds the lanes into the tally; false when a quote was met.
  bool sum_into(Tally& tally) const {
    tally.starts += lane_sum(starts);
    tally.lines += lane_sum(lines);
    tally.quote |= _mm_movemask_epi8(quotes) != 0;
    return !tally.quote;
  }

  static std::uint64_t lane_sum(__m128i counts) {
    const __m128i pairs = _mm_sad_epu8(counts, _mm_setzero_si128());
    return static_cast<std::uint64_t>(_mm_cvtsi128_si32(pairs)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(pairs, pairs)));
  }
};
#endif

// Tallies the bytes of [from, to), each with the byte before it (so `from` > 0 and data[from - 1]
// counts as context only). Stops early once a quote is seen. Reads nothing at or after `to`.
void tally_bytes(const char* data, std::size_t from, std::size_t to, Tally& tally) {
  std::size_t p = from;
#if defined(__SSE2__)
  // The hardware prefetcher alone leaves this loop waiting on memory about half the time.
  constexpr std::size_t kPrefetchAhead = 2048;
  constexpr std::size_t kLinesPerSum = 63;  // 4 vectors a line: 252 counts at most per lane
  while (to - p >= 64) {
    const std::size_t lines = std::min((to - p) / 64, kLinesPerSum);
    LaneCounts counts;
    for (std::size_t k = 0; k < lines; ++k, p += 64) {
      _mm_prefetch(data + p + kPrefetchAhead, _MM_HINT_T0);
      for (std::size_t v = 0; v < 64; v += 16) counts.add(data + p + v);
    }
    if (!counts.sum_into(tally)) return;
  }
  LaneCounts counts;
  for (; to - p >= 16; p += 16) counts.add(data + p);
  if (!counts.sum_into(tally)) return;
#endif
  for (; p < to; ++p) tally_byte(data[p], data[p - 1], tally);
}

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
  if (begin == end) return scan;
  // `begin` starts a record unless it is a terminator; a CR before it is not part of the stretch.
  // Records are counted below the limit only; past it, only lines and quotes. (With the limit at
  // `begin`, `end` is past `begin` only if it is a terminator, so no record is counted.)
  Tally counted, rest;
  tally_byte(data[begin], '\n', counted);
  const std::size_t split = std::max(limit, begin + 1);
  tally_bytes(data, begin + 1, split, counted);
  if (!counted.quote) tally_bytes(data, split, end, rest);
  if (counted.quote || rest.quote) return std::nullopt;
  scan.records = counted.starts;
  scan.lines = counted.lines + rest.lines;
  return scan;
}

}  // namespace torvo::data
