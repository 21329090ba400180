#include "learner/overflow_bound.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "learner/finite_fit.hpp"

namespace torvo {

namespace {

constexpr double kUnit = 1.1102230246251565e-16;       // 2^-53
constexpr double kSingleUnit = 5.9604644775390625e-8;  // 2^-24
// A Newton booster's logistic and Poisson hessians are floored here before they divide.
constexpr double kHessianFloor = 1e-15;
// The Poisson score's exponent is capped at 30 before exp.
const double kPoissonRateCap = std::exp(30.0);

std::span<const double> weights_of(const Task& task) {
  return task.weights() ? std::span<const double>(*task.weights()) : std::span<const double>();
}

// The exponent e >= 0 with largest < 2^e: multiplying by 2^-e (exact, short of the smallest
// numbers) brings every value of that magnitude below 1.
int exponent_of(double largest) {
  if (!(largest >= 1.0)) return 0;
  int e = 0;
  std::frexp(largest, &e);
  return e;
}

// 2^-e for an exponent of exponent_of.
double unit_of(int e) { return std::ldexp(1.0, -e); }

}  // namespace

// ---- ScaledBound ----

ScaledBound::ScaledBound(double value, std::int64_t exponent, int y_degree, int w_degree)
    : y_degree_(y_degree), w_degree_(w_degree) {
  if (!(value > 0.0)) return;
  if (!std::isfinite(value)) {
    // Past every limit whatever the scales.
    mantissa_ = 0.5;
    exponent_ = std::int64_t{1} << 40;
    return;
  }
  int e = 0;
  mantissa_ = std::frexp(value, &e);
  exponent_ = exponent + e;
}

ScaledBound ScaledBound::times(double factor) const {
  return ScaledBound(mantissa_ * factor, exponent_, y_degree_, w_degree_);
}

ScaledBound ScaledBound::times(const ScaledBound& other) const {
  return ScaledBound(mantissa_ * other.mantissa_, exponent_ + other.exponent_, y_degree_ + other.y_degree_,
                     w_degree_ + other.w_degree_);
}

ScaledBound ScaledBound::plus(const ScaledBound& other) const {
  if (other.mantissa_ == 0.0) return *this;
  if (mantissa_ == 0.0) return ScaledBound(other.mantissa_, other.exponent_, y_degree_, w_degree_);
  const std::int64_t e = std::max(exponent_, other.exponent_);
  // The smaller term loses at most its last bits, rounded up with the sum.
  const auto aligned = [e](double m, std::int64_t x) { return e - x > 1100 ? 0x1p-1074 : std::ldexp(m, static_cast<int>(x - e)); };
  return ScaledBound((aligned(mantissa_, exponent_) + aligned(other.mantissa_, other.exponent_)) * (1.0 + 4.0 * kUnit),
                     e, y_degree_, w_degree_);
}

ScaledBound ScaledBound::root() const {
  // An odd exponent moves one factor of 2 into the mantissa first.
  const bool odd = (exponent_ % 2) != 0;
  const double m = odd ? mantissa_ * 2.0 : mantissa_;
  const std::int64_t e = odd ? exponent_ - 1 : exponent_;
  // Rounded up by one part in 2^52, so that the root stays a bound.
  return ScaledBound(std::sqrt(m) * (1.0 + 4.0 * kUnit), e / 2, y_degree_ / 2, w_degree_ / 2);
}

ScaledBound ScaledBound::at_most(const ScaledBound& other) const {
  const bool other_smaller = other.mantissa_ == 0.0 ||
                             (mantissa_ != 0.0 && (other.exponent_ < exponent_ ||
                                                   (other.exponent_ == exponent_ && other.mantissa_ < mantissa_)));
  return other_smaller ? other : *this;
}

bool ScaledBound::exceeds(double limit, int y_shift, int w_shift) const {
  if (mantissa_ == 0.0) return false;
  int limit_exponent = 0;
  const double limit_mantissa = std::frexp(limit, &limit_exponent);
  const std::int64_t e = exponent_ - static_cast<std::int64_t>(y_degree_) * y_shift -
                         static_cast<std::int64_t>(w_degree_) * w_shift;
  return e > limit_exponent || (e == limit_exponent && mantissa_ > limit_mantissa);
}

// ---- TrainingScale ----

namespace {

struct TargetSums {
  double largest = 0.0, lo = 0.0, hi = 0.0, abs_sum = 0.0, wy_max = 0.0, weighted_sum = 0.0;
  double square_dev = 0.0, middle_square = 0.0;
};

// The sums of the targets y_at(i) (already scaled) of n rows weighing w_at(i); counts(i) false for a
// row of weight 0, which takes no part in a weighted sum and counts only in the largest target.
template <class Y, class W, class Counts>
TargetSums target_sums(std::size_t n, double w_total, Y y_at, W w_at, Counts counts) {
  TargetSums s;
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = y_at(i), w = w_at(i);
    s.largest = std::max(s.largest, std::fabs(v));
    if (!counts(i)) continue;
    s.lo = first ? v : std::min(s.lo, v);
    s.hi = first ? v : std::max(s.hi, v);
    first = false;
    s.abs_sum += w * std::fabs(v);
    s.wy_max = std::max(s.wy_max, w * std::fabs(v));
    s.weighted_sum += w * v;
  }
  // Equal targets form no deviation: trees make a leaf of a node whose targets are all equal, and a
  // booster's gradients are then all one value, so every sum of squares grows with its node and a
  // split's gain is never above its parent's term (an overflowed term gives no split).
  if (s.hi == s.lo) return s;
  // Any centre gives a bound (the weighted mean gives the least); this one is the computed mean.
  const double centre = w_total > 0.0 ? s.weighted_sum / w_total : 0.0;
  const double middle = 0.5 * s.lo + 0.5 * s.hi;
  for (std::size_t i = 0; i < n; ++i) {
    if (!counts(i)) continue;
    const double v = y_at(i), w = w_at(i);
    const double d = v - centre, dm = v - middle;
    s.square_dev += w * (d * d);
    s.middle_square = std::max(s.middle_square, w * (dm * dm));
  }
  return s;
}

}  // namespace

TrainingScale::TrainingScale(std::span<const double> y, std::span<const double> weights,
                             std::span<const std::size_t> rows)
    : n_(rows.empty() ? y.size() : rows.size()), regression_(true), y_(y), weights_(weights), rows_(rows) {
  measure_weights();
  double largest = 0.0;
  for (std::size_t i = 0; i < n_; ++i) largest = std::max(largest, std::fabs(y[row(i)]));
  y_exp_ = exponent_of(largest);
  y_shift_ = std::max(y_exp_ - 1, 0);
  // Scaled by powers of two (exact), every target lies in (-1, 1) and every weight in [0, 1]: no
  // sum of n terms below can overflow.
  const double y_unit = unit_of(y_exp_), w_unit = unit_of(w_exp_);
  const double* yd = y.data();
  const double* wd = weights_.data();
  const std::size_t* rd = rows_.data();
  TargetSums s;
  if (weights_.empty() && rows_.empty()) {
    s = target_sums(
        n_, w_total_, [&](std::size_t i) { return yd[i] * y_unit; }, [](std::size_t) { return 1.0; },
        [](std::size_t) { return true; });
  } else if (weights_.empty()) {
    s = target_sums(
        n_, w_total_, [&](std::size_t i) { return yd[rd[i]] * y_unit; }, [](std::size_t) { return 1.0; },
        [](std::size_t) { return true; });
  } else {
    s = target_sums(
        n_, w_total_, [&](std::size_t i) { return yd[row(i)] * y_unit; },
        [&](std::size_t i) { return wd[row(i)] * w_unit; }, [&](std::size_t i) { return wd[row(i)] > 0.0; });
  }
  y_max_ = s.largest;
  abs_sum_ = s.abs_sum;
  wy_max_ = s.wy_max;
  range_ = s.hi - s.lo;
  square_dev_ = s.square_dev;
  middle_square_ = s.middle_square;
}

TrainingScale::TrainingScale(std::size_t n, std::span<const double> weights) : n_(n), weights_(weights) {
  measure_weights();
}

TrainingScale::TrainingScale(const RegressionTask& task) : TrainingScale(task.y(), weights_of(task)) {}

TrainingScale::TrainingScale(const ClassificationTask& task) : TrainingScale(task.n_rows(), weights_of(task)) {}

void TrainingScale::measure_weights() {
  if (weights_.empty()) {
    w_total_ = static_cast<double>(n_);
    w_max_ = 1.0;
    return;
  }
  double largest = 0.0;
  for (std::size_t i = 0; i < n_; ++i) largest = std::max(largest, weights_[row(i)]);
  w_exp_ = exponent_of(largest);
  w_shift_ = std::max(w_exp_ - 1, 0);
  const double unit = unit_of(w_exp_);
  w_max_ = largest * unit;
  for (std::size_t i = 0; i < n_; ++i) w_total_ += weights_[row(i)] * unit;
}

ScaledBound TrainingScale::weight_total() const { return ScaledBound(w_total_, w_exp_, 0, 1); }
ScaledBound TrainingScale::largest_weight() const { return ScaledBound(w_max_, w_exp_, 0, 1); }
ScaledBound TrainingScale::largest_target() const { return ScaledBound(y_max_, y_exp_, 1, 0); }
ScaledBound TrainingScale::target_abs_sum() const { return ScaledBound(abs_sum_, y_exp_ + w_exp_, 1, 1); }
ScaledBound TrainingScale::largest_weighted_target() const { return ScaledBound(wy_max_, y_exp_ + w_exp_, 1, 1); }
ScaledBound TrainingScale::square_deviation() const {
  return ScaledBound(square_dev_, 2 * static_cast<std::int64_t>(y_exp_) + w_exp_, 2, 1);
}
ScaledBound TrainingScale::largest_square_from_middle() const {
  return ScaledBound(middle_square_, 2 * static_cast<std::int64_t>(y_exp_) + w_exp_, 2, 1);
}
ScaledBound TrainingScale::range_square() const {
  return ScaledBound(range_ * range_, 2 * static_cast<std::int64_t>(y_exp_), 2, 0);
}

// ---- OverflowCheck ----

OverflowCheck& OverflowCheck::add(const ScaledBound& bound) {
  // Sums of n terms and the bounds' own sums each round within n units of their exact values.
  const double slack = 1.0 + 16.0 * (static_cast<double>(scale_.n()) + 16.0) * kUnit;
  terms_.push_back({bound, std::numeric_limits<double>::max() / slack});
  return *this;
}

OverflowCheck& OverflowCheck::add_single(const ScaledBound& bound) {
  const double slack = 1.0 + 4.0 * (static_cast<double>(scale_.n()) + 16.0) * kSingleUnit;
  terms_.push_back({bound, static_cast<double>(std::numeric_limits<float>::max()) / slack});
  return *this;
}

bool OverflowCheck::exceeds(int y_shift, int w_shift) const {
  return std::any_of(terms_.begin(), terms_.end(),
                     [&](const Term& t) { return t.bound.exceeds(t.limit, y_shift, w_shift); });
}

std::optional<TorvoError> OverflowCheck::refusal(std::string_view parameters) const {
  if (!exceeds(0, 0)) return std::nullopt;
  // A sum that still overflows with the other scale brought below 2 blames this one; when either
  // rescaling alone would do, a scale below 2^64 is an ordinary one and the other is named.
  constexpr int kOrdinaryShift = 64;
  const bool weighted = scale_.weighted();
  const bool regression = scale_.regression();
  bool y_fault = regression && (!weighted || exceeds(0, scale_.w_shift()));
  bool w_fault = weighted && (!regression || exceeds(scale_.y_shift(), 0));
  const bool together = regression && weighted && !y_fault && !w_fault;
  if (together) {
    y_fault = scale_.y_shift() >= kOrdinaryShift || scale_.w_shift() < kOrdinaryShift;
    w_fault = scale_.w_shift() >= kOrdinaryShift || scale_.y_shift() < kOrdinaryShift;
  }
  std::string text = "the model's " + std::string(parameters) + " would not be finite: training overflows";
  if (y_fault && w_fault) {
    text += " on targets as large as " + scale_text(scale_.y()) + " and sample weights as large as " +
            scale_text(scale_.weights()) + (together ? "; rescale y or sample_weight" : "; rescale y and sample_weight");
  } else if (y_fault) {
    text += " on targets as large as " + scale_text(scale_.y()) + "; rescale y";
  } else if (w_fault) {
    text += " on sample weights as large as " + scale_text(scale_.weights()) + "; rescale sample_weight";
  }
  return TorvoError::non_finite_parameters(std::move(text));
}

bool weights_at_fault(const Matrix& x, std::span<const double> y, std::span<const double> weights) {
  if (weights.empty()) return false;
  const std::size_t n = x.rows(), p = x.cols();
  // c_i = 2 max(1, |x_i|, |y_i|) bounds every product of two of the row's values or of their
  // deviations from a mean.
  std::vector<double> c(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const double> row = x.row(i);
    for (std::size_t j = 0; j < p; ++j) c[i] = std::max(c[i], std::fabs(row[j]));
    if (i < y.size()) c[i] = std::max(c[i], std::fabs(y[i]));
    if (!std::isfinite(c[i])) return false;
    c[i] *= 2.0;
  }
  const TrainingScale w(n, weights);
  const int c_exp = exponent_of(*std::max_element(c.begin(), c.end()));
  const int w_exp = exponent_of(*std::max_element(weights.begin(), weights.end()));
  const double c_unit = unit_of(c_exp), w_unit = unit_of(w_exp);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double ci = c[i] * c_unit;
    sum += weights[i] * w_unit * (ci * ci);
  }
  const ScaledBound bound(sum, 2 * static_cast<std::int64_t>(c_exp) + w_exp, 0, 1);
  const double limit = std::numeric_limits<double>::max() / (1.0 + 16.0 * (static_cast<double>(n) + 16.0) * kUnit);
  return bound.exceeds(limit, 0, 0) && !bound.exceeds(limit, 0, w.w_shift());
}

std::optional<TorvoError> weight_total_overflow(const Task& task, std::string_view parameters) {
  if (!task.weights()) return std::nullopt;
  const TrainingScale scale(task.n_rows(), *task.weights());
  OverflowCheck check(scale);
  check.add(scale.weight_total());
  return check.refusal(parameters);
}

// ---- the families ----

void add_variance_tree_sums(OverflowCheck& check, const TrainingScale& scale, TreeRows rows, double trees,
                            double importance_share) {
  const double n = static_cast<double>(scale.n());
  const bool all = rows == TreeRows::All;
  // Means: sums of w y; sizes: sums of w; impurities: sums of w (y - m)^2 about node means, and the
  // importances, which add each split's share of its node's sum.
  const ScaledBound squares = all ? scale.square_deviation() : scale.largest_square_from_middle().times(n);
  check.add(all ? scale.target_abs_sum() : scale.largest_weighted_target().times(n));
  check.add(all ? scale.weight_total() : scale.largest_weight().times(n));
  check.add(squares);
  check.add(squares.times(trees * importance_share));
  // A weight below 1 does not shrink the square it multiplies.
  if (scale.weighted()) check.add(scale.range_square());
}

void add_gini_tree_sums(OverflowCheck& check, const TrainingScale& scale, TreeRows rows, double trees) {
  const ScaledBound size =
      rows == TreeRows::All ? scale.weight_total() : scale.largest_weight().times(static_cast<double>(scale.n()));
  // Class weight sums, and importances: an impurity decrease of at most 1 times a node's weight.
  check.add(size);
  check.add(size.times(trees));
}

std::optional<TorvoError> variance_tree_overflow(const RegressionTask& task, TreeRows rows, double trees,
                                                 double importance_share) {
  return training_overflow(task, [&](OverflowCheck& check, const TrainingScale& scale) {
    add_variance_tree_sums(check, scale, rows, trees, importance_share);
  });
}

std::optional<TorvoError> gini_tree_overflow(const ClassificationTask& task, TreeRows rows, double trees) {
  if (!task.weights()) return std::nullopt;  // counts of at most n rows
  return training_overflow(task, [&](OverflowCheck& check, const TrainingScale& scale) {
    add_gini_tree_sums(check, scale, rows, trees);
  });
}

std::optional<TorvoError> drawn_variance_tree_overflow(const RegressionTask& task, std::span<const std::size_t> rows,
                                                       double importance_share, ScaledBound& importance) {
  const TrainingScale scale(task.y(), weights_of(task), rows);
  OverflowCheck check(scale);
  add_variance_tree_sums(check, scale, TreeRows::All, 1.0, importance_share);
  importance = scale.square_deviation().times(importance_share);
  return check.refusal();
}

std::optional<TorvoError> forest_importance_overflow(const RegressionTask& task,
                                                     std::span<const ScaledBound> importances) {
  if (importances.empty()) return std::nullopt;
  ScaledBound total(0.0, 0, 2, 1);
  for (const ScaledBound& b : importances) total = total.plus(b);
  return training_overflow(task, [&](OverflowCheck& check, const TrainingScale&) { check.add(total); });
}

void add_residual_boosting_sums(OverflowCheck& check, const TrainingScale& scale, const BoostingSums& b) {
  const ScaledBound w = scale.weight_total();
  const double trees = b.rounds * b.outputs;
  if (b.loss != BoostingSums::Loss::Squared) {
    // Residuals of labels lie in [-1, 1]: sums of w r, of w (r - m)^2 and the Newton sums are at most
    // the weight, every tree's importance too.
    check.add(w);
    check.add(w.times(trees));
    return;
  }
  // The initial mean; the residuals' squared deviations about node means, at most their sum of
  // squares, which no round with every row and a rate in (0, 2) increases; their sums of w r, at
  // most sqrt(W * S).
  const ScaledBound squares = scale.square_deviation();
  check.add(scale.target_abs_sum());
  check.add(w);
  check.add(squares);
  check.add(w.times(squares).root());
  // Every row's residual, weighed or not, is its target less a score of the targets' scale.
  check.add(scale.largest_target().times(2.0));
  if (scale.weighted()) check.add(scale.range_square());
  // A tree's importance is the decrease of its rows' sum of squares when fitted in full; the rate
  // lets lr (2 - lr) of it through, so all of them add up to at most S / (lr (2 - lr)).
  const double lr = b.learning_rate;
  const bool shrinking = b.every_row && lr > 0.0 && lr < 2.0;
  const double rounds = shrinking ? std::min(trees, 1.0 / (lr * (2.0 - lr))) : trees;
  check.add(squares.times(rounds));
}

namespace {

// |G| of any row set, squared: G * G as the boosters form it; and the largest G * G / (H + lambda).
struct NewtonTerms {
  ScaledBound g_square;
  ScaledBound split_term;
};

NewtonTerms newton_terms(const TrainingScale& scale, const BoostingSums& b) {
  const double f = b.amplify;
  const ScaledBound w = scale.weight_total();
  // With sampling weights v (w times at most f): G^2 <= (sum v)(sum v g^2) and, for lambda >= 0,
  // G^2 / (H + lambda) <= sum v g^2 / h.
  switch (b.loss) {
    case BoostingSums::Loss::Squared: {
      const ScaledBound squares = scale.square_deviation().times(f);
      return {w.times(f).times(squares), squares};
    }
    case BoostingSums::Loss::Huber: {
      ScaledBound squares = scale.square_deviation().times(f);
      if (std::isfinite(b.huber_delta)) {
        // Every gradient is clamped to [-delta, delta].
        const ScaledBound clamped = w.times(f * b.huber_delta * b.huber_delta);
        squares = squares.at_most(clamped);
      }
      return {w.times(f).times(squares), squares};
    }
    case BoostingSums::Loss::Poisson: {
      // |exp(f) - y| <= max(exp(30), y), the hessian at least the floor.
      const ScaledBound y = scale.largest_target();
      const ScaledBound largest = y.exceeds(kPoissonRateCap, 0, 0) ? y : ScaledBound(kPoissonRateCap, 0, 0, 0);
      const ScaledBound g_square = w.times(f).times(largest).times(w.times(f).times(largest));
      ScaledBound split = w.times(f).times(largest).times(largest).times(1.0 / kHessianFloor);
      if (b.lambda > 0.0) split = split.at_most(g_square.times(1.0 / b.lambda));
      return {g_square, split};
    }
    case BoostingSums::Loss::Logistic:
      break;
  }
  // |g| <= 1: |G| is at most the sampled weight.
  const ScaledBound g_square = w.times(f).times(w.times(f));
  ScaledBound split = g_square.times(1.0 / std::max(b.lambda, 1e-12));
  if (b.outputs > 1.0) split = split.at_most(w.times(f / kHessianFloor));
  return {g_square, split};
}

}  // namespace

void add_newton_boosting_sums(OverflowCheck& check, const TrainingScale& scale, const BoostingSums& b) {
  const NewtonTerms t = newton_terms(scale, b);
  // The initial score's sums, the hessian sums, G * G, the split terms, and the importances: each
  // split's gain is at most half its children's terms.
  if (scale.regression()) check.add(scale.target_abs_sum());
  check.add(scale.weight_total().times(b.amplify * (b.loss == BoostingSums::Loss::Poisson ? kPoissonRateCap : 1.0)));
  check.add(t.g_square);
  check.add(t.split_term);
  check.add(t.split_term.times(0.5 * b.rounds * b.outputs));
}

void add_single_precision_boosting_sums(OverflowCheck& check, const TrainingScale& scale) {
  const ScaledBound w = scale.weight_total();
  // Histograms of w g and w h in single precision: every row's value and every sum of them.
  check.add_single(w);
  if (!scale.regression()) {
    check.add(w);
    return;
  }
  const ScaledBound squares = scale.square_deviation();
  check.add_single(w.times(squares).root());
  // The prior's sums, and the training loss of early stopping, in double precision.
  check.add(scale.target_abs_sum());
  check.add(squares);
}

}  // namespace torvo
