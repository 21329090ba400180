/*
 * Implements both stable sorts. Runs of up to 48 items use insertion sort; longer ones use
 * least-significant-digit radix passes that alternate between items and tmp. SortItem keys take up
 * to eight byte passes, and RankItem keys take ceil(bits / 11) passes of equal width.
 */
#include "learner/tree/row_sort.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace torvo {

namespace {

// Short runs are sorted by (stable) insertion, longer ones by radix passes.
constexpr std::size_t kInsertionSortMax = 48;

template <class Item>
void insertion_sort_by_key(std::span<Item> items) {
  for (std::size_t i = 1; i < items.size(); ++i) {
    const Item it = items[i];
    std::size_t j = i;
    // The strict comparison stops at equal keys, keeping ties in input order.
    while (j > 0 && items[j - 1].key > it.key) {
      items[j] = items[j - 1];
      --j;
    }
    items[j] = it;
  }
}

}  // namespace

void stable_sort_items(std::span<SortItem> items, std::span<SortItem> tmp) {
  const std::size_t n = items.size();
  if (n <= kInsertionSortMax) {
    insertion_sort_by_key(items);
    return;
  }
  // Least-significant-digit radix sort, one byte per pass; passes where every key shares the
  // digit are skipped.
  std::array<std::array<std::uint32_t, 256>, 8> hist{};
  for (const SortItem& it : items) {
    std::uint64_t k = it.key;
    for (int b = 0; b < 8; ++b) {
      ++hist[b][k & 0xFF];
      k >>= 8;
    }
  }
  SortItem* src = items.data();
  SortItem* dst = tmp.data();
  for (int b = 0; b < 8; ++b) {
    auto& h = hist[b];
    const unsigned first_digit = static_cast<unsigned>((src[0].key >> (8 * b)) & 0xFF);
    // If the first item's digit counts all n items, every key shares it, and the pass would only
    // copy.
    if (h[first_digit] == n) continue;
    std::uint32_t sum = 0;
    // Prefix sums turn counts into each digit's first output slot; scattering in input order keeps
    // ties stable.
    for (auto& c : h) {
      const std::uint32_t cnt = c;
      c = sum;
      sum += cnt;
    }
    const int shift = 8 * b;
    for (std::size_t i = 0; i < n; ++i) {
      const SortItem it = src[i];
      dst[h[(it.key >> shift) & 0xFF]++] = it;
    }
    std::swap(src, dst);
  }
  // An odd number of performed passes leaves the result in tmp.
  if (src != items.data()) std::memcpy(items.data(), src, n * sizeof(SortItem));
}

void stable_sort_ranks(std::span<RankItem> items, std::span<RankItem> tmp, unsigned bits) {
  const std::size_t n = items.size();
  if (n <= kInsertionSortMax) {
    insertion_sort_by_key(items);
    return;
  }
  // With bits = 0 every key is 0, so the items are already in order.
  if (bits == 0) return;
  // E.g. bits = 20: passes = 30 / 11 = 2, width = 21 / 2 = 10, mask = 1023. width never exceeds
  // 11, so 2048 histogram slots suffice.
  const unsigned passes = (bits + 10) / 11;
  const unsigned width = (bits + passes - 1) / passes;
  const std::uint32_t mask = (std::uint32_t{1} << width) - 1;
  std::array<std::uint32_t, 2048> hist;
  RankItem* src = items.data();
  RankItem* dst = tmp.data();
  for (unsigned pass = 0; pass < passes; ++pass) {
    const unsigned shift = pass * width;
    std::fill(hist.begin(), hist.begin() + (mask + 1), 0u);
    for (std::size_t i = 0; i < n; ++i) ++hist[(src[i].key >> shift) & mask];
    if (hist[(src[0].key >> shift) & mask] == n) continue;
    std::uint32_t sum = 0;
    for (std::uint32_t d = 0; d <= mask; ++d) {
      const std::uint32_t cnt = hist[d];
      hist[d] = sum;
      sum += cnt;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const RankItem it = src[i];
      dst[hist[(it.key >> shift) & mask]++] = it;
    }
    std::swap(src, dst);
  }
  if (src != items.data()) std::memcpy(items.data(), src, n * sizeof(RankItem));
}

}  // namespace torvo
