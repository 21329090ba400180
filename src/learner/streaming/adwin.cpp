/*
 * Keeps a ring of the latest 200 values and, on each add, drops the oldest j values whenever the
 * means on either side of cut point j differ by more than the bound for that window length and
 * cut. A window holding only 0.0 and 1.0 takes a counting pass that reads its means from a shared
 * quotient table. Any other value forces a prefix-sum pass. One AdwinBounds table per δ is built
 * once and shared by every detector through the pointer each holds.
 */
#include "learner/streaming/adwin.hpp"

#include <cmath>

namespace torvo {

namespace {

// fl(a / b) for 0 <= a <= b <= 200: the means of a window of 0/1 values, computed once.
struct Quotients {
  // The index is b * 201 + a. Row b = 0 stays zero and is never read, since every divisor is a cut
  // length of at least 5.
  std::array<double, (kAdwinWindow + 1) * (kAdwinWindow + 1)> q{};
  Quotients() {
    for (std::size_t b = 1; b <= kAdwinWindow; ++b)
      for (std::size_t a = 0; a <= b; ++a) q[b * (kAdwinWindow + 1) + a] = static_cast<double>(a) / static_cast<double>(b);
  }
  // Prefix sums of 0/1 values are exact integers, so a lookup here gives the same double as
  // dividing the sum directly.
  double at(std::uint64_t a, std::size_t b) const { return q[b * (kAdwinWindow + 1) + a]; }
};

const Quotients& quotients() {
  static const Quotients table;
  return table;
}

}  // namespace

AdwinBounds::AdwinBounds(double delta) : delta_(delta), table_((kAdwinWindow + 1) * (kAdwinWindow + 1), 0.0) {
  // Entries for n below 10, or for j outside 5..n−5, stay 0.0 and are never read. For δ = 0.001, n
  // = 10, j = 5: m = 2.5, e = ln 40000 ≈ 10.6, and the bound ≈ 1.46. That is above any gap between
  // two means of 0/1 values, so such a window cannot cut.
  for (std::size_t n = 10; n <= kAdwinWindow; ++n) {
    const double nd = static_cast<double>(n);
    const double e = std::log(4.0 / (delta / nd));
    for (std::size_t j = 5; j + 5 <= n; ++j) {
      const double jd = static_cast<double>(j), rest = static_cast<double>(n - j);
      const double m = 1.0 / (1.0 / jd + 1.0 / rest);
      table_[n * (kAdwinWindow + 1) + j] = std::sqrt((1.0 / (m + m)) * e);
    }
  }
}

std::vector<double> Adwin::window() const {
  std::vector<double> out(size_);
  for (std::size_t i = 0; i < size_; ++i) out[i] = value_at(i);
  return out;
}

void Adwin::drop_oldest(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const double v = ring_[start_];
    if (v == 1.0) {
      --ones_;
    } else if (v != 0.0) {
      --others_;
    }
    // ones_before_ is left alone, because ones_in_first subtracts the entry at the new start_.
    start_ = (start_ + 1) % kAdwinWindow;
  }
  size_ -= count;
}

// One test pass: cuts at the first j that qualifies and answers whether it did.
bool Adwin::cut_once() {
  const std::size_t n = size_;
  // Identical 0/1 values give equal means at every cut point: nothing to test.
  if (others_ == 0 && (ones_ == 0 || ones_ == n)) return false;
  // Only windows holding both 0s and 1s and nothing else reach the counting pass.
  if (others_ == 0) return cut_once_counts();
  prefix_[0] = 0.0;
  for (std::size_t i = 1; i <= n; ++i) prefix_[i] = prefix_[i - 1] + value_at(i - 1);
  const double total = prefix_[n];
  for (std::size_t j = 5; j + 5 <= n; ++j) {
    const double mu0 = prefix_[j] / static_cast<double>(j);
    const double mu1 = (total - prefix_[j]) / static_cast<double>(n - j);
    // Cut points run from 5 to n−5, which keeps at least 5 values on each side. The first cut that
    // qualifies drops the older part.
    if (std::fabs(mu0 - mu1) > bounds_->at(n, j)) {
      drop_oldest(j);
      return true;
    }
  }
  return false;
}

bool Adwin::cut_once_counts() {
  const std::size_t n = size_;
  const std::uint64_t total = ones_in_first(n);
  const Quotients& q = quotients();
  for (std::size_t j = 5; j + 5 <= n; ++j) {
    const std::uint64_t head = ones_in_first(j);
    const double mu0 = q.at(head, j);
    const double mu1 = q.at(total - head, n - j);
    if (std::fabs(mu0 - mu1) > bounds_->at(n, j)) {
      drop_oldest(j);
      return true;
    }
  }
  return false;
}

bool Adwin::add(double value) {
  if (size_ == kAdwinWindow) drop_oldest(1);
  const std::size_t slot = (start_ + size_) % kAdwinWindow;
  ring_[slot] = value;
  ones_before_[slot] = ones_added_;
  ++size_;
  if (value == 1.0) {
    ++ones_;
    ++ones_added_;
  } else if (value != 0.0) {
    ++others_;
  }
  // Cuts repeat until a pass finds none or fewer than 10 values remain. With fewer than 10, no cut
  // point leaves 5 values on both sides.
  bool cut = false;
  while (size_ >= 10 && cut_once()) cut = true;
  return cut;
}

}  // namespace torvo
