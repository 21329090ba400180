// The task the explanation bodies build from the caller's x and y: its kind follows the fitted
// model's classifier flag, never the element type of y.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/matrix.hpp"
#include "task/task.hpp"

namespace torvo::bind {

namespace py = pybind11;

using ExplainTask = std::variant<ClassificationTask, RegressionTask>;

// "f0", "f1", ... one per column.
std::vector<std::string> generated_feature_names(std::size_t n_cols);

// Targets converted by the flag (class labels, or doubles without a finiteness check), the task
// built under `id`, then the names attached; every failure raised as a Python exception.
ExplainTask build_explain_task(const char* id, bool is_classifier, Matrix x, const py::handle& y,
                               std::vector<std::string> names);

inline const Task& task_base(const ExplainTask& task) {
  return std::visit([](const auto& t) -> const Task& { return t; }, task);
}

}  // namespace torvo::bind
