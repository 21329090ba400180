// Bounds, formed before training, on the largest sums a learner's training forms: sums of targets
// and of their squared deviations, of gradients and of their squares, weighted by the sample
// weights. A sum past the float limit would leave a model built from infinities (splits chosen on
// NaN gains, NaN leaves, importances that cannot be saved) whose predictions may still look finite,
// so a fit whose bound passes the limit is refused, naming the targets' scale or the weights',
// whichever rescaling would bring it back. The bounds hold in exact arithmetic; the comparison
// leaves room for the rounding of sums of n terms. A booster's later rounds are bounded by its
// first: gradients of labels stay in [-1, 1], and a round of squared error that fits every row at a
// rate below 2 does not increase the residuals' weighted sum of squares (a sampled round is taken to
// move rows it did not see by no more). Training itself is untouched: a fit that passes trains
// exactly as it would without the check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error.hpp"
#include "platform/matrix.hpp"
#include "task/task.hpp"

namespace torvo {

// A non-negative real m * 2^e that cannot overflow while bounds are formed, with its degree in the
// targets and in the weights: scaling every target by 2^a scales it by 2^(a * y_degree), scaling
// every weight by 2^b by 2^(b * w_degree).
class ScaledBound {
 public:
  ScaledBound() = default;
  // value (non-negative; infinite exceeds every limit) * 2^exponent.
  ScaledBound(double value, std::int64_t exponent, int y_degree, int w_degree);

  ScaledBound times(double factor) const;  // factor finite and non-negative
  ScaledBound times(const ScaledBound& other) const;
  ScaledBound plus(const ScaledBound& other) const;  // of the same degrees
  ScaledBound root() const;                            // square root; the degrees halve
  // The smaller of two bounds of one quantity, with its own degrees.
  ScaledBound at_most(const ScaledBound& other) const;
  // Whether the bound exceeds `limit` once the targets are scaled by 2^-y_shift and the weights by
  // 2^-w_shift.
  bool exceeds(double limit, int y_shift, int w_shift) const;

 private:
  double mantissa_ = 0.0;  // 0, or in [0.5, 1)
  std::int64_t exponent_ = 0;
  int y_degree_ = 0, w_degree_ = 0;
};

// A task's targets and weights, measured once in a power-of-two scale where none of these sums can
// overflow. Classification measures the weights only: its labels enter no sum.
class TrainingScale {
 public:
  // Regression targets y; `weights` empty when every row weighs 1; `rows` the rows taken, a row once
  // per draw (empty: every row once).
  TrainingScale(std::span<const double> y, std::span<const double> weights, std::span<const std::size_t> rows = {});
  // Classification: n rows and their weights (empty when every row weighs 1).
  TrainingScale(std::size_t n, std::span<const double> weights);
  // A task's own targets (regression) and weights.
  explicit TrainingScale(const RegressionTask& task);
  explicit TrainingScale(const ClassificationTask& task);

  std::size_t n() const { return n_; }
  bool weighted() const { return !weights_.empty(); }
  bool regression() const { return regression_; }
  std::span<const double> y() const { return y_; }
  std::span<const double> weights() const { return weights_; }
  // The shifts that bring the largest target and the largest weight below 2 (0 when they are there
  // already): a sum that overflows only at the given scale blames it.
  int y_shift() const { return y_shift_; }
  int w_shift() const { return w_shift_; }

  ScaledBound weight_total() const;             // sum of w
  ScaledBound largest_weight() const;           // max w
  ScaledBound largest_target() const;           // max |y|
  ScaledBound target_abs_sum() const;           // sum of w |y|
  ScaledBound largest_weighted_target() const;  // max w |y|
  // sum of w (y - c)^2 about c, the weighted mean: every subset's sum of w (y - m)^2 about its own
  // weighted mean m is at most this.
  ScaledBound square_deviation() const;
  // max w (y - mid)^2 about mid, the middle of the targets' range: n times it bounds the squared
  // deviations of any n rows drawn with repetition.
  ScaledBound largest_square_from_middle() const;
  ScaledBound range_square() const;  // (max y - min y)^2: any one squared deviation

 private:
  void measure_weights();
  std::size_t row(std::size_t i) const { return rows_.empty() ? i : rows_[i]; }

  std::size_t n_ = 0;
  bool regression_ = false;
  std::span<const double> y_, weights_;
  std::span<const std::size_t> rows_;
  int y_exp_ = 0, w_exp_ = 0, y_shift_ = 0, w_shift_ = 0;
  // Scaled measurements: targets times 2^-y_exp_, weights times 2^-w_exp_ (1 when unweighted).
  double w_total_ = 0.0, w_max_ = 1.0, y_max_ = 0.0, abs_sum_ = 0.0, wy_max_ = 0.0, square_dev_ = 0.0,
         middle_square_ = 0.0, range_ = 0.0;
};

// The sums one fit forms, each with the limit of the type it is summed in.
class OverflowCheck {
 public:
  explicit OverflowCheck(const TrainingScale& scale) : scale_(scale) {}
  // A sum formed in double precision.
  OverflowCheck& add(const ScaledBound& bound);
  // A sum formed in single precision (per-row values and their sums).
  OverflowCheck& add_single(const ScaledBound& bound);

  // None when every sum stays within its limit; else InvalidParameter (non-finite fit):
  // "the model's {parameters} would not be finite: training overflows on targets as large as {Y};
  // rescale y", "... on sample weights as large as {W}; rescale sample_weight", or, when both are
  // large, "... on targets as large as {Y} and sample weights as large as {W}; rescale y and
  // sample_weight" (" or " when either rescaling alone would do).
  std::optional<TorvoError> refusal(std::string_view parameters = "predictions") const;

 private:
  struct Term {
    ScaledBound bound;
    double limit;
  };
  bool exceeds(int y_shift, int w_shift) const;

  const TrainingScale& scale_;
  std::vector<Term> terms_;
};

// Whether sums of each row's weight times a product of two of its values (its columns, its target
// when given, and 1) pass the float limit with these weights but not with the weights brought below
// 2: then the weights, not the values, are what to rescale. False without weights.
bool weights_at_fault(const Matrix& x, std::span<const double> y, std::span<const double> weights);

// The refusal of a fit whose weights add up past the float limit (a learner that divides by their
// total would divide by infinity), naming them; none without weights.
std::optional<TorvoError> weight_total_overflow(const Task& task, std::string_view parameters);

// ---- the sums of the learner families ----

// The refusal of a fit whose sums, added by add(check, scale) over the task's own targets and
// weights, would overflow; none otherwise.
template <class TaskT, class Add>
std::optional<TorvoError> training_overflow(const TaskT& task, Add&& add) {
  const TrainingScale scale(task);
  OverflowCheck check(scale);
  add(check, scale);
  return check.refusal();
}

// How a tree's rows are taken: every row once, or n draws with repetition (a bootstrap sample).
enum class TreeRows { All, Drawn };

// A tree split by variance reduction (CART regression, the presorted regressor, oblique and
// quantile trees): its mean sums, squared-deviation sums and importance sums, for `trees` trees
// whose importances are summed; `importance_share` is how many times one split's gain can enter
// the importances (the columns of an oblique projection; 1 otherwise).
void add_variance_tree_sums(OverflowCheck& check, const TrainingScale& scale, TreeRows rows, double trees,
                            double importance_share = 1.0);
// A tree split by weighted Gini impurity: class weight sums and importance sums.
void add_gini_tree_sums(OverflowCheck& check, const TrainingScale& scale, TreeRows rows, double trees);
// The refusals of tasks whose trees' sums would overflow (see OverflowCheck::refusal), or none.
std::optional<TorvoError> variance_tree_overflow(const RegressionTask& task, TreeRows rows, double trees,
                                                 double importance_share = 1.0);
std::optional<TorvoError> gini_tree_overflow(const ClassificationTask& task, TreeRows rows, double trees);
// The sums of one variance tree grown on `rows` (task rows, a row once per draw), checked before it
// grows: its refusal, or none with `importance` set to the most its importances add up to.
std::optional<TorvoError> drawn_variance_tree_overflow(const RegressionTask& task, std::span<const std::size_t> rows,
                                                       double importance_share, ScaledBound& importance);
// The refusal of a forest whose trees' importances (at most `importances`, one bound per tree; none
// when no tree was measured) add up past the float limit, or none.
std::optional<TorvoError> forest_importance_overflow(const RegressionTask& task,
                                                     std::span<const ScaledBound> importances);

// Gradient boosting of trees on per-row gradients (the variance-criterion grower on residuals, or
// Newton boosters on gradient and hessian sums).
struct BoostingSums {
  enum class Loss { Squared, Huber, Poisson, Logistic };
  Loss loss = Loss::Squared;
  double huber_delta = 0.0;
  double lambda = 0.0;  // the L2 weight a split term's hessian sum is divided with
  double learning_rate = 0.1;
  double rounds = 0.0;     // trees per output
  double outputs = 1.0;    // trees per round (classes of a softmax)
  double amplify = 1.0;    // the largest factor a row's sampled gradient is multiplied by
  bool every_row = true;   // every round fits every row
};

// The loss of a task's kind: squared error for targets, logistic for labels.
template <class TaskT>
constexpr BoostingSums::Loss loss_of() {
  return std::is_same_v<TaskT, ClassificationTask> ? BoostingSums::Loss::Logistic : BoostingSums::Loss::Squared;
}
// Residual trees on the variance criterion (GradientBoosting, EBM): targets' mean, residual sums
// and the importances of every round.
void add_residual_boosting_sums(OverflowCheck& check, const TrainingScale& scale, const BoostingSums& b);
// Newton boosting (XGBoost, LightGBM): gradient sums G, their squares G * G, the split terms
// G * G / (H + lambda) and the importances they add up to.
void add_newton_boosting_sums(OverflowCheck& check, const TrainingScale& scale, const BoostingSums& b);
// Newton boosting whose histograms sum gradients and hessians in single precision (CatBoost).
void add_single_precision_boosting_sums(OverflowCheck& check, const TrainingScale& scale);

}  // namespace torvo
