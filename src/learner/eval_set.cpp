/*
 * Checks an optional held-out evaluation set against the training task before fitting. Each check
 * gives no error when no eval set is passed, and otherwise returns the first mismatch it finds as
 * a TorvoError. check_eval_set compares the set's kind with the task's, then its columns, then its
 * targets against its rows. The other checks cover categorical codes, an empty set under early
 * stopping, and class labels.
 */
#include "learner/eval_set.hpp"

#include <string>

#include "task/task.hpp"

namespace torvo {

std::optional<TorvoError> check_eval_set(const std::optional<EvalSet>& eval_set, std::size_t n_cols, bool classif) {
  if (!eval_set) return std::nullopt;
  const bool eval_classif = std::holds_alternative<EvalSetClassif>(*eval_set);
  if (eval_classif && !classif)
    return TorvoError::invalid_parameter(
        "eval_set's y_val holds integers (class labels) but y holds floats (a regression target): pass y_val as "
        "floats too, e.g. y_val.astype(float)");
  if (!eval_classif && classif)
    return TorvoError::invalid_parameter(
        "eval_set's y_val holds floats (a regression target) but y holds integers (class labels): pass y_val as "
        "integers too, e.g. y_val.astype(np.int64)");
  const Matrix& ex = eval_matrix(*eval_set);
  if (ex.cols() != n_cols) return TorvoError::dimension_mismatch(n_cols, ex.cols());
  // The expected count is the set's own row count, so a set of 10 rows with 9 targets reports 10
  // against 9.
  if (eval_target_count(*eval_set) != ex.rows()) return TorvoError::dimension_mismatch(ex.rows(), eval_target_count(*eval_set));
  return std::nullopt;
}

std::optional<TorvoError> check_eval_categories(const std::optional<EvalSet>& eval_set,
                                                std::span<const std::size_t> columns) {
  if (!eval_set) return std::nullopt;
  return check_categorical_codes(eval_matrix(*eval_set), columns, "eval_set");
}

std::optional<TorvoError> check_eval_rows(const std::optional<EvalSet>& eval_set, std::uint64_t early_stopping_rounds) {
  // An empty set is refused only when early stopping is on; with rounds 0 it is accepted.
  if (!eval_set || early_stopping_rounds == 0 || eval_matrix(*eval_set).rows() > 0) return std::nullopt;
  return TorvoError::invalid_parameter("eval_set has no rows; early stopping needs at least one");
}

std::optional<TorvoError> check_eval_labels(const std::optional<EvalSet>& eval_set, std::size_t n_classes) {
  if (!eval_set) return std::nullopt;
  // get_if yields null for a regression set, whose float targets carry no labels to bound.
  const auto* classif = std::get_if<EvalSetClassif>(&*eval_set);
  if (classif == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < classif->y.size(); ++i) {
    // Labels are unsigned, so only the upper bound is checked: with 3 classes, label 3 is the
    // first value refused, reported with its index.
    if (classif->y[i] >= n_classes) {
      return TorvoError::invalid_parameter("eval_set label " + std::to_string(classif->y[i]) + " at index " +
                                           std::to_string(i) + " is not below the class count " +
                                           std::to_string(n_classes));
    }
  }
  return std::nullopt;
}

}  // namespace torvo
