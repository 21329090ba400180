// Stable sorts of a node's rows by one feature: by an order key of the value (radix sort of 64-bit
// keys), or by the value's column rank (fewer, narrower radix passes).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

namespace torvo {

// An unsigned key whose order is the numeric order of the doubles, -0.0 and 0.0 equal, every NaN
// last: a total order, so the sort is well defined for any input.
inline std::uint64_t order_key(double v) {
  if (std::isnan(v)) return std::numeric_limits<std::uint64_t>::max();
  if (v == 0.0) v = 0.0;
  const auto bits = std::bit_cast<std::uint64_t>(v);
  constexpr std::uint64_t kSign = 0x8000000000000000ull;
  return (bits & kSign) ? ~bits : (bits | kSign);
}

struct SortItem {
  std::uint64_t key;
  std::uint32_t pos;
};

// Stable ascending sort by key (ties keep their order). `tmp` has at least items.size() slots.
void stable_sort_items(std::span<SortItem> items, std::span<SortItem> tmp);

struct RankItem {
  std::uint32_t key;
  std::uint32_t pos;
};

// Stable ascending sort by key, every key below 2^bits: radix passes of at most 11 bits.
void stable_sort_ranks(std::span<RankItem> items, std::span<RankItem> tmp, unsigned bits);

}  // namespace torvo
