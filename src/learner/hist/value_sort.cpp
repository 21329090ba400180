#include "learner/hist/value_sort.hpp"

#include <array>
#include <bit>
#include <cstddef>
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

}  // namespace

void sort_doubles(std::vector<double>& values, std::vector<std::uint64_t>& scratch) {
  const std::size_t n = values.size();
  if (n < 2) return;
  // The keys pass back and forth between the two halves of `scratch`.
  scratch.resize(2 * n);
  std::uint64_t* from = scratch.data();
  std::uint64_t* to = scratch.data() + n;
  std::vector<std::array<std::size_t, kBuckets>> counts(kDigits);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = key_of(values[i]);
    from[i] = k;
    for (std::size_t d = 0; d < kDigits; ++d) ++counts[d][(k >> (kBits * d)) & (kBuckets - 1)];
  }
  for (std::size_t d = 0; d < kDigits; ++d) {
    std::array<std::size_t, kBuckets>& c = counts[d];
    const unsigned shift = static_cast<unsigned>(kBits * d);
    // A digit every key shares moves nothing.
    if (c[(from[0] >> shift) & (kBuckets - 1)] == n) continue;
    std::size_t total = 0;
    for (std::size_t& slot : c) {
      const std::size_t here = slot;
      slot = total;
      total += here;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t k = from[i];
      to[c[(k >> shift) & (kBuckets - 1)]++] = k;
    }
    std::swap(from, to);
  }
  for (std::size_t i = 0; i < n; ++i) values[i] = value_of(from[i]);
}

}  // namespace torvo
