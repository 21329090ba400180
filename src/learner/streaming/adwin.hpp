// The change detector of the adaptive random forest: a window of at most 200 recent values, cut at
// the oldest split point where the means of the two parts differ by more than a Hoeffding-style bound.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace torvo {

inline constexpr std::size_t kAdwinWindow = 200;

// The bound ε(n, j) = sqrt((1 / (m + m)) · ln(4 / (δ / n))), m = 1 / (1/j + 1/(n − j)), for every
// window length n (10..200) and cut point j (5..n − 5). It depends on δ alone, so one table serves
// every detector with that δ; each entry is computed in the detector's own operation order.
class AdwinBounds {
 public:
  explicit AdwinBounds(double delta);
  double delta() const { return delta_; }
  double at(std::size_t n, std::size_t j) const { return table_[n * (kAdwinWindow + 1) + j]; }

 private:
  double delta_;
  std::vector<double> table_;
};

class Adwin {
 public:
  explicit Adwin(std::shared_ptr<const AdwinBounds> bounds) : bounds_(std::move(bounds)) {}

  // Adds one value; true when the window was cut at least once (a change was detected).
  bool add(double value);
  std::size_t size() const { return size_; }
  // The values, oldest first.
  std::vector<double> window() const;

 private:
  bool cut_once();
  // The pass over a window of 0/1 values: prefix sums are counts, and every mean is a quotient of two
  // small integers, looked up in a table of the same divisions.
  bool cut_once_counts();
  double value_at(std::size_t i) const { return ring_[(start_ + i) % kAdwinWindow]; }
  // Ones among the i oldest values.
  std::uint64_t ones_in_first(std::size_t i) const {
    const std::uint64_t end = i == size_ ? ones_added_ : ones_before_[(start_ + i) % kAdwinWindow];
    return end - ones_before_[start_];
  }
  void drop_oldest(std::size_t count);

  std::shared_ptr<const AdwinBounds> bounds_;
  std::array<double, kAdwinWindow> ring_{};
  std::size_t start_ = 0;
  std::size_t size_ = 0;
  // How many values in the window are exactly 1.0 and how many are neither 0.0 nor 1.0: a window of
  // 0/1 values only has exact integer prefix sums, and one holding a single value never cuts.
  std::size_t ones_ = 0;
  std::size_t others_ = 0;
  std::array<double, kAdwinWindow + 1> prefix_{};
  // Ones added before each value (by slot), and ones added in all.
  std::array<std::uint64_t, kAdwinWindow> ones_before_{};
  std::uint64_t ones_added_ = 0;
};

}  // namespace torvo
