// The shared body of every learner class's `permutation_importance`.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "learner/learner.hpp"
#include "platform/matrix.hpp"

namespace torvo::bind {

namespace py = pybind11;

// One dict {"feature", "importance", "std_dev"} per column, by decreasing importance.
py::list perm_importance_impl(const TrainedModel& model, bool is_classifier, Matrix x, const py::handle& y,
                              const std::string& metric, std::uint64_t n_repeats, std::uint64_t seed,
                              std::optional<std::vector<std::string>> feature_names);

}  // namespace torvo::bind
