// The one seeded generator of the system: ChaCha with 12 rounds keyed from a 64-bit seed by PCG32
// steps. There is no entropy source anywhere; the same seed always gives the same draws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace torvo {

class RandomStream {
 public:
  static RandomStream seeded(std::uint64_t seed);

  // Inline: the draws sit in the hot loops of bootstrap sampling and resampling.
  std::uint32_t next_u32() {
    if (index_ >= buffer_.size()) refill();
    return buffer_[index_++];
  }
  // Two consecutive words, the first as the low half.
  std::uint64_t next_u64();

  // Uniform integer in [low, high); low < high is the caller's precondition.
  std::uint64_t index_in(std::uint64_t low, std::uint64_t high) {
    if (high < (std::uint64_t{1} << 32)) {
      const std::uint64_t range = high - low;
      const std::uint64_t m = range * next_u32();
      const std::uint64_t lo = m & 0xFFFFFFFFULL;
      if (lo <= (std::uint64_t{1} << 32) - range) return low + (m >> 32);
    }
    return index_in_slow(low, high);
  }
  // Uniform double in [0, 1) from the top 53 bits of a 64-bit draw.
  double unit_double();
  // low + (high - low) * v, v uniform in [0, 1) by the mantissa method; rounding can give high.
  double double_in(double low, double high);
  // The same formula, low == high allowed.
  double double_in_closed(double low, double high);
  bool coin();

  // In-place shuffle: positions walked upward, position i swapped with a pick in [0, i].
  // Lists shorter than 2 draw nothing.
  template <class T>
  void permute(std::span<T> items) {
    if (items.size() < 2) return;
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::size_t j = static_cast<std::size_t>(index_in(0, i + 1));
      std::swap(items[i], items[j]);
    }
  }
  template <class T>
  void permute(std::vector<T>& items) {
    permute(std::span<T>(items));
  }

  // k distinct indices of [0, n) in the order they were drawn (k <= n). k == 0 draws nothing.
  std::vector<std::size_t> distinct_indices(std::size_t n, std::size_t k);
  // The same draws, written into `out` with `scratch` as working memory (no allocation once warm).
  void distinct_indices_into(std::size_t n, std::size_t k, std::vector<std::size_t>& scratch,
                             std::vector<std::size_t>& out);

 private:
  void refill();
  // index_in when high is 2^32 or more, or when the first word needs a second one.
  std::uint64_t index_in_slow(std::uint64_t low, std::uint64_t high);

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t block_counter_ = 0;
  std::array<std::uint32_t, 64> buffer_{};
  std::size_t index_ = 64;  // next unread word of buffer_
};

}  // namespace torvo
