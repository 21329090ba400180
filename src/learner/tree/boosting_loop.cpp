#include "learner/tree/boosting_loop.hpp"

#include <algorithm>
#include <span>

#include "learner/tree/gradient_boosting.hpp"
#include "learner/tree/presorted_regressor.hpp"
#include "learner/tree/tree_builder.hpp"
#include "platform/random_stream.hpp"

namespace torvo {

namespace {

PresortedRegressor::Settings grower_settings(const BoostingSettings& s) {
  PresortedRegressor::Settings g;
  g.max_depth = s.max_depth;
  g.min_samples_split = s.min_samples_split;
  g.min_samples_leaf = s.min_samples_leaf;
  g.parallel_features = true;  // one tree at a time: its nodes' features use the cores
  return g;
}

// The number of trees a fit will produce, capped: only a reservation, never a promise.
std::size_t reserve_hint(std::uint64_t rounds, std::uint64_t per_round) {
  constexpr std::uint64_t kCap = 1u << 16;
  return static_cast<std::size_t>(std::min<std::uint64_t>(std::min(rounds, kCap) * per_round, kCap));
}

// What every round needs apart from the loss: the grower, the round's rows, the leaf refit and
// the score update.
class Booster {
 public:
  Booster(const BoostingSettings& settings, const Task& task)
      : settings_(settings),
        x_(task.x()),
        columns_(task.x()),
        weights_(task.weights() ? &*task.weights() : nullptr),
        n_(task.n_rows()),
        p_(task.n_cols()),
        grower_(columns_.view(), p_, grower_settings(settings)),
        importances_(p_, 0.0),
        stream_(RandomStream::seeded(settings.seed)) {}

  std::span<const double> weights() const {
    return weights_ ? std::span<const double>(*weights_) : std::span<const double>();
  }

  std::vector<std::size_t> round_rows() {
    auto rows = subsample_indices(n_, stream_, settings_.subsample);
    if (weights_) rows = retain_positive_weight(std::move(rows), *weights_, n_);
    return rows;
  }

  Tree grow(std::span<const double> target, std::span<const std::size_t> rows) {
    tree_importances_.assign(p_, 0.0);
    Tree root = grower_.grow(target, weights(), rows, tree_importances_);
    for (std::size_t j = 0; j < p_; ++j) importances_[j] += tree_importances_[j];
    return root;
  }

  // Newton step on the leaves: num = (w) r, den = (w) h.
  void refit(Tree& root, std::span<const std::size_t> rows, std::span<const double> r, std::span<const double> h) {
    if (!weights_) {
      refit_leaf_newton(root, x_, rows, r, h);
      return;
    }
    num_.resize(n_);
    den_.resize(n_);
    const auto& w = *weights_;
    for (std::size_t i = 0; i < n_; ++i) {
      num_[i] = w[i] * r[i];
      den_[i] = w[i] * h[i];
    }
    refit_leaf_newton(root, x_, rows, num_, den_);
  }

  // scores[i * stride + offset] += lr * leaf(row i), for every row.
  void add_tree(const Tree& root, std::vector<double>& scores, std::size_t stride, std::size_t offset) const {
    const double lr = settings_.learning_rate;
    for (std::size_t i = 0; i < n_; ++i) {
      double& s = scores[i * stride + offset];
      s = s + lr * root.route(x_.row(i)).value;
    }
  }

  std::size_t n() const { return n_; }
  std::vector<double> take_importances() { return std::move(importances_); }

 private:
  const BoostingSettings& settings_;
  const Matrix& x_;
  ColumnMajorCopy columns_;  // what the grower searches; routing reads the row-major x_
  const std::vector<double>* weights_;
  std::size_t n_;
  std::size_t p_;
  PresortedRegressor grower_;
  std::vector<double> importances_, tree_importances_;
  RandomStream stream_;
  std::vector<double> num_, den_;
};

}  // namespace

BoostedTrees run_boosting(const BoostingSettings& settings, const Task& task, BoostingLoss& loss) {
  Booster booster(settings, task);
  const std::size_t n = booster.n();
  const std::size_t k_count = loss.n_scores();
  BoostedTrees out;
  out.initial = loss.initial_scores(booster.weights());

  // Row-major n x K scores.
  std::vector<double> scores(n * k_count);
  for (std::size_t i = 0; i < n; ++i)
    std::copy(out.initial.begin(), out.initial.end(), scores.begin() + static_cast<std::ptrdiff_t>(i * k_count));
  std::vector<double> residual(n), curvature(n);
  out.trees.reserve(reserve_hint(settings.n_estimators, k_count));
  for (std::uint64_t round = 0; round < settings.n_estimators; ++round) {
    loss.start_round(scores);
    const auto rows = booster.round_rows();
    for (std::size_t k = 0; k < k_count; ++k) {
      loss.gradients(k, scores, residual, curvature);
      Tree tree = booster.grow(residual, rows);
      if (loss.newton_leaves()) booster.refit(tree, rows, residual, curvature);
      booster.add_tree(tree, scores, k_count, k);
      out.trees.push_back(std::move(tree));
    }
  }
  out.feature_importances = booster.take_importances();
  return out;
}

}  // namespace torvo
