// Steps shared by the oversamplers: class members, the feature scans, the jitter row, the feature
// distance and the rebuilt output task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "platform/matrix.hpp"
#include "platform/random_stream.hpp"
#include "task/task.hpp"

namespace torvo::oversampling {

inline constexpr const char* kInfinityRefusal =
    "resampling requires finite features: an infinite value makes the synthetic samples NaN -- replace or clip "
    "infinite values before resampling";

// Row indices of each class 0 .. n_classes - 1, ascending.
std::vector<std::vector<std::size_t>> class_members(std::span<const std::uint64_t> labels, std::size_t n_classes);

bool has_nan(const Matrix& x);
bool has_infinity(const Matrix& x);

// The largest class size.
std::size_t largest_class(const std::vector<std::vector<std::size_t>>& members);

// A copy of `base` with every value moved by a jitter in [-0.01, 0.01): one mantissa-method draw
// per column, in column order.
void jitter_row(RandomStream& stream, std::span<const double> base, double* out);

// Euclidean distance: the square root of the squared differences summed in column order.
double feature_distance(std::span<const double> a, std::span<const double> b);

// (neighbour - base) * u + base, per column.
void interpolate_row(std::span<const double> base, std::span<const double> neighbour, double u, double* out);

// The output task: `x` and `labels` with the input's identifier, feature names, kinds and class names.
Result<ClassificationTask> rebuild_task(const ClassificationTask& input, Matrix x, std::vector<std::uint64_t> labels);

}  // namespace torvo::oversampling
