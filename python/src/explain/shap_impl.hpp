// The shared body of every learner class's `shap_values`.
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

// {"values", "base_value", "feature_names", "global_importance"} for every row of x.
py::dict shap_impl(const TrainedModel& model, bool is_classifier, Matrix x, const py::handle& y,
                   std::uint64_t n_background, std::optional<std::vector<std::string>> feature_names,
                   std::uint64_t target_class);

}  // namespace torvo::bind
