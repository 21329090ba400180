// Held-out rows that drive early stopping of the boosting learners, and the early-stopping rule
// they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "error.hpp"
#include "platform/matrix.hpp"

namespace torvo {

struct EvalSetClassif {
  Matrix x;
  std::vector<std::uint64_t> y;
};

struct EvalSetRegress {
  Matrix x;
  std::vector<double> y;
};

using EvalSet = std::variant<EvalSetClassif, EvalSetRegress>;

inline const Matrix& eval_matrix(const EvalSet& e) {
  return std::visit([](const auto& s) -> const Matrix& { return s.x; }, e);
}
inline std::size_t eval_target_count(const EvalSet& e) {
  return std::visit([](const auto& s) { return s.y.size(); }, e);
}

// The eval set's kind against the task's (`classif`), then its column count against `n_cols`, then
// its target count against its row count.
std::optional<TorvoError> check_eval_set(const std::optional<EvalSet>& eval_set, std::size_t n_cols, bool classif);

// The eval set's codes in the task's categorical columns, checked as build_feature_types checked
// the task's own (and with its text, naming eval_set): a code fit would refuse cannot be routed.
std::optional<TorvoError> check_eval_categories(const std::optional<EvalSet>& eval_set,
                                                std::span<const std::size_t> columns);

// Every monitored loss of an eval set without rows is 0/0: with early stopping on, such a set is
// refused before training (with it off, the set is never read and stays accepted).
std::optional<TorvoError> check_eval_rows(const std::optional<EvalSet>& eval_set, std::uint64_t early_stopping_rounds);

// A softmax loss reads the probability of each eval row's label: a label of the class count or more
// has none, so the first such label is refused before training.
std::optional<TorvoError> check_eval_labels(const std::optional<EvalSet>& eval_set, std::size_t n_classes);

// The early-stopping rule of every booster: a round improves when its loss is below the best loss
// minus 1e-10 (a NaN loss never improves); after `rounds` rounds in a row without improvement the
// fit stops and keeps the models counted at the best round. `rounds` 0 switches it off.
class EarlyStopping {
 public:
  explicit EarlyStopping(std::uint64_t rounds) : rounds_(rounds) {}

  bool enabled() const { return rounds_ > 0; }
  // Records the loss of the round that ended with `kept` models; true when training stops now.
  bool stop_after(double loss, std::size_t kept) {
    if (loss < best_ - 1e-10) {
      best_ = loss;
      best_kept_ = kept;
      stale_ = 0;
      return false;
    }
    ++stale_;
    return stale_ >= rounds_;
  }
  // The count of models to keep once stop_after has answered true.
  std::size_t best_kept() const { return best_kept_; }

 private:
  std::uint64_t rounds_;
  double best_ = std::numeric_limits<double>::infinity();
  std::size_t best_kept_ = 0;
  std::uint64_t stale_ = 0;
};

}  // namespace torvo
