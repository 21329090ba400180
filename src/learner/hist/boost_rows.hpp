// Per-row helpers of the boosting loops: parallel row blocks and the monitored losses.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "learner/learner.hpp"
#include "platform/parallel.hpp"

namespace torvo {

inline constexpr std::size_t kBoostRowBlock = 2048;
inline constexpr std::size_t kSerialBoostRows = 4 * kBoostRowBlock;

// Prediction reads each row of a large matrix from memory once. While a block of rows is scored, the
// next block's cache lines are requested a share at a time, so its first reads find them in cache.
class NextBlockPrefetch {
 public:
  // For a row-major matrix `x` (n rows of p) scored in blocks of `block_rows`, in `shares` steps.
  NextBlockPrefetch(const double* x, std::size_t n, std::size_t p, std::size_t block_rows, std::size_t shares)
      : x_(x), n_(n), p_(p), block_rows_(block_rows) {
    const std::size_t lines = block_rows * p * sizeof(double) / kLine + 1;
    share_ = (lines + shares - 1) / std::max<std::size_t>(shares, 1);
  }
  // The block now scored ends before row `hi`: the next one starts there.
  void start(std::size_t hi) {
    next_ = reinterpret_cast<const char*>(x_ + std::min(hi, n_) * p_);
    end_ = reinterpret_cast<const char*>(x_ + std::min(hi + block_rows_, n_) * p_);
  }
  void step() {
    for (std::size_t i = 0; i < share_ && next_ < end_; ++i, next_ += kLine) __builtin_prefetch(next_);
  }

 private:
  static constexpr std::size_t kLine = 64;
  const double* x_;
  std::size_t n_;
  std::size_t p_;
  std::size_t block_rows_;
  std::size_t share_ = 0;
  const char* next_ = nullptr;
  const char* end_ = nullptr;
};

// f(i) for every row, in parallel blocks; each row's result is computed alone, so the thread count
// never changes a bit.
template <class F>
void for_rows(std::size_t n, F&& f) {
  // A few blocks of these light rows cost less than waking the pool's threads for them.
  if (n <= kSerialBoostRows) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  // A few blocks a thread, none smaller than kBoostRowBlock: each block costs a task hand-off.
  const std::size_t most = std::max<std::size_t>(1, 4 * pool_concurrency());
  const std::size_t block = std::max(kBoostRowBlock, (n + most - 1) / most);
  parallel_run(
      (n + block - 1) / block,
      [&](std::size_t b) {
        const std::size_t hi = std::min(n, (b + 1) * block);
        for (std::size_t i = b * block; i < hi; ++i) f(i);
      },
      Grain::Fine);
}

inline double sigmoid(double f) { return 1.0 / (1.0 + std::exp(-f)); }

// Writes the softmax of one row's class scores into `probs` and returns the row's label: the class
// of the largest probability, ties going to the higher class.
inline std::uint64_t softmax_row(std::span<const double> scores, std::span<double> probs) {
  const std::vector<double> pr = softmax(scores);
  std::size_t best = 0;
  for (std::size_t k = 1; k < pr.size(); ++k)
    if (!(pr[best] > pr[k])) best = k;
  std::copy(pr.begin(), pr.end(), probs.begin());
  return best;
}

// The log loss of a raw binary score, its probability clipped to [1e-15, 1 - 1e-15].
inline double binary_log_loss(double f, double y) {
  const double q = std::min(std::max(sigmoid(f), 1e-15), 0.999999999999999);
  return -(y * std::log(q) + (1.0 - y) * std::log(1.0 - q));
}

// Mean of loss(i) over n rows in row order, or the weighted mean (weights floored at 1e-12 in sum).
template <class Loss>
double mean_loss(std::size_t n, const std::vector<double>* weights, Loss&& loss) {
  if (weights != nullptr) {
    double num = 0.0;
    double den = 0.0;
    for (std::size_t i = 0; i < n; ++i) num += (*weights)[i] * loss(i);
    for (std::size_t i = 0; i < n; ++i) den += (*weights)[i];
    return num / std::max(den, 1e-12);
  }
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += loss(i);
  return s / static_cast<double>(n);
}

// ln(max(share_c, 1e-15)) per class: counts over n, or weight sums over max(total weight, 1e-15).
inline std::vector<double> class_priors(const std::vector<std::uint64_t>& y, const std::vector<double>* weights,
                                        std::size_t k_count) {
  const std::size_t n = y.size();
  std::vector<double> priors(k_count);
  if (weights != nullptr) {
    std::vector<double> per_class(k_count, 0.0);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) per_class[y[i]] += (*weights)[i];
    for (const double w : *weights) total += w;
    total = std::max(total, 1e-15);
    for (std::size_t k = 0; k < k_count; ++k) priors[k] = std::log(std::max(per_class[k] / total, 1e-15));
  } else {
    std::vector<std::size_t> counts(k_count, 0);
    for (std::size_t i = 0; i < n; ++i) ++counts[y[i]];
    for (std::size_t k = 0; k < k_count; ++k)
      priors[k] = std::log(std::max(static_cast<double>(counts[k]) / static_cast<double>(n), 1e-15));
  }
  return priors;
}

// `rows` copies of `values`, back to back (row-major scores).
inline std::vector<double> repeat_rows(const std::vector<double>& values, std::size_t rows) {
  std::vector<double> out(rows * values.size());
  for (std::size_t i = 0; i < rows; ++i)
    std::copy(values.begin(), values.end(), out.begin() + static_cast<std::ptrdiff_t>(i * values.size()));
  return out;
}

// The softmax of each row of k scores, row-major.
inline void softmax_rows(const std::vector<double>& scores, std::size_t rows, std::size_t k,
                         std::vector<double>& out) {
  out.resize(rows * k);
  for_rows(rows, [&](std::size_t i) {
    const std::vector<double> p = softmax(std::span<const double>(scores.data() + i * k, k));
    std::copy(p.begin(), p.end(), out.begin() + static_cast<std::ptrdiff_t>(i * k));
  });
}

// Mean (or weighted mean) of -ln(max(Q[y], 1e-15)) with Q the softmax of each row's k scores;
// `probs` is scratch space.
inline double softmax_mean_loss(const std::vector<double>& scores, const std::vector<std::uint64_t>& y,
                                std::size_t k, const std::vector<double>* weights, std::vector<double>& probs) {
  softmax_rows(scores, y.size(), k, probs);
  return mean_loss(y.size(), weights, [&](std::size_t i) { return -std::log(std::max(probs[i * k + y[i]], 1e-15)); });
}

// Mean (or weighted mean) binary log loss of raw scores.
inline double binary_mean_loss(const std::vector<double>& scores, const std::vector<std::uint64_t>& y,
                               const std::vector<double>* weights) {
  return mean_loss(y.size(), weights,
                   [&](std::size_t i) { return binary_log_loss(scores[i], static_cast<double>(y[i])); });
}

}  // namespace torvo
