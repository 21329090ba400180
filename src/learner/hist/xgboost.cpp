/*
 * Fits gradient-boosted trees by Newton steps over histogram bins, for regression (squared error,
 * Huber, Poisson or a custom gradient) and for classification (logistic for two classes, softmax
 * for more). The public train methods choose a thread count from the data's size and run the fits.
 * Each fit validates its settings, refuses sums that could overflow, then makes a Boosting state
 * that owns the bins, tree builder, random draws, importances and tree list. Every round fills the
 * shared gradient and hessian vectors, weights them, draws rows and columns, grows a tree that
 * adds to the scores, and may stop early. A model whose scores are not finite is refused.
 */
#include "learner/hist/xgboost.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>

#include "learner/finite_fit.hpp"
#include "learner/hist/boost_rows.hpp"
#include "learner/hist/fit_threads.hpp"
#include "learner/hist/flat_tree.hpp"
#include "learner/hist/hist_bins.hpp"
#include "learner/hist/xgb_tree_builder.hpp"
#include "learner/overflow_bound.hpp"
#include "platform/number_text.hpp"
#include "platform/saturating.hpp"

namespace torvo {

namespace {
// Cells (rows times columns) of the data per thread of a fit: 200,000 rows of 10 columns fit fastest
// on eight threads, at under three times the CPU of one.
constexpr std::size_t kCellsPerThread = 250'000;
}  // namespace

std::optional<XGBObjective> resolve_objective(std::string_view name, double huber_delta) {
  if (name == "squared_error") return XGBObjective::squared_error();
  // The delta is passed on unchecked; fit_regress refuses one that is negative or NaN.
  if (name == "huber") return XGBObjective::huber(huber_delta);
  if (name == "poisson") return XGBObjective::poisson();
  return std::nullopt;
}

std::string unknown_objective_message(std::string_view name) {
  return "unknown objective '" + std::string(name) + "'; expected one of: squared_error, huber, poisson";
}

LearnerCapabilities XGBoost::properties() const { return *capabilities_for("xgboost"); }

std::pair<std::vector<std::size_t>, std::vector<std::size_t>> XGBoost::sample(RandomStream& stream,
                                                                              std::size_t n_rows,
                                                                              std::size_t n_features,
                                                                              double subsample,
                                                                              double colsample_bytree) {
  std::vector<std::size_t> rows(n_rows);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  if (subsample < 1.0) {
    // ceil(subsample * n): 0.8 of 10 rows keeps 8, and 0.25 of 7 rows (1.75) keeps 2. The min
    // keeps a saturated count within the list.
    const std::uint64_t k = saturating_ceil_u64(subsample * static_cast<double>(n_rows));
    stream.permute(rows);  // the whole list, though only the first k are kept
    rows.resize(static_cast<std::size_t>(std::min<std::uint64_t>(k, n_rows)));
  }
  std::vector<std::size_t> cols(n_features);
  std::iota(cols.begin(), cols.end(), std::size_t{0});
  if (colsample_bytree < 1.0) {
    // At least one column is kept: 0.05 of 10 columns gives ceil(0.5) = 1, and 0.0 gives max(0, 1)
    // = 1.
    const std::uint64_t k = saturating_ceil_u64(std::max(std::ceil(colsample_bytree * static_cast<double>(n_features)), 1.0));
    stream.permute(cols);
    cols.resize(static_cast<std::size_t>(std::min<std::uint64_t>(k, n_features)));
    // Rows keep their shuffled order, but the chosen columns go back to ascending order.
    std::sort(cols.begin(), cols.end());
  }
  return {std::move(rows), std::move(cols)};
}

namespace {

// The Poisson loss is a count's: the first negative target (`what` names where it is) is refused.
std::optional<TorvoError> check_poisson_targets(const std::vector<double>& y, std::string_view what) {
  for (std::size_t i = 0; i < y.size(); ++i)
    if (y[i] < 0.0)
      return TorvoError::invalid_parameter(std::string(what) + " " + number_text(y[i]) + " at index " +
                                           std::to_string(i) +
                                           " is negative; the poisson objective needs non-negative targets");
  return std::nullopt;
}

// The checks made before any training, in their fixed order.
std::optional<TorvoError> validate(const XGBoost& cfg, const Task& task, bool classif) {
  // The first failing check decides the error.
  if (auto e = non_finite_learning_rate(cfg.id(), cfg.learning_rate)) return e;
  // Weights given both ways are refused even when equal.
  if (cfg.sample_weights && task.weights())
    return TorvoError::invalid_parameter(
        "XGBoost: weights provided both via with_sample_weights and Task::with_weights; use one");
  if (cfg.sample_weights && cfg.sample_weights->size() != task.n_rows())
    return TorvoError::dimension_mismatch(task.n_rows(), cfg.sample_weights->size());
  if (auto e = check_eval_set(cfg.eval_set, task.n_cols(), classif)) return e;
  if (auto e = check_eval_categories(cfg.eval_set, task.categorical_features())) return e;
  if (cfg.monotone_constraints) {
    const auto& mc = *cfg.monotone_constraints;
    if (mc.size() != task.n_cols()) return TorvoError::dimension_mismatch(task.n_cols(), mc.size());
    for (const std::int8_t c : mc)
      if (c < -1 || c > 1) return TorvoError::invalid_parameter("monotone constraints must be -1, 0, or +1");
  }
  return std::nullopt;
}

// The state every fit shares: bins, tree builder, draws, importances, the growing tree list and
// early stopping.
class Boosting {
 public:
  // weights_ points into the config or the task, so both must outlive this object; the config's
  // own weights win. builder_ is made from bins_, which is declared before it and so is already
  // built.
  Boosting(const XGBoost& cfg, const Task& task)
      : cfg_(cfg),
        x_(task.x()),
        n_(task.n_rows()),
        p_(task.n_cols()),
        weights_(cfg.sample_weights ? &*cfg.sample_weights : (task.weights() ? &*task.weights() : nullptr)),
        bins_(HistBins::build_typed(task.x(), cfg.max_bins, task.feature_types())),
        builder_(settings(cfg), task.x(), bins_),
        stream_(RandomStream::seeded(cfg.seed)),
        importance_(p_, 0.0),
        stop_(cfg.early_stopping_rounds),
        grad_(n_),
        hess_(n_) {}

  std::size_t n() const { return n_; }
  const std::vector<double>* weights() const { return weights_; }
  bool weighted() const { return weights_ != nullptr && !weights_->empty(); }
  // Sum of weights in row order.
  double weight_sum() const {
    double s = 0.0;
    for (const double w : *weights_) s += w;
    return s;
  }
  std::vector<double>& grad() { return grad_; }
  std::vector<double>& hess() { return hess_; }

  // Multiplies this round's gradients and hessians (only the gradients when `hessians` is false) by
  // the row weights.
  void apply_weights(bool hessians = true) {
    // Unweighted fits and empty data leave the gradients as they are.
    if (!weighted() || n_ == 0) return;
    const std::vector<double>& w = *weights_;
    if (!hessians) {
      for_rows(n_, [&](std::size_t i) { grad_[i] = grad_[i] * w[i]; });
      return;
    }
    for_rows(n_, [&](std::size_t i) {
      grad_[i] = grad_[i] * w[i];
      hess_[i] = hess_[i] * w[i];
    });
  }

  void draw() {
    // Without sampling every round takes all rows and columns in order and draws nothing: the lists
    // are made once.
    if (!(cfg_.subsample < 1.0) && !(cfg_.colsample_bytree < 1.0) && rows_.size() == n_ && cols_.size() == p_) return;
    auto [rows, cols] = XGBoost::sample(stream_, n_, p_, cfg_.subsample, cfg_.colsample_bytree);
    rows_ = std::move(rows);
    cols_ = std::move(cols);
  }

  // Grows a tree on a copy of the round's rows (the builder reorders its list), adds its gains, and
  // adds its leaf values to the training rows' scores (scores[i * stride + offset] += leaf * lr).
  const XGBTree& grow(const Matrix& x, std::vector<double>& scores, std::size_t stride, std::size_t offset) {
    // The builder works on a copy so that rows_ stays intact for a later round that skips drawing.
    work_rows_.resize(rows_.size());
    for_rows(rows_.size(), [&](std::size_t i) { work_rows_[i] = rows_[i]; });
    // Grown on every row, the builder may add the scores as it sums the leaves.
    LeafScoreTarget target;
    // The builder gets a score target only when the round covers every row. Subsample 0.95 of 10
    // rows still keeps ceil(9.5) = 10, so it gets a target, though the rows are shuffled and the
    // in-order flag below is false.
    if (work_rows_.size() == n_) target = {&scores, cfg_.learning_rate, stride, offset};
    // Without row sampling the list is every row in order.
    trees_.push_back(
        builder_.build(grad_, hess_, work_rows_, cols_, tree_importance_, !(cfg_.subsample < 1.0), target));
    // Totals keep the gains of every grown tree, including trees that early stopping later cuts.
    for (std::size_t j = 0; j < p_; ++j) importance_[j] += tree_importance_[j];
    // When the builder did not add the leaves to the scores during the build, they are added here.
    if (!builder_.scores_added()) add_train_tree(trees_.back(), x, scores, stride, offset);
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
    // The builder's leaf partition covers every training row only when the tree was grown on all
    // of them; otherwise each row of x walks a flattened copy of the tree.
    if (work_rows_.size() == n_) {
      builder_.add_leaf_scores(tree, cfg_.learning_rate, scores, stride, offset);
    } else {
      add_tree(tree, x, scores, stride, offset);
    }
  }

  // Applies the early-stopping rule after a round; true when the fit ends (trees already cut).
  bool stop_after(double loss, std::size_t kept) {
    // `kept` is the number of trees so far; on a stop the list is cut to the count at the best
    // loss.
    if (!stop_.stop_after(loss, kept)) return false;
    trees_.resize(stop_.best_kept());
    return true;
  }
  bool early_stopping() const { return stop_.enabled(); }

  std::unique_ptr<TrainedXGBoost> finish(std::vector<double> initial, XGBMode mode, PredTransform transform,
                                         const Task& task) {
    // Moves the trees and importances out, so the state must not be used afterwards.
    auto model = std::make_unique<TrainedXGBoost>();
    model->trees = std::move(trees_);
    model->initial = std::move(initial);
    model->learning_rate = cfg_.learning_rate;
    model->mode = mode;
    model->feature_names = task.feature_names();
    model->feature_importances = std::move(importance_);
    model->transform = transform;
    return model;
  }

 private:
  static XGBTreeSettings settings(const XGBoost& cfg) {
    XGBTreeSettings s;
    s.lambda = cfg.lambda_;
    s.alpha = cfg.alpha;
    s.gamma = cfg.gamma;
    s.min_child_weight = cfg.min_child_weight;
    s.max_depth = cfg.max_depth;
    s.max_bins = cfg.max_bins;
    if (cfg.monotone_constraints) s.monotone = *cfg.monotone_constraints;
    return s;
  }

  const XGBoost& cfg_;
  const Matrix& x_;
  std::size_t n_, p_;
  const std::vector<double>* weights_;
  HistBins bins_;
  XGBTreeBuilder builder_;
  RandomStream stream_;
  std::vector<double> importance_, tree_importance_;
  std::vector<XGBTree> trees_;
  EarlyStopping stop_;
  std::vector<double> grad_, hess_;
  std::vector<std::size_t> rows_, cols_, work_rows_;
};

// ---- regression ----

double regression_loss(const XGBObjective& obj, double f, double y) {
  // Squared error gives r * r, with no half. Huber gives r * r / 2 up to delta and then grows
  // linearly: with delta 1 and r 3 it is (3 - 0.5) * 1 = 2.5.
  switch (obj.kind) {
    case XGBObjective::Kind::Huber: {
      const double d = obj.huber_delta;
      const double r = std::abs(f - y);
      return r <= d ? (r * 0.5) * r : (r - 0.5 * d) * d;
    }
    case XGBObjective::Kind::Poisson:
      // The Poisson negative log-likelihood without the term that does not depend on f; the
      // exponent is capped at 30 as in the gradients.
      return std::exp(std::min(f, 30.0)) - f * y;
    default: {
      const double r = f - y;
      return r * r;
    }
  }
}

// The weights the fit multiplies gradients by: its own, else the task's; empty when none.
std::span<const double> fit_weights(const XGBoost& cfg, const Task& task) {
  // The same precedence as Boosting's weights, as a span for the overflow bound.
  if (cfg.sample_weights) return *cfg.sample_weights;
  if (task.weights()) return *task.weights();
  return {};
}

// The sums of every round, bounded before the first: G, G * G and G * G / (H + lambda_).
std::optional<TorvoError> overflow_refusal(const XGBoost& cfg, const TrainingScale& scale, BoostingSums::Loss loss,
                                           double outputs) {
  OverflowCheck check(scale);
  // `outputs` is the number of scores per row: 1 for regression and two classes, K for softmax.
  // The bound is taken over every round's sums before any tree is grown.
  add_newton_boosting_sums(check, scale,
                           {.loss = loss,
                            .huber_delta = loss == BoostingSums::Loss::Huber ? cfg.objective.huber_delta : 0.0,
                            .lambda = cfg.lambda_,
                            .learning_rate = cfg.learning_rate,
                            .rounds = static_cast<double>(cfg.n_estimators),
                            .outputs = outputs,
                            .every_row = cfg.subsample >= 1.0});
  return check.refusal();
}

// A negative lambda_ that cancels a leaf's hessian sum, a learning rate large enough to diverge, or a
// lambda_ of 0 under a leaf without weight leave scores that are not finite: such a model is refused.
template <class TaskT>
Result<TrainedModelPtr> checked(std::unique_ptr<TrainedXGBoost> model, const XGBoost& cfg, const TaskT& task) {
  if (!model->scores_finite())
    return non_finite_predictions(cfg.id(), task,
                                  {l2_setting("lambda_", cfg.lambda_), learning_rate_setting(cfg.learning_rate),
                                   zero_l2_setting("lambda_", cfg.lambda_)});
  return TrainedModelPtr(std::move(model));
}

}  // namespace

Result<TrainedModelPtr> XGBoost::train_regress(const RegressionTask& task) const {
  // The thread count comes from rows times columns at kCellsPerThread cells per thread.
  return with_threads(fit_threads(task.n_rows(), task.n_cols(), kCellsPerThread),
                      [&] { return fit_regress(task); });
}

Result<TrainedModelPtr> XGBoost::fit_regress(const RegressionTask& task) const {
  if (auto e = validate(*this, task, false)) return std::move(*e);
  // Written as !(>= 0) so that a NaN delta is refused too.
  if (objective.kind == XGBObjective::Kind::Huber && !(objective.huber_delta >= 0.0))
    return TorvoError::invalid_parameter("huber_delta must be at least 0, got " + number_text(objective.huber_delta));
  if (objective.kind == XGBObjective::Kind::Poisson) {
    if (auto e = check_poisson_targets(task.y(), "y value")) return std::move(*e);
    // Eval targets are checked only when the eval set holds regression targets.
    if (const auto* eval = eval_set ? std::get_if<EvalSetRegress>(&*eval_set) : nullptr)
      if (auto e = check_poisson_targets(eval->y, "eval_set target")) return std::move(*e);
  }
  if (auto e = check_eval_rows(eval_set, early_stopping_rounds)) return std::move(*e);
  // A custom objective's gradient scale is not known, so it skips the overflow bound.
  if (objective.kind != XGBObjective::Kind::Custom) {
    const auto loss = objective.kind == XGBObjective::Kind::Huber     ? BoostingSums::Loss::Huber
                      : objective.kind == XGBObjective::Kind::Poisson ? BoostingSums::Loss::Poisson
                                                                      : BoostingSums::Loss::Squared;
    if (auto e = overflow_refusal(*this, TrainingScale(task.y(), fit_weights(*this, task)), loss, 1.0))
      return std::move(*e);
  }

  Boosting fit(*this, task);
  const std::size_t n = fit.n();
  const std::vector<double>& y = task.y();
  const std::vector<double>* w = fit.weights();
  double b;
  // The base score is the weighted mean of y when the weights sum above zero: y {1, 3} with
  // weights {3, 1} gives 6 / 4 = 1.5. Otherwise it is the plain mean.
  if (w != nullptr && !w->empty() && fit.weight_sum() > 0.0) {
    double num = 0.0;
    for (std::size_t i = 0; i < n; ++i) num += (*w)[i] * y[i];
    b = num / fit.weight_sum();
  } else {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += y[i];
    b = s / static_cast<double>(n);
  }
  // Poisson scores are log means; the floor keeps a zero mean at log(1e-15), about -34.5, rather
  // than minus infinity.
  if (objective.kind == XGBObjective::Kind::Poisson) b = std::log(std::max(b, 1e-15));

  const auto* eval = eval_set ? std::get_if<EvalSetRegress>(&*eval_set) : nullptr;
  // Training and eval scores both start at the base score and grow by one tree per round.
  std::vector<double> f(n, b);
  std::vector<double> e(eval ? eval->x.rows() : 0, b);
  std::vector<double>& g = fit.grad();
  std::vector<double>& h = fit.hess();
  const XGBObjective& obj = objective;
  const XGBObjective::Function* custom = obj.custom.get();
  // The squared and Huber losses' hessians are 1 (times the row's weight) in every round: the rounds
  // after the first write only the gradients.
  const bool unit_hessians = obj.kind == XGBObjective::Kind::SquaredError || obj.kind == XGBObjective::Kind::Huber;
  for (std::uint64_t round = 0; round < n_estimators; ++round) {
    // The hessians from round 0, already multiplied by the weights, stay in hess_; later rounds
    // rewrite and weight only the gradients.
    if (round > 0 && unit_hessians) {
      const double delta = obj.huber_delta;
      if (obj.kind == XGBObjective::Kind::SquaredError) {
        for_rows(n, [&](std::size_t i) { g[i] = f[i] - y[i]; });
      } else {
        // Huber's gradient is the residual clipped to [-delta, delta]: with delta 1, a residual of
        // 2.5 gives 1.
        for_rows(n, [&](std::size_t i) { g[i] = std::clamp(f[i] - y[i], -delta, delta); });
      }
      // Weights the new gradients only; the hessians were weighted in round 0.
      fit.apply_weights(false);
    } else {
      for_rows(n, [&](std::size_t i) {
        switch (obj.kind) {
          case XGBObjective::Kind::SquaredError:
            g[i] = f[i] - y[i];
            h[i] = 1.0;
            break;
          case XGBObjective::Kind::Huber:
            g[i] = std::clamp(f[i] - y[i], -obj.huber_delta, obj.huber_delta);
            h[i] = 1.0;
            break;
          case XGBObjective::Kind::Poisson: {
            // The exponent is capped at 30 so mu stays finite, and the hessian is floored so no
            // leaf's hessian sum is exactly zero.
            const double mu = std::exp(std::min(f[i], 30.0));
            g[i] = mu - y[i];
            h[i] = std::max(mu, 1e-15);
            break;
          }
          case XGBObjective::Kind::Custom: {
            // Called once per row inside for_rows, which may spread the rows over threads.
            const auto [gi, hi] = (*custom)(f[i], y[i]);
            g[i] = gi;
            h[i] = hi;
            break;
          }
        }
      });
      fit.apply_weights();
    }
    // The gradients cover every row; the draw only picks which rows and columns the tree sees.
    fit.draw();
    const XGBTree& tree = fit.grow(task.x(), f, 1, 0);
    // Eval scores follow tree by tree so that the stopping loss can use them.
    if (eval) fit.add_tree(tree, eval->x, e, 1, 0);
    if (!fit.early_stopping()) continue;
    double loss;
    if (eval) {
      double s = 0.0;
      for (std::size_t i = 0; i < e.size(); ++i) s += regression_loss(obj, e[i], eval->y[i]);
      // The eval loss is an unweighted mean; the training loss below uses the fit's weights.
      loss = s / static_cast<double>(e.size());
    } else {
      loss = mean_loss(n, w, [&](std::size_t i) { return regression_loss(obj, f[i], y[i]); });
    }
    // One tree per round, so round + 1 trees are kept.
    if (fit.stop_after(loss, static_cast<std::size_t>(round + 1))) break;
  }
  // Poisson scores are log means, so predictions go through exp.
  const PredTransform transform = obj.kind == XGBObjective::Kind::Poisson ? PredTransform::Exp : PredTransform::Identity;
  return checked(fit.finish({b}, XGBMode::regression(), transform, task), *this, task);
}

Result<TrainedModelPtr> XGBoost::train_classif(const ClassificationTask& task) const {
  return with_threads(fit_threads(task.n_rows(), task.n_cols(), kCellsPerThread),
                      [&] { return fit_classif(task); });
}

Result<TrainedModelPtr> XGBoost::fit_classif(const ClassificationTask& task) const {
  if (auto e = validate(*this, task, true)) return std::move(*e);
  if (auto e = check_eval_rows(eval_set, early_stopping_rounds)) return std::move(*e);
  const std::size_t k_count = task.n_classes();
  if (auto e = check_eval_labels(eval_set, k_count)) return std::move(*e);
  // Two classes boost one logit score; more boost one score per class.
  if (auto e = overflow_refusal(*this, TrainingScale(task.n_rows(), fit_weights(*this, task)),
                                BoostingSums::Loss::Logistic, k_count == 2 ? 1.0 : static_cast<double>(k_count)))
    return std::move(*e);

  Boosting fit(*this, task);
  const std::size_t n = fit.n();
  const std::vector<std::uint64_t>& y = task.y();
  const std::vector<double>* w = fit.weights();
  const bool weighted = w != nullptr && !w->empty();
  const auto* eval = eval_set ? std::get_if<EvalSetClassif>(&*eval_set) : nullptr;
  const std::size_t n_eval = eval ? eval->x.rows() : 0;
  std::vector<double>& g = fit.grad();
  std::vector<double>& h = fit.hess();

  if (k_count == 2) {
    double rate;
    if (weighted && fit.weight_sum() > 0.0) {
      double pos = 0.0;
      for (std::size_t i = 0; i < n; ++i)
        if (y[i] == 1) pos += (*w)[i];
      rate = pos / fit.weight_sum();
    } else {
      std::size_t pos = 0;
      for (std::size_t i = 0; i < n; ++i) pos += y[i] == 1 ? 1 : 0;
      rate = static_cast<double>(pos) / static_cast<double>(n);
    }
    // The base score is the log-odds of the weighted share of class 1: a share of 0.25 gives
    // log(0.25 / 0.75), about -1.0986. The floor keeps the denominator above zero when every row
    // is class 1.
    const double b = std::log(rate / std::max(1.0 - rate, 1e-15));
    std::vector<double> f(n, b);
    std::vector<double> e(n_eval, b);
    for (std::uint64_t round = 0; round < n_estimators; ++round) {
      for_rows(n, [&](std::size_t i) {
        const double p = sigmoid(f[i]);
        g[i] = p - static_cast<double>(y[i]);
        // The logistic hessian p(1 - p), with 1 - p floored.
        h[i] = std::max(1.0 - p, 1e-15) * p;
      });
      fit.apply_weights();
      fit.draw();
      const XGBTree& tree = fit.grow(task.x(), f, 1, 0);
      if (eval) fit.add_tree(tree, eval->x, e, 1, 0);
      if (!fit.early_stopping()) continue;
      double loss;
      if (eval) {
        // The eval loss is unweighted, as in regression.
        loss = binary_mean_loss(e, eval->y, nullptr);
      } else {
        loss = binary_mean_loss(f, y, w);
      }
      if (fit.stop_after(loss, static_cast<std::size_t>(round + 1))) break;
    }
    return checked(fit.finish({b}, XGBMode::binary_classif(), PredTransform::Identity, task), *this, task);
  }

  // Softmax boosting: K scores per row, row-major.
  std::vector<double> priors = class_priors(y, weighted ? w : nullptr, k_count);
  std::vector<double> f = repeat_rows(priors, n);
  std::vector<double> e = repeat_rows(priors, n_eval);
  std::vector<double> probs;
  std::vector<double> loss_probs;
  for (std::uint64_t round = 0; round < n_estimators; ++round) {
    // The probabilities come from the scores before this round's K trees, so no class tree sees
    // another's update. The draw is made once, so all K trees share the same rows and columns.
    softmax_rows(f, n, k_count, probs);
    fit.draw();
    for (std::size_t k = 0; k < k_count; ++k) {
      for_rows(n, [&](std::size_t i) {
        const double p = probs[i * k_count + k];
        // The one-hot gradient: with K = 3, a row of class 2 whose class 2 probability is 0.5 gets
        // -0.5, and 0.5 minus 0 for each other class's probability.
        g[i] = p - (y[i] == k ? 1.0 : 0.0);
        h[i] = std::max((1.0 - p) * p, 1e-15);
      });
      fit.apply_weights();
      // A stride of K and an offset of k make this tree update only class k's scores.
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
    // trees_ holds K trees per round in class order, so (round + 1) * K trees make up whole
    // rounds.
    if (fit.stop_after(loss, static_cast<std::size_t>(round + 1) * k_count)) break;
  }
  // The class priors become the model's starting scores.
  return checked(fit.finish(std::move(priors), XGBMode::multi_classif(k_count), PredTransform::Identity, task), *this,
                 task);
}

}  // namespace torvo
