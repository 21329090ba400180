#include "learner/linear/coordinate_descent.hpp"

#include <algorithm>
#include <cmath>

#include "platform/parallel.hpp"

namespace torvo {

namespace {

// Row blocks of the per-row predictions; rows are independent, so blocks may run on the pool.
constexpr std::size_t kBlockRows = 2048;
constexpr std::size_t kParallelMinWork = 1 << 16;  // rows × terms below which one thread is faster

// Each row's prediction is the sum over the design columns, in column order, from −0.0. The sum up
// to coordinate k (the prefix) is kept per row and extended as coordinates are passed, so each
// coordinate recomputes only the terms from k on. A term whose coefficient is exactly zero in a
// column of finite values adds a zero; it can only change the sign of a zero running sum, and the
// sign of a zero prediction never reaches ρ (a zero residual term adds nothing to a sum that starts
// at +0.0), so such terms are skipped.
class Descent {
 public:
  Descent(const Matrix& x, std::span<const double> y, const std::vector<double>* w)
      : x_(x), y_(y), w_(w), n_(x.rows()), p_(x.cols()), prefix_(n_), terms_(n_), z_(p_ + 1, 0.0),
        finite_column_(p_, 1) {
    // z of each coordinate depends only on the data: one pass, each sum in row order.
    for (std::size_t i = 0; i < n_; ++i) {
      const double* row = x_.data() + i * p_;
      for (std::size_t k = 0; k < p_; ++k) {
        const double d = row[k];
        z_[k] += w_ != nullptr ? (d * (*w_)[i]) * d : d * d;
        if (!std::isfinite(d)) finite_column_[k] = 0;
      }
      z_[p_] += w_ != nullptr ? (1.0 * (*w_)[i]) * 1.0 : 1.0;
    }
  }

  DescentResult run(const DescentSettings& s) {
    const std::size_t h = p_ + 1;
    double e = static_cast<double>(n_);
    if (w_ != nullptr) {
      e = -0.0;
      for (double wi : *w_) e += wi;
    }
    DescentResult out;
    out.beta.assign(h, 0.0);
    beta_ = &out.beta;
    if (s.max_iter == 0) return out;
    const double u = s.alpha * s.l1_ratio;
    const double r2 = (1.0 - s.l1_ratio) * s.alpha;
    std::vector<double>& beta = out.beta;
    while (true) {
      double m = 0.0;
      std::fill(prefix_.begin(), prefix_.end(), -0.0);
      for (std::size_t k = 0; k < h; ++k) {
        const double old = beta[k];
        if (!(z_[k] < 1e-12)) {
          const double rho = residual_sum(k, old) / e;
          if (k < p_) {
            double soft = 0.0;
            if (rho > u) {
              soft = rho - u;
            } else if (rho < -u) {
              soft = rho + u;
            }
            beta[k] = soft / (z_[k] / e + r2);
          } else {
            beta[k] = rho / (z_[k] / e);
          }
          const double change = std::fabs(beta[k] - old);
          if (change > m) m = change;  // a NaN change leaves m as it is
        }
        extend_prefix(k);
      }
      ++out.sweeps;
      if (s.tol > m || out.sweeps >= s.max_iter) break;
    }
    return out;
  }

 private:
  bool term_counts(std::size_t l) const {
    return (*beta_)[l] != 0.0 || (l < p_ && finite_column_[l] == 0);
  }

  // Σ c_i·D[i][k] (or Σ (D[i][k]·w_i)·c_i) in row order from +0.0, with
  // c_i = old·D[i][k] + (y_i − pred_i).
  double residual_sum(std::size_t k, double old) {
    active_.clear();
    for (std::size_t l = k; l < p_; ++l)
      if (term_counts(l)) active_.push_back(l);
    const bool intercept = term_counts(p_);
    const double b_intercept = (*beta_)[p_];
    auto rows = [&](std::size_t begin, std::size_t end) {
      const std::vector<double>& beta = *beta_;
      std::size_t i = begin;
      // Four rows side by side: four independent sums, each in its own column order.
      for (; i + 4 <= end; i += 4) {
        const double* r0 = x_.data() + i * p_;
        const double* r1 = r0 + p_;
        const double* r2 = r1 + p_;
        const double* r3 = r2 + p_;
        double s0 = prefix_[i], s1 = prefix_[i + 1], s2 = prefix_[i + 2], s3 = prefix_[i + 3];
        for (std::size_t l : active_) {
          const double b = beta[l];
          s0 = s0 + r0[l] * b;
          s1 = s1 + r1[l] * b;
          s2 = s2 + r2[l] * b;
          s3 = s3 + r3[l] * b;
        }
        if (intercept) {
          s0 = s0 + b_intercept;
          s1 = s1 + b_intercept;
          s2 = s2 + b_intercept;
          s3 = s3 + b_intercept;
        }
        terms_[i] = term(i, k, old, s0);
        terms_[i + 1] = term(i + 1, k, old, s1);
        terms_[i + 2] = term(i + 2, k, old, s2);
        terms_[i + 3] = term(i + 3, k, old, s3);
      }
      for (; i < end; ++i) {
        const double* r = x_.data() + i * p_;
        double s = prefix_[i];
        for (std::size_t l : active_) s = s + r[l] * beta[l];
        if (intercept) s = s + b_intercept;
        terms_[i] = term(i, k, old, s);
      }
    };
    for_row_blocks(active_.size() + 1, rows);
    double rho = 0.0;
    for (std::size_t i = 0; i < n_; ++i) rho += terms_[i];
    return rho;
  }

  // Row i's addend of ρ for coordinate k, given its prediction.
  double term(std::size_t i, std::size_t k, double old, double pred) const {
    const double d = k < p_ ? x_.data()[i * p_ + k] : 1.0;
    const double c = old * d + (y_[i] - pred);
    return w_ != nullptr ? (d * (*w_)[i]) * c : c * d;
  }

  // prefix_i += D[i][k]·β[k], unless that adds a zero.
  void extend_prefix(std::size_t k) {
    if (!term_counts(k)) return;
    const double b = (*beta_)[k];
    if (k == p_) return;  // the intercept is the last term: no later coordinate reads the prefix
    auto rows = [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) prefix_[i] = prefix_[i] + x_.data()[i * p_ + k] * b;
    };
    for_row_blocks(1, rows);
  }

  template <class F>
  void for_row_blocks(std::size_t terms_per_row, const F& rows) {
    if (n_ * terms_per_row < kParallelMinWork) {
      rows(0, n_);
      return;
    }
    const std::size_t blocks = (n_ + kBlockRows - 1) / kBlockRows;
    parallel_run(blocks, [&](std::size_t b) { rows(b * kBlockRows, std::min(n_, (b + 1) * kBlockRows)); });
  }

  const Matrix& x_;
  std::span<const double> y_;
  const std::vector<double>* w_;
  std::size_t n_;
  std::size_t p_;
  std::vector<double> prefix_;
  std::vector<double> terms_;
  std::vector<double> z_;
  std::vector<char> finite_column_;
  std::vector<std::size_t> active_;
  std::vector<double>* beta_ = nullptr;
};

}  // namespace

DescentResult coordinate_descent(const Matrix& x, std::span<const double> y, const std::vector<double>* weights,
                                 const DescentSettings& s) {
  return Descent(x, y, weights).run(s);
}

}  // namespace torvo
