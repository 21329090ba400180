// Row subsets of a training task, as the meta-learners train their inner models on them.
#pragma once

#include <cstddef>
#include <vector>

#include "task/task.hpp"

namespace torvo {

// values[rows[0]], values[rows[1]], ... (rows may repeat).
template <class T>
std::vector<T> gather_rows(const std::vector<T>& values, const std::vector<std::size_t>& rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (std::size_t r : rows) out.push_back(values[r]);
  return out;
}

// The listed rows, in list order, with the task's identifier, feature names, feature kinds and (for
// classification) every class name, so a model trained on it knows all classes even when the rows
// miss some; no weights.
Result<ClassificationTask> subset_task(const ClassificationTask& task, const std::vector<std::size_t>& rows);
Result<RegressionTask> subset_task(const RegressionTask& task, const std::vector<std::size_t>& rows);

}  // namespace torvo
