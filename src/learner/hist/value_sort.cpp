#include "learner/hist/value_sort.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

namespace torvo {

namespace {

constexpr std::uint64_t kSign = std::uint64_t{1} << 63;

// A key whose unsigned order is the doubles' order: negatives have every bit flipped, the rest
// only the sign bit.
inline std::uint64_t key_of(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

inline double value_of(std::uint64_t key) {
  return std::bit_cast<double>((key & kSign) != 0 ? key & ~kSign : ~key);
}

// Six passes of 11-bit digits (the last holds the top 9 bits): fewer passes than bytes take, with
// count tables that still fit the first-level cache.
constexpr unsigned kBits = 11;
constexpr std::size_t kDigits = 6;
constexpr std::size_t kBuckets = std::size_t{1} << kBits;

// A key kept in a double's cell as its bit pattern (which may be a NaN's: copied, never computed with).
inline void store_key(double* cell, std::uint64_t key) { std::memcpy(cell, &key, sizeof key); }
inline std::uint64_t load_key(const double* cell) {
  std::uint64_t key;
  std::memcpy(&key, cell, sizeof key);
  return key;
}

}  // namespace

void sort_doubles(std::span<double> values, std::vector<std::uint64_t>& scratch) {
  const std::size_t n = values.size();
  if (n < 2) return;
  // The keys pass back and forth between `scratch` and the values' own cells.
  scratch.resize(n);
  std::uint64_t* keys = scratch.data();
  double* cells = values.data();
  std::vector<std::array<std::size_t, kBuckets>> counts(kDigits);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = key_of(cells[i]);
    keys[i] = k;
    for (std::size_t d = 0; d < kDigits; ++d) ++counts[d][(k >> (kBits * d)) & (kBuckets - 1)];
  }
  bool in_keys = true;
  for (std::size_t d = 0; d < kDigits; ++d) {
    std::array<std::size_t, kBuckets>& c = counts[d];
    const unsigned shift = static_cast<unsigned>(kBits * d);
    // A digit every key shares moves nothing.
    const std::uint64_t first = in_keys ? keys[0] : load_key(cells);
    if (c[(first >> shift) & (kBuckets - 1)] == n) continue;
    std::size_t total = 0;
    for (std::size_t& slot : c) {
      const std::size_t here = slot;
      slot = total;
      total += here;
    }
    if (in_keys) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = keys[i];
        store_key(cells + c[(k >> shift) & (kBuckets - 1)]++, k);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = load_key(cells + i);
        keys[c[(k >> shift) & (kBuckets - 1)]++] = k;
      }
    }
    in_keys = !in_keys;
  }
  for (std::size_t i = 0; i < n; ++i) cells[i] = value_of(in_keys ? keys[i] : load_key(cells + i));
}

}  // namespace torvo
