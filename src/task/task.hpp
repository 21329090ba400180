// Tasks: one data set made ready for training (matrix, one target per row, column names and kinds,
// optional sample weights). Built by `create`, then changed by builders that take the task by value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/matrix.hpp"

namespace torvo {

struct FeatureKind {
  enum class Tag : std::uint8_t { Numeric, Categorical };
  Tag tag = Tag::Numeric;
  std::uint64_t n_categories = 0;  // meaningful for Categorical only

  static FeatureKind numeric() { return {}; }
  static FeatureKind categorical(std::uint64_t n) { return {Tag::Categorical, n}; }
  bool is_categorical() const { return tag == Tag::Categorical; }
  bool operator==(const FeatureKind&) const = default;
};

// Labels are class indices; a label above this bound is refused before anything per class is
// allocated: 65,536 classes is far beyond real use, and learners that build per-class tables (one
// tree per class and round in multiclass boosting) stay bounded; labels such as 10**18 never allocate.
inline constexpr std::uint64_t kMaxClassLabel = 65'535;

// The operations both task kinds share.
class Task {
 public:
  const std::string& id() const { return id_; }
  const Matrix& x() const { return x_; }
  std::size_t n_rows() const { return x_.rows(); }
  std::size_t n_cols() const { return x_.cols(); }
  const std::vector<std::string>& feature_names() const { return feature_names_; }
  const std::vector<FeatureKind>& feature_types() const { return feature_types_; }
  const std::optional<std::vector<double>>& weights() const { return weights_; }
  std::vector<std::size_t> categorical_features() const;

 protected:
  void init_columns(std::string id, Matrix x);

  std::string id_;
  Matrix x_;
  std::vector<std::string> feature_names_;
  std::vector<FeatureKind> feature_types_;
  std::optional<std::vector<double>> weights_;

  template <class T>
  friend Result<T> with_feature_names(T task, std::vector<std::string> names);
  template <class T>
  friend Result<T> with_categorical_features(T task, std::span<const std::size_t> indices);
  template <class T>
  friend T with_weights(T task, std::vector<double> weights);
  friend class ClassificationTask;
};

class ClassificationTask : public Task {
 public:
  static Result<ClassificationTask> create(std::string id, Matrix x, std::vector<std::uint64_t> y);

  const std::vector<std::uint64_t>& y() const { return y_; }
  const std::vector<std::string>& class_names() const { return class_names_; }
  std::size_t n_classes() const { return class_names_.size(); }

  friend Result<ClassificationTask> with_feature_types(ClassificationTask task, std::vector<FeatureKind> kinds);
  friend ClassificationTask with_class_names(ClassificationTask task, std::vector<std::string> names);

 private:
  std::vector<std::uint64_t> y_;
  std::vector<std::string> class_names_;
};

class RegressionTask : public Task {
 public:
  static Result<RegressionTask> create(std::string id, Matrix x, std::vector<double> y);
  const std::vector<double>& y() const { return y_; }

  friend Result<RegressionTask> with_feature_types(RegressionTask task, std::vector<FeatureKind> kinds);

 private:
  std::vector<double> y_;
};

// The precondition check of with_weights: the message of the first violation, or nothing.
std::optional<std::string> validate_weights(std::span<const double> weights, std::size_t n_rows);

// One FeatureKind per column: the listed columns Categorical with their code counts.
Result<std::vector<FeatureKind>> build_feature_types(const Matrix& x, std::span<const std::size_t> indices);

// The codes build_feature_types accepts in a categorical column: NaN (missing) or a whole number in
// [0, 2^64). The first other value, column by column in the given order and row by row, is refused
// with the same text, so prediction can hold its rows to what training accepted. `rows_of` names
// the rows in the text when they are not the training rows ("at row 3 of eval_set").
std::optional<TorvoError> check_categorical_codes(const Matrix& x, std::span<const std::size_t> columns,
                                                  std::string_view rows_of = {});

template <class T>
Result<T> with_feature_names(T task, std::vector<std::string> names) {
  if (names.size() != task.n_cols()) return TorvoError::dimension_mismatch(task.n_cols(), names.size());
  task.feature_names_ = std::move(names);
  return task;
}

template <class T>
Result<T> with_categorical_features(T task, std::span<const std::size_t> indices) {
  TORVO_TRY_ASSIGN(auto kinds, build_feature_types(task.x(), indices));
  task.feature_types_ = std::move(kinds);
  return task;
}

// Precondition: validate_weights passes (else the call aborts with its message).
template <class T>
T with_weights(T task, std::vector<double> weights) {
  if (auto problem = validate_weights(weights, task.n_rows())) throw InternalFailure(*problem);
  task.weights_ = std::move(weights);
  return task;
}

Result<ClassificationTask> with_feature_types(ClassificationTask task, std::vector<FeatureKind> kinds);
Result<RegressionTask> with_feature_types(RegressionTask task, std::vector<FeatureKind> kinds);
// Precondition: at least highest label + 1 names (else the call aborts).
ClassificationTask with_class_names(ClassificationTask task, std::vector<std::string> names);

}  // namespace torvo
