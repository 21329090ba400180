/*
 * Builds classification and regression tasks and the free builders that alter them. Each create
 * checks the shape with check_shape, fills default column names and numeric kinds through
 * init_columns, and stores the target. Builders take the task by value, change one field, and
 * return it. Categorical columns are checked by check_categorical_codes and sized by
 * build_feature_types, which with_categorical_features uses. validate_weights supplies the message
 * that with_weights aborts on.
 */
#include "task/task.hpp"

#include <algorithm>
#include <cmath>

#include "platform/number_text.hpp"

namespace torvo {

namespace {

// Common checks of both task kinds, in order: rows, target length, columns.
std::optional<TorvoError> check_shape(const Matrix& x, std::size_t n_targets) {
  // An empty matrix is reported as empty before any length mismatch is looked at.
  if (x.rows() == 0) return TorvoError::empty_dataset();
  if (n_targets != x.rows()) return TorvoError::dimension_mismatch(x.rows(), n_targets);
  if (x.cols() == 0) return TorvoError::invalid_parameter("features must have at least 1 column");
  return std::nullopt;
}

std::uint64_t highest_label(const std::vector<std::uint64_t>& y) {
  return y.empty() ? 0 : *std::max_element(y.begin(), y.end());
}

}  // namespace

// Resets names and kinds for the new matrix: one generated name per column and every column
// numeric, so later builders start from a consistent width.
void Task::init_columns(std::string id, Matrix x) {
  id_ = std::move(id);
  x_ = std::move(x);
  feature_names_.clear();
  feature_names_.reserve(x_.cols());
  for (std::size_t c = 0; c < x_.cols(); ++c) feature_names_.push_back(numbered_name("x", c));
  feature_types_.assign(x_.cols(), FeatureKind::numeric());
}

std::vector<std::size_t> Task::categorical_features() const {
  std::vector<std::size_t> out;
  for (std::size_t c = 0; c < feature_types_.size(); ++c)
    if (feature_types_[c].is_categorical()) out.push_back(c);
  return out;
}

Result<ClassificationTask> ClassificationTask::create(std::string id, Matrix x, std::vector<std::uint64_t> y) {
  if (auto e = check_shape(x, y.size())) return *e;
  for (std::size_t i = 0; i < y.size(); ++i) {
    // The check runs before class_names_ is sized from the highest label, so a huge label fails
    // here instead of allocating.
    if (y[i] > kMaxClassLabel) {
      return TorvoError::invalid_parameter("class label " + std::to_string(y[i]) + " at index " +
                                           std::to_string(i) + " exceeds the largest supported label " +
                                           std::to_string(kMaxClassLabel) +
                                           "; class labels must be class indices 0, 1, ..., K-1");
    }
  }
  ClassificationTask task;
  task.init_columns(std::move(id), std::move(x));
  const std::uint64_t m = highest_label(y);
  task.class_names_.reserve(m + 1);
  // Names cover every index 0..m, gaps included: y = {0, 3} gives class_0 to class_3, four
  // classes.
  for (std::uint64_t k = 0; k <= m; ++k) task.class_names_.push_back("class_" + std::to_string(k));
  task.y_ = std::move(y);
  return task;
}

Result<RegressionTask> RegressionTask::create(std::string id, Matrix x, std::vector<double> y) {
  if (auto e = check_shape(x, y.size())) return *e;
  RegressionTask task;
  task.init_columns(std::move(id), std::move(x));
  task.y_ = std::move(y);
  return task;
}

std::optional<std::string> validate_weights(std::span<const double> weights, std::size_t n_rows) {
  if (weights.size() != n_rows) {
    return "sample_weight: " + std::to_string(weights.size()) + " weight(s) provided for " +
           std::to_string(n_rows) + " sample(s) \u2014 one weight per sample is required";
  }
  // Checks run per weight in index order, so the first bad index is reported. The all-zero check
  // comes only after every weight has passed.
  bool any_positive = false;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const double w = weights[i];
    // Tested before the sign because NaN < 0 is false and would slip past that check.
    if (!std::isfinite(w)) {
      return "sample_weight: weight at index " + std::to_string(i) + " is " + number_text(w) +
             " \u2014 all sample weights must be finite";
    }
    if (w < 0.0) {
      return "sample_weight: weight at index " + std::to_string(i) + " is " + number_text(w) +
             " \u2014 sample weights must be >= 0";
    }
    any_positive = any_positive || w > 0.0;
  }
  if (!any_positive) {
    return "sample_weight: all " + std::to_string(n_rows) +
           " weights are zero \u2014 at least one sample must have positive weight";
  }
  return std::nullopt;
}

std::optional<TorvoError> check_categorical_codes(const Matrix& x, std::span<const std::size_t> columns,
                                                  std::string_view rows_of) {
  auto row_text = [&](std::size_t i) {
    return "at row " + std::to_string(i) + (rows_of.empty() ? "" : " of " + std::string(rows_of));
  };
  for (const std::size_t d : columns) {
    for (std::size_t i = 0; i < x.rows(); ++i) {
      const double v = x(i, d);
      if (std::isnan(v)) continue;
      // Catches negatives, ±infinity and fractions such as 2.5 in one message.
      if (v < 0.0 || !std::isfinite(v) || v != std::floor(v))
        return TorvoError::invalid_parameter("categorical feature " + std::to_string(d) +
                                             " has non-integer or negative code " + number_text(v) + " " +
                                             row_text(i));
      // Codes at or above 2^64 cannot be counted.
      if (v >= 18446744073709551616.0)
        return TorvoError::invalid_parameter("categorical feature " + std::to_string(d) + " has code " +
                                             number_text(v) + " " + row_text(i) +
                                             ", too large: codes must be below 18446744073709551616");
    }
  }
  return std::nullopt;
}

Result<std::vector<FeatureKind>> build_feature_types(const Matrix& x, std::span<const std::size_t> indices) {
  std::vector<FeatureKind> kinds(x.cols(), FeatureKind::numeric());
  for (std::size_t d : indices) {
    if (d >= x.cols()) {
      return TorvoError::invalid_parameter("categorical feature index " + std::to_string(d) + " out of range (" +
                                           std::to_string(x.cols()) + " features)");
    }
    // A one-element span over d reuses the shared check for this column alone.
    if (auto e = check_categorical_codes(x, std::span<const std::size_t>(&d, 1))) return std::move(*e);
    // The sentinel -1 survives only when every value is NaN, which yields one category. Codes {0,
    // 2, NaN} give highest 2 and three categories.
    double highest = -1.0;
    for (std::size_t i = 0; i < x.rows(); ++i) {
      const double v = x(i, d);
      if (!std::isnan(v)) highest = std::max(highest, v);
    }
    // The code check above keeps highest below 2^64, so the cast stays within the range of
    // uint64_t.
    const std::uint64_t n_categories = highest < 0.0 ? 1 : static_cast<std::uint64_t>(highest) + 1;
    kinds[d] = FeatureKind::categorical(n_categories);
  }
  return kinds;
}

Result<ClassificationTask> with_feature_types(ClassificationTask task, std::vector<FeatureKind> kinds) {
  // The list must give one kind per column; its contents are not checked against the data.
  if (kinds.size() != task.n_cols()) return TorvoError::dimension_mismatch(task.n_cols(), kinds.size());
  task.feature_types_ = std::move(kinds);
  return task;
}

Result<RegressionTask> with_feature_types(RegressionTask task, std::vector<FeatureKind> kinds) {
  if (kinds.size() != task.n_cols()) return TorvoError::dimension_mismatch(task.n_cols(), kinds.size());
  task.feature_types_ = std::move(kinds);
  return task;
}

ClassificationTask with_class_names(ClassificationTask task, std::vector<std::string> names) {
  const std::uint64_t m = highest_label(task.y_);
  // Extra names beyond the highest label are kept, so n_classes can exceed the labels seen in y.
  if (names.size() < m + 1) {
    throw InternalFailure("with_class_names: " + std::to_string(names.size()) +
                          " class name(s) provided, but the target's highest label is " + std::to_string(m) +
                          " so at least " + std::to_string(m + 1) + " name(s) are required");
  }
  task.class_names_ = std::move(names);
  return task;
}

}  // namespace torvo
