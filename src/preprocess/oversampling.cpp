/*
 * Helpers shared by the oversamplers: grouping row indices by class label, scanning features for
 * NaN or infinity, building jittered or interpolated rows, measuring feature distance, and
 * rebuilding the output task from new rows and labels. The row builders write into caller-owned
 * buffers, so the callers decide where each synthetic row lands.
 */
#include "preprocess/oversampling.hpp"

#include <algorithm>
#include <cmath>

namespace torvo::oversampling {

// Counts first so that each list is reserved once, then fills in row order, which keeps every list
// ascending. Each label indexes the arrays directly, so every label must be below n_classes.
std::vector<std::vector<std::size_t>> class_members(std::span<const std::uint64_t> labels, std::size_t n_classes) {
  std::vector<std::size_t> counts(n_classes, 0);
  for (std::uint64_t label : labels) ++counts[label];
  std::vector<std::vector<std::size_t>> members(n_classes);
  for (std::size_t c = 0; c < n_classes; ++c) members[c].reserve(counts[c]);
  for (std::size_t i = 0; i < labels.size(); ++i) members[labels[i]].push_back(i);
  return members;
}

bool has_nan(const Matrix& x) {
  return std::ranges::any_of(x.cells(), [](double v) { return std::isnan(v); });
}

bool has_infinity(const Matrix& x) {
  return std::ranges::any_of(x.cells(), [](double v) { return std::isinf(v); });
}

// Gives 0 when there are no classes.
std::size_t largest_class(const std::vector<std::vector<std::size_t>>& members) {
  std::size_t largest = 0;
  for (const auto& m : members) largest = std::max(largest, m.size());
  return largest;
}

// `out` must hold base.size() values, and the stream advances by one draw per column.
void jitter_row(RandomStream& stream, std::span<const double> base, double* out) {
  for (std::size_t j = 0; j < base.size(); ++j) out[j] = base[j] + stream.double_in(-0.01, 0.01);
}

// Only a.size() columns are read, so `b` must be at least as long.
double feature_distance(std::span<const double> a, std::span<const double> b) {
  double sum = 0.0;
  for (std::size_t j = 0; j < a.size(); ++j) {
    const double d = a[j] - b[j];
    sum += d * d;
  }
  return std::sqrt(sum);
}

// u = 0 gives the base and u = 1 the neighbour; for base 2, neighbour 6 and u 0.25 the value is 4
// * 0.25 + 2 = 3.
void interpolate_row(std::span<const double> base, std::span<const double> neighbour, double u, double* out) {
  for (std::size_t j = 0; j < base.size(); ++j) out[j] = (neighbour[j] - base[j]) * u + base[j];
}

// Each step returns its error as soon as it fails. The input's weights are not passed to create.
Result<ClassificationTask> rebuild_task(const ClassificationTask& input, Matrix x, std::vector<std::uint64_t> labels) {
  TORVO_TRY_ASSIGN(ClassificationTask task, ClassificationTask::create(input.id(), std::move(x), std::move(labels)));
  TORVO_TRY_ASSIGN(task, with_feature_names(std::move(task), input.feature_names()));
  TORVO_TRY_ASSIGN(task, with_feature_types(std::move(task), input.feature_types()));
  return with_class_names(std::move(task), input.class_names());
}

}  // namespace torvo::oversampling
