// Fitting and prediction: the members fit, predict, predict_proba and feature_importances_, and the
// routines behind them that other classes share (fit_learner_cat, predict_values,
// predict_proba_values, check_categorical_rows).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "common/learner_object.hpp"
#include "learner/learner.hpp"

namespace torvo::bind {

namespace py = pybind11;

struct LearnerClassSpec;

struct FitOutcome {
  TrainedModelPtr model;
  bool is_classif = false;
};

// Validates weights, decides the task kind from y, builds the task "py" from `x` (taken over), and
// trains with the interpreter lock released. Raises the Python exception of any failure.
FitOutcome fit_learner_cat(const Learner& learner, Matrix x, py::handle y,
                           const std::optional<std::vector<std::size_t>>& categorical_features,
                           std::optional<std::vector<double>> sample_weight);
// Raises fit's ValueError for the first code fit would refuse in the columns `spec` says the model
// reads as categories (nothing without `spec`; a matrix of another width is left to the model). The
// codes then index the model's tables, so a matrix that borrows the caller's cells gets its own copy
// first: a value written into the caller's array meanwhile cannot slip past the check.
void check_categorical_rows(const LearnerClassSpec* spec, const TrainedModel& model, Matrix& x);
// With `spec`, the rows are checked by check_categorical_rows first.
py::array_t<double> predict_values(const TrainedModel& model, const py::array& x,
                                   const LearnerClassSpec* spec = nullptr);
py::array_t<double> predict_proba_values(const TrainedModel& model, const py::array& x,
                                         const LearnerClassSpec* spec = nullptr);
// `x` checked to be a two-dimensional float64 array (TypeError "argument '{name}': ..." otherwise).
py::array require_matrix(const char* name, py::handle x);
py::object importances_to_python(const TrainedModel& model);

// Member docstring texts (after the signature block).
extern const char* const kFitDoc;
extern const char* const kBoostingFitDoc;

namespace detail {

void fit(const LearnerClassSpec& spec, LearnerObject& obj, py::handle x, py::handle y, py::handle sample_weight);
void boosting_fit(const LearnerClassSpec& spec, LearnerObject& obj, py::handle x, py::handle y,
                  py::handle cat_features, py::handle eval_set, py::handle early_stopping_rounds,
                  py::handle sample_weight);
// With `spec`, the codes in the class's categorical columns are checked first.
py::array_t<double> predict(LearnerObject& obj, py::handle x, const LearnerClassSpec* spec = nullptr);
py::array_t<double> predict_proba(LearnerObject& obj, py::handle x, const LearnerClassSpec* spec = nullptr);
py::object feature_importances(LearnerObject& obj);

}  // namespace detail

}  // namespace torvo::bind
