// The shared body of every learner class's `conformal_predict`.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "learner/learner.hpp"
#include "platform/matrix.hpp"

namespace torvo::bind {

namespace py = pybind11;

// Calibrates on the model's predictions of x_cal against y_cal, then wraps its predictions of x_test:
// {"predictions", "lower", "upper", "interval_width", "alpha"}.
py::dict conformal_predict_impl(const TrainedModel& model, Matrix x_cal, std::vector<double> y_cal, Matrix x_test,
                                double alpha);

}  // namespace torvo::bind
