/*
 * Trains gradient-boosted oblivious trees for regression, two-class and many-class tasks. The
 * public train methods validate the settings and evaluation set, pick a Road, and build a Fit with
 * one output, or one output per class when there are more than two classes. train then checks
 * category codes and sum overflow, and calls set_priors, prepare_outputs and run in that order,
 * because the outputs' encodings need the priors and run needs the outputs. Each round grows one
 * tree per output from per-row gradients and hessians, updates training and evaluation scores, and
 * may stop early by cutting the tree list back. A model whose scores could leave the finite range
 * is refused.
 */
#include "learner/catboost/catboost.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <utility>

#include "learner/finite_fit.hpp"
#include "learner/catboost/oblivious_tree.hpp"
#include "learner/catboost/target_stats.hpp"
#include "learner/overflow_bound.hpp"
#include "learner/hist/hist_bins.hpp"
#include "platform/parallel.hpp"
#include "platform/random_stream.hpp"

namespace torvo {

LearnerCapabilities CatBoost::properties() const { return *capabilities_for("catboost"); }

namespace {

// Rows per parallel block. At 2048 rows or fewer, for_rows runs on the calling thread.
constexpr std::size_t kRowBlock = 2048;

// f(i) for every row, in parallel blocks; each row's result is computed alone, so the thread count
// never changes a bit.
template <class F>
void for_rows(std::size_t n, F&& f) {
  if (n <= kRowBlock) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  // For example, n = 5000 gives three blocks: [0, 2048), [2048, 4096) and [4096, 5000).
  parallel_run(
      (n + kRowBlock - 1) / kRowBlock,
      [&](std::size_t b) {
        const std::size_t hi = std::min(n, (b + 1) * kRowBlock);
        for (std::size_t i = b * kRowBlock; i < hi; ++i) f(i);
      },
      Grain::Fine);
}

// The checks made before any training, in their fixed order.
std::optional<TorvoError> validate(const CatBoost& cfg, const Task& task, bool classif) {
  // The first failing check is returned, so the error reported depends on this order.
  if (auto e = non_finite_learning_rate(cfg.id(), cfg.learning_rate)) return e;
  if (cfg.max_bins < 2)
    return TorvoError::invalid_parameter(
        "catboost max_bins must be at least 2 (got " + std::to_string(cfg.max_bins) +
        "): histogram split finding needs at least two bins to place a split boundary; fewer silently yields a "
        "constant model");
  if (auto e = check_eval_set(cfg.eval_set, task.n_cols(), classif)) return e;
  if (cfg.depth > kMaxCatBoostDepth)
    return TorvoError::invalid_parameter("depth must be at most 16, got " + std::to_string(cfg.depth));
  return std::nullopt;
}

double sigmoid(double f) { return 1.0 / (1.0 + std::exp(-f)); }

double binary_log_loss(double f, double y) {
  // Clamping keeps both logs finite. For a score of 40 the sigmoid rounds to 1.0 and is held at 1
  // - 1e-15, so a label of 0 still gives a finite loss.
  const double q = std::min(std::max(sigmoid(f), 1e-15), 1.0 - 1e-15);
  return -(y * std::log(q) + (1.0 - y) * std::log(1.0 - q));
}

// What one output trains on: its encoded matrices, its binning and a tree grower over it.
struct OutputData {
  const Matrix* train = nullptr;
  const Matrix* eval = nullptr;
  Matrix train_own, eval_own;
  std::shared_ptr<const HistBins> bins;
  std::shared_ptr<ObliviousGrower> grower;
};

enum class Road { Regression, Binary, Multi };

// One training call: the outputs, running scores, tree list and early-stopping state.
class Fit {
 public:
  Fit(const CatBoost& cfg, const Task& task, Road road, std::size_t n_outputs, std::span<const double> y_regress,
      std::span<const std::uint64_t> labels)
      : cfg_(cfg),
        task_(task),
        road_(road),
        k_(n_outputs),
        n_(task.n_rows()),
        y_(y_regress),
        labels_(labels),
        weights_(task.weights() ? &*task.weights() : nullptr),
        stop_(cfg.early_stopping_rounds) {
    // Without an evaluation set, eval_x_ stays null and n_eval_ stays 0. Both loss() and
    // grow_output branch on these.
    if (cfg.eval_set) {
      eval_x_ = &eval_matrix(*cfg.eval_set);
      n_eval_ = eval_x_->rows();
    }
  }

  // Output o's target for row i: the regression target, the label as 0.0/1.0, or the indicator of
  // class o.
  double target(std::size_t o, std::size_t i) const {
    switch (road_) {
      case Road::Regression: return y_[i];
      // Labels on the binary road are 0 or 1, so the cast is the target itself.
      case Road::Binary: return static_cast<double>(labels_[i]);
      default: return labels_[i] == o ? 1.0 : 0.0;
    }
  }

  // Priors and initial scores of every output.
  void set_priors() {
    prior_.assign(k_, 0.0);
    initial_.assign(k_, 0.0);
    double weight_sum = 0.0;
    if (weights_ != nullptr)
      for (const double w : *weights_) weight_sum += w;
    if (road_ != Road::Multi) {
      double num = 0.0;
      if (weights_ != nullptr) {
        for (std::size_t i = 0; i < n_; ++i) num += (*weights_)[i] * target(0, i);
        // This is the weighted mean of the targets. The unweighted branch below divides by the row
        // count instead.
        prior_[0] = num / weight_sum;
      } else {
        for (std::size_t i = 0; i < n_; ++i) num += target(0, i);
        prior_[0] = num / static_cast<double>(n_);
      }
      const double p = prior_[0];
      // Regression starts at the mean. Binary starts at the log-odds of the prior, e.g. a prior of
      // 0.25 gives ln(0.25 / 0.75) ≈ -1.099. The floor on 1 - p avoids dividing by zero when every
      // label is 1.
      initial_[0] = road_ == Road::Regression ? p : std::log(p / std::max(1.0 - p, 1e-15));
      return;
    }
    // Per class, the weight of its rows in row order (other rows add zero).
    std::vector<double> per_class(k_, 0.0);
    // labels_[i] indexes per_class directly, so every label must be below k_.
    for (std::size_t i = 0; i < n_; ++i) per_class[labels_[i]] += weights_ != nullptr ? (*weights_)[i] : 1.0;
    const double total = weights_ != nullptr ? std::max(weight_sum, 1e-15) : static_cast<double>(n_);
    for (std::size_t k = 0; k < k_; ++k) {
      prior_[k] = per_class[k] / total;
      // A class with no rows gets ln(1e-15) ≈ -34.5 rather than minus infinity.
      initial_[k] = std::log(std::max(prior_[k], 1e-15));
    }
  }

  // Encoded matrices, tables and binnings of every output. Without categorical columns every
  // output trains on the task's matrix, so they share one binning and one grower, and nothing is
  // drawn; otherwise each output draws its permutation in output order from the one stream.
  void prepare_outputs(const std::vector<std::size_t>& cats) {
    outputs_.resize(k_);
    tables_.assign(k_, OutputTable{});
    const std::size_t p = task_.n_cols();
    if (cats.empty()) {
      // Binning and the grower are built once here and shared by every output.
      auto bins = std::make_shared<const HistBins>(HistBins::build_typed(task_.x(), cfg_.max_bins, {}));
      auto grower = std::make_shared<ObliviousGrower>(*bins, p);
      for (OutputData& out : outputs_) {
        out.train = &task_.x();
        out.eval = eval_x_;
        out.bins = bins;
        out.grower = grower;
      }
      return;
    }
    // One stream serves all outputs in output order. Changing the output order or count changes
    // every later output's permutation.
    RandomStream stream = RandomStream::seeded(cfg_.seed);
    std::vector<double> t(n_);
    for (std::size_t o = 0; o < k_; ++o) {
      for (std::size_t i = 0; i < n_; ++i) t[i] = target(o, i);
      OutputData& out = outputs_[o];
      // Training rows get the ordered encoding drawn from the stream. The final tables built next
      // encode the evaluation rows and are kept in the model for prediction.
      out.train_own = ordered_target_encode(task_.x(), t, cats, prior_[o], cfg_.prior_weight, weights_, stream);
      out.train = &out.train_own;
      tables_[o] = build_final_encodings(task_.x(), t, cats, prior_[o], cfg_.prior_weight, weights_);
      if (eval_x_ != nullptr) {
        out.eval_own = CatBoost::encode_eval(*eval_x_, tables_[o], prior_[o]);
        out.eval = &out.eval_own;
      }
      // Each output bins its own encoded matrix, because its categorical columns hold different
      // values.
      auto bins = std::make_shared<const HistBins>(HistBins::build_typed(out.train_own, cfg_.max_bins, {}));
      out.grower = std::make_shared<ObliviousGrower>(*bins, p);
      out.bins = std::move(bins);
    }
  }

  std::unique_ptr<TrainedCatBoost> run(const std::vector<std::size_t>& cats) {
    // Scores are row-major, n by k: row i of output o sits at i * k + o.
    scores_.resize(n_ * k_);
    eval_scores_.resize(n_eval_ * k_);
    for (std::size_t i = 0; i < n_; ++i)
      std::copy(initial_.begin(), initial_.end(), scores_.begin() + static_cast<std::ptrdiff_t>(i * k_));
    for (std::size_t i = 0; i < n_eval_; ++i)
      std::copy(initial_.begin(), initial_.end(), eval_scores_.begin() + static_cast<std::ptrdiff_t>(i * k_));
    rows_.resize(n_);
    // Every tree is grown over all rows in order.
    std::iota(rows_.begin(), rows_.end(), std::size_t{0});
    g_.resize(n_);
    h_.resize(n_);
    for (std::uint64_t round = 0; round < cfg_.n_estimators; ++round) {
      // Probabilities are computed once per round, before any output grows. All k trees of a round
      // therefore fit against the previous round's scores, not against those changed by this
      // round's earlier outputs.
      if (road_ == Road::Multi) softmax_rows(scores_, n_, probs_);
      for (std::size_t o = 0; o < k_; ++o) grow_output(o);
      if (!stop_.enabled()) continue;
      // The loss is measured after all outputs of the round. trees_ holds k trees per round in
      // output order, and is cut back to the count that stop_ reports as best.
      if (stop_.stop_after(loss(), trees_.size())) {
        trees_.resize(stop_.best_kept());
        break;
      }
    }
    auto model = std::make_unique<TrainedCatBoost>();
    model->trees = std::move(trees_);
    model->initial = initial_;
    model->learning_rate = cfg_.learning_rate;
    model->mode = road_ == Road::Regression ? CBMode::regression()
                  : road_ == Road::Binary   ? CBMode::binary_classif()
                                            : CBMode::multi_classif(k_);
    model->feature_names = task_.feature_names();
    model->cat_features.assign(cats.begin(), cats.end());
    model->cat_encodings = std::move(tables_);
    model->prior = prior_;
    return model;
  }

 private:
  // Writes each row's softmax over its k scores into out, with the same row-major layout as the
  // scores.
  void softmax_rows(const std::vector<double>& scores, std::size_t rows, std::vector<double>& out) const {
    out.resize(rows * k_);
    for_rows(rows, [&](std::size_t i) {
      const std::vector<double> p = softmax(std::span<const double>(scores.data() + i * k_, k_));
      std::copy(p.begin(), p.end(), out.begin() + static_cast<std::ptrdiff_t>(i * k_));
    });
  }

  void grow_output(std::size_t o) {
    const std::size_t k = k_;
    for_rows(n_, [&](std::size_t i) {
      const double f = scores_[i * k + o];
      double g;
      double h;
      switch (road_) {
        case Road::Regression:
          // Squared error: the gradient is f - y and the hessian is 1.
          g = f - y_[i];
          h = 1.0;
          break;
        case Road::Binary: {
          const double s = sigmoid(f);
          g = s - static_cast<double>(labels_[i]);
          // Logistic loss: the hessian is s(1 - s), with 1 - s floored so it never reaches zero
          // for large scores.
          h = s * std::max(1.0 - s, 1e-15);
          break;
        }
        default: {
          const double p = probs_[i * k + o];
          g = p - (labels_[i] == o ? 1.0 : 0.0);
          // Softmax per class: the hessian is p(1 - p), floored at 1e-15.
          h = std::max(p * (1.0 - p), 1e-15);
          break;
        }
      }
      // Row weights scale the gradient and the hessian alike.
      if (weights_ != nullptr) {
        g = g * (*weights_)[i];
        h = h * (*weights_)[i];
      }
      g_[i] = g;
      h_[i] = h;
    });
    OutputData& out = outputs_[o];
    // grow leaves each row's leaf in row_leaves, and the next lines read it. Training scores are
    // therefore updated without walking the tree again.
    ObliviousTree tree = out.grower->grow(g_, h_, cfg_.lambda_, rows_, cfg_.depth);
    const double lr = cfg_.learning_rate;
    const std::span<const std::uint32_t> leaf = out.grower->row_leaves();
    for_rows(n_, [&](std::size_t i) {
      double& s = scores_[i * k + o];
      s = s + lr * tree.leaf_weights[leaf[i]];
    });
    if (n_eval_ > 0) {
      const double* base = out.eval->data();
      const std::size_t p = out.eval->cols();
      for_rows(n_eval_, [&](std::size_t i) {
        double& s = eval_scores_[i * k + o];
        // Evaluation rows are walked through the new tree on this output's own encoded evaluation
        // matrix.
        s = s + lr * tree.leaf_value(base + i * p);
      });
    }
    trees_.push_back(std::move(tree));
  }

  // Mean loss over the evaluation rows (unweighted) or, without an evaluation set, over the
  // training rows (weighted when the task has weights).
  double loss() {
    const bool on_eval = eval_x_ != nullptr;
    const std::size_t rows = on_eval ? n_eval_ : n_;
    const std::vector<double>& scores = on_eval ? eval_scores_ : scores_;
    // The variant held in eval_set matches the road, so only the pointer that fits the road is
    // read below.
    const EvalSetRegress* er = on_eval ? std::get_if<EvalSetRegress>(&*cfg_.eval_set) : nullptr;
    const EvalSetClassif* ec = on_eval ? std::get_if<EvalSetClassif>(&*cfg_.eval_set) : nullptr;
    if (road_ == Road::Multi) softmax_rows(scores, rows, loss_probs_);
    auto row_loss = [&](std::size_t i) {
      switch (road_) {
        case Road::Regression: {
          const double d = scores[i] - (on_eval ? er->y[i] : y_[i]);
          return d * d;
        }
        case Road::Binary:
          return binary_log_loss(scores[i], static_cast<double>(on_eval ? ec->y[i] : labels_[i]));
        default: {
          const std::uint64_t label = on_eval ? ec->y[i] : labels_[i];
          // The probability of the row's true label gives the cross-entropy. It is kept in
          // loss_probs_ so the training buffer probs_ is left as it was.
          return -std::log(std::max(loss_probs_[i * k_ + label], 1e-15));
        }
      }
    };
    if (on_eval || weights_ == nullptr) {
      double s = 0.0;
      for (std::size_t i = 0; i < rows; ++i) s += row_loss(i);
      return s / static_cast<double>(rows);
    }
    double num = 0.0;
    double den = 0.0;
    for (std::size_t i = 0; i < n_; ++i) num += (*weights_)[i] * row_loss(i);
    for (std::size_t i = 0; i < n_; ++i) den += (*weights_)[i];
    // The weight sum is floored at 1e-12 before dividing.
    return num / std::max(den, 1e-12);
  }

  const CatBoost& cfg_;
  const Task& task_;
  Road road_;
  std::size_t k_;
  std::size_t n_;
  std::span<const double> y_;
  std::span<const std::uint64_t> labels_;
  const std::vector<double>* weights_;
  const Matrix* eval_x_ = nullptr;
  std::size_t n_eval_ = 0;
  EarlyStopping stop_;
  std::vector<double> prior_, initial_;
  std::vector<OutputData> outputs_;
  std::vector<OutputTable> tables_;
  std::vector<double> scores_, eval_scores_, probs_, loss_probs_, g_, h_;
  std::vector<std::size_t> rows_;
  std::vector<ObliviousTree> trees_;
};

std::vector<std::size_t> categorical_columns(const CatBoost& cfg, const Task& task) {
  // An explicit column list takes precedence over the task's own categorical columns.
  if (!cfg.cat_features.empty()) return cfg.cat_features;
  return task.categorical_features();
}

// Targets near the float limit, a negative lambda_ that cancels a leaf's hessian sum, or a learning
// rate large enough to diverge, leave scores that are not finite: such a model is refused.
bool scores_finite(const TrainedCatBoost& model) {
  std::vector<double> largest_leaves;
  largest_leaves.reserve(model.trees.size());
  // Each tree contributes its largest leaf magnitude, which the bound check scales by the learning
  // rate.
  for (const ObliviousTree& tree : model.trees) largest_leaves.push_back(largest_magnitude(tree.leaf_weights));
  return boosted_scores_finite(model.initial, largest_leaves, model.learning_rate,
                               model.mode.variant != CBMode::Variant::Regression);
}

template <class TaskT>
Result<TrainedModelPtr> train(const CatBoost& cfg, Fit& fit, const TaskT& task) {
  const std::vector<std::size_t> cats = categorical_columns(cfg, task);
  // Codes are checked before any encoding, on the training matrix and then on the evaluation
  // matrix.
  if (auto e = check_category_codes(task.x(), cats)) return std::move(*e);
  // The eval rows meet the rule the training rows met: the task's, or the learner's own columns'.
  if (cfg.cat_features.empty()) {
    if (auto e = check_eval_categories(cfg.eval_set, cats)) return std::move(*e);
  }
  if (cfg.eval_set) {
    if (auto e = check_category_codes(eval_matrix(*cfg.eval_set), cats, "eval_set")) return std::move(*e);
  }
  // Histograms sum gradients and hessians in single precision: bounded before the first round.
  if (auto refused = training_overflow(task, add_single_precision_boosting_sums)) return std::move(*refused);
  // These three calls must keep this order, since each reads state the previous one set.
  fit.set_priors();
  fit.prepare_outputs(cats);
  std::unique_ptr<TrainedCatBoost> model = fit.run(cats);
  if (!scores_finite(*model))
    return non_finite_predictions(cfg.id(), task,
                                  {l2_setting("lambda_", cfg.lambda_), learning_rate_setting(cfg.learning_rate)});
  return TrainedModelPtr(std::move(model));
}

}  // namespace

Result<TrainedModelPtr> CatBoost::train_regress(const RegressionTask& task) const {
  if (auto e = validate(*this, task, false)) return std::move(*e);
  // Evaluation rows are checked against the early-stopping setting before any Fit is built.
  if (auto e = check_eval_rows(eval_set, early_stopping_rounds)) return std::move(*e);
  Fit fit(*this, task, Road::Regression, 1, task.y(), {});
  return train(*this, fit, task);
}

Result<TrainedModelPtr> CatBoost::train_classif(const ClassificationTask& task) const {
  if (auto e = validate(*this, task, true)) return std::move(*e);
  const std::size_t k_count = task.n_classes();
  if (auto e = check_eval_labels(eval_set, k_count)) return std::move(*e);
  if (auto e = check_eval_rows(eval_set, early_stopping_rounds)) return std::move(*e);
  // Two classes train one logistic output. Any other count trains one softmax output per class.
  const bool binary = k_count == 2;
  Fit fit(*this, task, binary ? Road::Binary : Road::Multi, binary ? 1 : k_count, {}, task.y());
  return train(*this, fit, task);
}

}  // namespace torvo
