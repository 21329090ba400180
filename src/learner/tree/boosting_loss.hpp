// The losses the boosting loop fits. A loss states how many trees a round grows (one per score),
// the initial scores, each round's per-row residuals (the negative gradient) and curvatures of
// one score, whether leaves take a Newton step after growing, and the model's output mode.
//
// A new boosted learner plugs in a loss here; the round loop itself (boosting_loop.hpp) does not
// change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "serialize/gb_mode.hpp"

namespace torvo {

class BoostingLoss {
 public:
  virtual ~BoostingLoss() = default;

  // Scores per row, and trees per round.
  virtual std::size_t n_scores() const = 0;
  // The scores every row starts from; `weights` empty means unweighted.
  virtual std::vector<double> initial_scores(std::span<const double> weights) const = 0;
  // Called once per round before any of its trees, with the row-major n x n_scores() scores.
  virtual void start_round(std::span<const double> scores) { (void)scores; }
  // Residual and curvature of every row for score k of this round.
  virtual void gradients(std::size_t k, std::span<const double> scores, std::span<double> residual,
                         std::span<double> curvature) const = 0;
  // True when grown leaves are replaced by sum(w r) / sum(w h) over their rows.
  virtual bool newton_leaves() const = 0;
  virtual GBMode mode() const = 0;
};

// Regression: squared error; the start is the (weighted) mean, residuals y - score, no refit.
class SquaredErrorLoss final : public BoostingLoss {
 public:
  explicit SquaredErrorLoss(std::span<const double> y) : y_(y) {}
  std::size_t n_scores() const override { return 1; }
  std::vector<double> initial_scores(std::span<const double> weights) const override;
  void gradients(std::size_t k, std::span<const double> scores, std::span<double> residual,
                 std::span<double> curvature) const override;
  bool newton_leaves() const override { return false; }
  GBMode mode() const override { return GBMode::regression(); }

 private:
  std::span<const double> y_;
};

// Two classes: log loss on one score; the start is the log odds of class 1.
class BinaryLogLoss final : public BoostingLoss {
 public:
  explicit BinaryLogLoss(std::span<const std::uint64_t> labels) : labels_(labels) {}
  std::size_t n_scores() const override { return 1; }
  std::vector<double> initial_scores(std::span<const double> weights) const override;
  void gradients(std::size_t k, std::span<const double> scores, std::span<double> residual,
                 std::span<double> curvature) const override;
  bool newton_leaves() const override { return true; }
  GBMode mode() const override { return GBMode::binary_classif(); }

 private:
  std::span<const std::uint64_t> labels_;
};

// K classes: softmax log loss, one score and one tree per class and round; the start is the log
// of each class's share. The round's probabilities are taken once, before its first tree.
class SoftmaxLogLoss final : public BoostingLoss {
 public:
  SoftmaxLogLoss(std::span<const std::uint64_t> labels, std::size_t n_classes)
      : labels_(labels), k_count_(n_classes) {}
  std::size_t n_scores() const override { return k_count_; }
  std::vector<double> initial_scores(std::span<const double> weights) const override;
  void start_round(std::span<const double> scores) override;
  void gradients(std::size_t k, std::span<const double> scores, std::span<double> residual,
                 std::span<double> curvature) const override;
  bool newton_leaves() const override { return true; }
  GBMode mode() const override { return GBMode::multi_classif(k_count_); }

 private:
  std::span<const std::uint64_t> labels_;
  std::size_t k_count_;
  std::vector<double> proba_;  // row-major n x K
};

// The logistic function 1 / (exp(-s) + 1).
double sigmoid(double s);

}  // namespace torvo
