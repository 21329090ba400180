#include "learner/hist/lightgbm.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <type_traits>
#include <utility>

#include "learner/finite_fit.hpp"
#include "learner/hist/boost_rows.hpp"
#include "learner/hist/fit_threads.hpp"
#include "learner/hist/flat_tree.hpp"
#include "learner/hist/hist_bins.hpp"
#include "learner/hist/lgb_sampling.hpp"
#include "learner/hist/lgb_tree_builder.hpp"
#include "learner/overflow_bound.hpp"
#include "platform/random_stream.hpp"

namespace torvo {

namespace {
// Cells (rows times columns) of the data per thread of a fit: growing leaf by leaf, one split at a
// time, it keeps a thread busy on about five times XGBoost's cells (1,000,000 rows of 8 columns fit
// as fast on six threads as on eight, at a quarter less CPU).
constexpr std::size_t kCellsPerThread = 1'300'000;
}  // namespace

LearnerCapabilities LightGBM::properties() const { return *capabilities_for("lightgbm"); }

namespace {

// The tree list grows as used: n_estimators can be any count, so it only caps the first reservation.
constexpr std::uint64_t kTreeReserveCap = 4096;

// The state every fit shares: bins, tree builder, generator, importances, the growing tree list,
// early stopping and the round's gradient buffers.
class LeafWiseFit {
 public:
  LeafWiseFit(const LightGBM& cfg, const Task& task, std::uint64_t trees_per_round)
      : cfg_(cfg),
        n_(task.n_rows()),
        p_(task.n_cols()),
        weights_(task.weights() && !task.weights()->empty() ? &*task.weights() : nullptr),
        bins_(HistBins::build_typed(task.x(), cfg.max_bins, task.feature_types())),
        builder_(task.x(), bins_),
        stream_(RandomStream::seeded(cfg.seed)),
        importance_(p_, 0.0),
        stop_(cfg.early_stopping_rounds),
        paired_(all_rows_each_round()) {
    // Every row grown on with weight 1: the gradients go straight into the builder's pairs.
    if (paired_) {
      pairs_.resize(2 * n_);
    } else {
      grad_.resize(n_);
      hess_.resize(n_);
    }
    settings_.lambda = cfg.lambda_;
    settings_.min_child_weight = cfg.min_child_weight;
    settings_.num_leaves = cfg.num_leaves;
    settings_.max_depth = cfg.max_depth;
    const std::uint64_t rounds = std::min(cfg.n_estimators, kTreeReserveCap);
    trees_.reserve(static_cast<std::size_t>(std::min(rounds * trees_per_round, kTreeReserveCap)));
  }

  std::size_t n() const { return n_; }
  const std::vector<double>* weights() const { return weights_; }
  // Sum of the weights in row order.
  double weight_sum() const {
    double s = 0.0;
    for (const double w : *weights_) s += w;
    return s;
  }
  // Row i's gradient and hessian this round.
  void set(std::size_t i, double g, double h) {
    if (paired_) {
      pairs_[2 * i] = g;
      pairs_[2 * i + 1] = h;
    } else {
      grad_[i] = g;
      hess_[i] = h;
    }
  }

  // Multiplies this round's gradients and hessians by the row weights.
  void apply_weights() {
    if (weights_ == nullptr) return;
    const std::vector<double>& w = *weights_;
    if (paired_) {
      for_rows(n_, [&](std::size_t i) {
        pairs_[2 * i] = pairs_[2 * i] * w[i];
        pairs_[2 * i + 1] = pairs_[2 * i + 1] * w[i];
      });
      return;
    }
    for_rows(n_, [&](std::size_t i) {
      grad_[i] = grad_[i] * w[i];
      hess_[i] = hess_[i] * w[i];
    });
  }

  // Every row, each with weight 1, every round: the sampling draws nothing.
  bool all_rows_each_round() const {
    return !(cfg_.subsample < 1.0) && cfg_.top_rate >= 1.0 && cfg_.other_rate <= 0.0;
  }
  // Every row with weight 1 (the paired fits) draws nothing: no lists to make.
  void draw_rows() {
    if (paired_) return;
    rows_ = lgb_sample_indices(stream_, n_, cfg_.subsample);
  }
  void draw_cols() { cols_ = lgb_sample_indices(stream_, p_, cfg_.colsample_bytree); }

  // One-side sampling of the round's rows by the current gradients.
  void sample_by_gradient() {
    if (paired_) return;
    picked_ = goss_sample(grad_, rows_, n_, stream_, cfg_.top_rate, cfg_.other_rate);
  }

  // One tree over the sampled rows and columns, its leaf values added to the training rows' scores
  // (scores[i * stride + offset] = leaf * lr + scores[...]).
  const XGBTree& grow(const Matrix& x, std::vector<double>& scores, std::size_t stride, std::size_t offset) {
    // Weights of 1 leave the pairs as they are; the builder adds each leaf's value once it has it.
    if (paired_) {
      trees_.push_back(builder_.build_from_pairs(settings_, pairs_, cols_, importance_,
                                                 LeafScores{cfg_.learning_rate, scores, stride, offset}));
      return trees_.back();
    }
    trees_.push_back(builder_.build(settings_, grad_, hess_, picked_.weights, picked_.rows, cols_, importance_));
    add_train_tree(trees_.back(), x, scores, stride, offset);
    return trees_.back();
  }

  // scores[i * stride + offset] = leaf * lr + scores[...] for every row of x.
  void add_tree(const XGBTree& tree, const Matrix& x, std::vector<double>& scores, std::size_t stride,
                std::size_t offset) const {
    add_tree_scores(FlatTree(tree), x, cfg_.learning_rate, scores, stride, offset);
  }

  // add_tree over the training matrix: from the tree's row partition when it was grown on every row.
  void add_train_tree(const XGBTree& tree, const Matrix& x, std::vector<double>& scores, std::size_t stride,
                      std::size_t offset) const {
    if (picked_.rows.size() == n_) {
      builder_.add_leaf_scores(tree, cfg_.learning_rate, scores, stride, offset);
    } else {
      add_tree(tree, x, scores, stride, offset);
    }
  }

  // Applies the early-stopping rule after a round; true when the fit ends (trees already cut).
  bool stop_after(double loss) {
    if (!stop_.stop_after(loss, trees_.size())) return false;
    trees_.resize(stop_.best_kept());
    return true;
  }
  bool early_stopping() const { return stop_.enabled(); }

  std::unique_ptr<TrainedLightGBM> finish(std::vector<double> initial, LGBMode mode, const Task& task) {
    auto model = std::make_unique<TrainedLightGBM>();
    model->trees = std::move(trees_);
    model->initial = std::move(initial);
    model->learning_rate = cfg_.learning_rate;
    model->mode = mode;
    model->feature_names = task.feature_names();
    model->feature_importances = std::move(importance_);
    return model;
  }

 private:
  const LightGBM& cfg_;
  std::size_t n_, p_;
  const std::vector<double>* weights_;
  HistBins bins_;
  LGBTreeBuilder builder_;
  LGBTreeSettings settings_;
  RandomStream stream_;
  std::vector<double> importance_;
  std::vector<XGBTree> trees_;
  EarlyStopping stop_;
  bool paired_;                  // gradients and hessians side by side in pairs_, else in grad_ and hess_
  std::vector<double> grad_, hess_, pairs_;
  std::vector<std::size_t> rows_, cols_;
  GossSample picked_;
};

// Targets near the float limit, or a learning rate large enough to diverge, leave scores that are not
// finite: such a model is refused.
template <class TaskT>
Result<TrainedModelPtr> checked(std::unique_ptr<TrainedLightGBM> model, const LightGBM& cfg, const TaskT& task) {
  if (!model->scores_finite())
    return non_finite_predictions(cfg.id(), task, {learning_rate_setting(cfg.learning_rate)});
  return TrainedModelPtr(std::move(model));
}

// The largest factor one-side sampling multiplies a kept row of the rest by: the rest's size over
// the rows kept of it, where at least other_rate of the rows are kept unless the rest is smaller.
double sampling_amplification(const LightGBM& cfg, std::size_t n) {
  if (!(cfg.other_rate > 0.0) || (cfg.top_rate >= 1.0 && cfg.other_rate <= 0.0)) return 1.0;
  const double top = cfg.top_rate > 0.0 ? std::min(cfg.top_rate, 1.0) : 0.0;
  return std::min(std::max(1.0, (1.0 - top) / cfg.other_rate), std::max(1.0, static_cast<double>(n)));
}

// The sums of every round, bounded before the first: G, G * G and G * G / max(H + lambda_, 1e-12).
template <class TaskT>
std::optional<TorvoError> overflow_refusal(const LightGBM& cfg, const TaskT& task, double outputs) {
  const double amplify = sampling_amplification(cfg, task.n_rows());
  const BoostingSums b{.loss = loss_of<TaskT>(),
                       .lambda = cfg.lambda_,
                       .learning_rate = cfg.learning_rate,
                       .rounds = static_cast<double>(cfg.n_estimators),
                       .outputs = outputs,
                       .amplify = amplify,
                       .every_row = cfg.subsample >= 1.0 && amplify == 1.0};
  return training_overflow(task, [&](OverflowCheck& check, const TrainingScale& scale) {
    add_newton_boosting_sums(check, scale, b);
  });
}

}  // namespace

Result<TrainedModelPtr> LightGBM::train_regress(const RegressionTask& task) const {
  return with_threads(fit_threads(task.n_rows(), task.n_cols(), kCellsPerThread),
                      [&] { return fit_regress(task); });
}

Result<TrainedModelPtr> LightGBM::fit_regress(const RegressionTask& task) const {
  if (auto e = non_finite_learning_rate(id(), learning_rate)) return std::move(*e);
  if (auto e = check_eval_set(eval_set, task.n_cols(), false)) return std::move(*e);
  if (auto e = check_eval_categories(eval_set, task.categorical_features())) return std::move(*e);
  if (auto e = check_eval_rows(eval_set, early_stopping_rounds)) return std::move(*e);
  if (auto e = overflow_refusal(*this, task, 1.0)) return std::move(*e);

  LeafWiseFit fit(*this, task, 1);
  const std::size_t n = fit.n();
  const std::vector<double>& y = task.y();
  const std::vector<double>* w = fit.weights();
  double base;
  if (w != nullptr) {
    double num = 0.0;
    for (std::size_t i = 0; i < n; ++i) num += (*w)[i] * y[i];
    base = num / fit.weight_sum();
  } else {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += y[i];
    base = s / static_cast<double>(n);
  }

  const auto* eval = eval_set ? std::get_if<EvalSetRegress>(&*eval_set) : nullptr;
  std::vector<double> f(n, base);
  std::vector<double> e(eval ? eval->x.rows() : 0, base);
  for (std::uint64_t round = 0; round < n_estimators; ++round) {
    for_rows(n, [&](std::size_t i) { fit.set(i, f[i] - y[i], 1.0); });
    fit.apply_weights();
    fit.draw_rows();
    fit.sample_by_gradient();
    fit.draw_cols();
    const XGBTree& tree = fit.grow(task.x(), f, 1, 0);
    if (eval) fit.add_tree(tree, eval->x, e, 1, 0);
    if (!fit.early_stopping()) continue;
    double loss;
    if (eval) {
      double s = 0.0;
      for (std::size_t i = 0; i < e.size(); ++i) {
        const double r = e[i] - eval->y[i];
        s += r * r;
      }
      loss = s / static_cast<double>(e.size());
    } else {
      loss = mean_loss(n, w, [&](std::size_t i) {
        const double r = f[i] - y[i];
        return r * r;
      });
    }
    if (fit.stop_after(loss)) break;
  }
  return checked(fit.finish({base}, LGBMode::regression(), task), *this, task);
}

Result<TrainedModelPtr> LightGBM::train_classif(const ClassificationTask& task) const {
  return with_threads(fit_threads(task.n_rows(), task.n_cols(), kCellsPerThread),
                      [&] { return fit_classif(task); });
}

Result<TrainedModelPtr> LightGBM::fit_classif(const ClassificationTask& task) const {
  if (auto e = non_finite_learning_rate(id(), learning_rate)) return std::move(*e);
  if (auto e = check_eval_set(eval_set, task.n_cols(), true)) return std::move(*e);
  if (auto e = check_eval_categories(eval_set, task.categorical_features())) return std::move(*e);
  if (auto e = check_eval_rows(eval_set, early_stopping_rounds)) return std::move(*e);
  const std::size_t k_count = task.n_classes();
  if (auto e = check_eval_labels(eval_set, k_count)) return std::move(*e);
  if (auto e = overflow_refusal(*this, task, k_count == 2 ? 1.0 : static_cast<double>(k_count))) return std::move(*e);

  LeafWiseFit fit(*this, task, k_count == 2 ? 1 : k_count);
  const std::size_t n = fit.n();
  const std::vector<std::uint64_t>& y = task.y();
  const std::vector<double>* w = fit.weights();
  const auto* eval = eval_set ? std::get_if<EvalSetClassif>(&*eval_set) : nullptr;
  const std::size_t n_eval = eval ? eval->x.rows() : 0;

  if (k_count == 2) {
    double rate;
    if (w != nullptr) {
      double pos = 0.0;
      for (std::size_t i = 0; i < n; ++i)
        if (y[i] == 1) pos += (*w)[i];
      rate = pos / fit.weight_sum();
    } else {
      std::size_t pos = 0;
      for (std::size_t i = 0; i < n; ++i) pos += y[i] == 1 ? 1 : 0;
      rate = static_cast<double>(pos) / static_cast<double>(n);
    }
    // Positive rows without weight give rate 0 and a base of -inf: class-1 probability 0 everywhere.
    const double base = std::log(rate / std::max(1.0 - rate, 1e-15));
    std::vector<double> f(n, base);
    std::vector<double> e(n_eval, base);
    for (std::uint64_t round = 0; round < n_estimators; ++round) {
      for_rows(n, [&](std::size_t i) {
        const double p = sigmoid(f[i]);
        fit.set(i, p - static_cast<double>(y[i]), std::max(1.0 - p, 1e-15) * p);
      });
      fit.apply_weights();
      fit.draw_rows();
      fit.sample_by_gradient();
      fit.draw_cols();
      const XGBTree& tree = fit.grow(task.x(), f, 1, 0);
      if (eval) fit.add_tree(tree, eval->x, e, 1, 0);
      if (!fit.early_stopping()) continue;
      double loss;
      if (eval) {
        loss = binary_mean_loss(e, eval->y, nullptr);
      } else {
        loss = binary_mean_loss(f, y, w);
      }
      if (fit.stop_after(loss)) break;
    }
    return checked(fit.finish({base}, LGBMode::binary_classif(), task), *this, task);
  }

  // Softmax boosting (any class count but two): K scores per row, row-major.
  std::vector<double> priors = class_priors(y, w, k_count);
  std::vector<double> f = repeat_rows(priors, n);
  std::vector<double> e = repeat_rows(priors, n_eval);
  std::vector<double> probs;
  std::vector<double> loss_probs;
  for (std::uint64_t round = 0; round < n_estimators; ++round) {
    softmax_rows(f, n, k_count, probs);
    fit.draw_cols();
    fit.draw_rows();
    for (std::size_t k = 0; k < k_count; ++k) {
      for_rows(n, [&](std::size_t i) {
        const double p = probs[i * k_count + k];
        fit.set(i, p - (y[i] == k ? 1.0 : 0.0), std::max((1.0 - p) * p, 1e-15));
      });
      fit.apply_weights();
      fit.sample_by_gradient();
      const XGBTree& tree = fit.grow(task.x(), f, k_count, k);
      if (eval) fit.add_tree(tree, eval->x, e, k_count, k);
    }
    if (!fit.early_stopping()) continue;
    double loss;
    if (eval) {
      loss = softmax_mean_loss(e, eval->y, k_count, nullptr, loss_probs);
    } else {
      loss = softmax_mean_loss(f, y, k_count, w, loss_probs);
    }
    // Checked once per round, so a cut keeps whole rounds.
    if (fit.stop_after(loss)) break;
  }
  return checked(fit.finish(std::move(priors), LGBMode::multi_classif(k_count), task), *this, task);
}

}  // namespace torvo
