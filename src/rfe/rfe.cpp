#include "rfe/rfe.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/number_text.hpp"
#include "platform/saturating.hpp"
#include "task/task.hpp"

namespace torvo {

namespace {

// The learners an elimination may name, each with the registry's default settings.
constexpr std::string_view kEliminationLearners[] = {"decision_tree", "random_forest", "extra_trees", "xgboost",
                                                     "ridge"};

// The columns of x listed in `columns`, in that order, as a fresh row-major matrix.
Matrix gather_columns(const Matrix& x, std::span<const std::size_t> columns) {
  Matrix out = Matrix::uninitialized(x.rows(), columns.size());
  for (std::size_t r = 0; r < x.rows(); ++r) {
    const std::span<const double> from = x.row(r);
    const std::span<double> to = out.row_mut(r);
    for (std::size_t j = 0; j < columns.size(); ++j) to[j] = from[columns[j]];
  }
  return out;
}

std::vector<std::string> input_names(std::span<const std::size_t> columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (std::size_t c : columns) names.push_back(numbered_name("f", c));
  return names;
}

}  // namespace

std::optional<LearnerFactory> make_rfe_factory(std::string_view learner_type) {
  for (std::string_view id : kEliminationLearners) {
    if (learner_type == id) return LearnerFactory([id] { return learner_from_id(id); });
  }
  return std::nullopt;
}

std::size_t smallest_share_position(std::span<const double> shares) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < shares.size(); ++i) {
    if (shares[i] < shares[best]) best = i;
  }
  return best;
}

// One elimination step: a fresh learner trained on the remaining columns; its shares in column
// order (at most one per remaining column), or nothing when the model has none. The model is
// released before returning.
Result<std::optional<std::vector<double>>> RFE::step_shares(const Matrix& x, std::span<const double> target,
                                                           const std::vector<std::uint64_t>& labels,
                                                           std::span<const std::size_t> remaining) const {
  TORVO_TRY_ASSIGN(LearnerPtr learner, factory_());
  TrainedModelPtr model;
  if (classification_) {
    TORVO_TRY_ASSIGN(ClassificationTask task, ClassificationTask::create("rfe", gather_columns(x, remaining), labels));
    TORVO_TRY_ASSIGN(task, with_feature_names(std::move(task), input_names(remaining)));
    TORVO_TRY_ASSIGN(model, learner->train_classif(task));
  } else {
    std::vector<double> values(target.begin(), target.end());
    TORVO_TRY_ASSIGN(RegressionTask task, RegressionTask::create("rfe", gather_columns(x, remaining), std::move(values)));
    TORVO_TRY_ASSIGN(task, with_feature_names(std::move(task), input_names(remaining)));
    TORVO_TRY_ASSIGN(model, learner->train_regress(task));
  }
  const std::optional<FeatureImportanceList> importance = model->feature_importance();
  if (!importance) return std::optional<std::vector<double>>();
  // Read by position against the remaining list; entries past it are never used.
  const std::size_t n = importance->size() < remaining.size() ? importance->size() : remaining.size();
  std::vector<double> shares(n);
  for (std::size_t i = 0; i < n; ++i) shares[i] = (*importance)[i].second;
  return std::optional<std::vector<double>>(std::move(shares));
}

Status RFE::fit(const Matrix& x, std::span<const double> target) {
  const std::size_t m = x.cols();
  n_input_columns_ = m;
  kept_.reset();
  std::vector<std::size_t> remaining(m);
  for (std::size_t c = 0; c < m; ++c) remaining[c] = c;

  // Class indices are read once; every step hands the task its own copy of the target.
  std::vector<std::uint64_t> labels;
  if (classification_ && remaining.size() > keep_) {
    labels.reserve(target.size());
    for (double v : target) labels.push_back(saturating_u64(v));
  }

  while (remaining.size() > keep_) {
    TORVO_TRY_ASSIGN(const std::optional<std::vector<double>> shares, step_shares(x, target, labels, remaining));
    if (shares && !shares->empty()) {
      remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(smallest_share_position(*shares)));
    } else {
      remaining.pop_back();
    }
  }
  kept_ = std::move(remaining);
  return ok_status();
}

}  // namespace torvo
