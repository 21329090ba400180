// The explanation members every learner class carries: shap_values, permutation_importance and
// conformal_predict. Each converts its arguments (in parameter order), checks that a model is
// present, and hands over to its shared body; the object is held shared for the whole call. With the
// class's declaration, the rows are held to the categorical codes fit accepts.
#pragma once

#include <pybind11/pybind11.h>

namespace torvo::bind {

namespace py = pybind11;

struct LearnerObject;
struct LearnerClassSpec;

extern const char* const kShapValuesDoc;
extern const char* const kPermutationImportanceDoc;
extern const char* const kConformalPredictDoc;

namespace detail {

py::dict shap_values(LearnerObject& obj, py::handle x, py::handle y, py::handle n_background,
                     py::handle feature_names, py::handle target_class, const LearnerClassSpec* spec = nullptr);
// shap_values without target_class: the regression road (class index 0) whatever the object's flag.
py::dict shap_values_regression(LearnerObject& obj, py::handle x, py::handle y, py::handle n_background,
                                py::handle feature_names, const LearnerClassSpec* spec = nullptr);
py::list permutation_importance(LearnerObject& obj, py::handle x, py::handle y, py::handle metric,
                                py::handle n_repeats, py::handle seed, py::handle feature_names,
                                const LearnerClassSpec* spec = nullptr);
py::dict conformal_predict(LearnerObject& obj, py::handle x_cal, py::handle y_cal, py::handle x_test,
                           py::handle alpha, const LearnerClassSpec* spec = nullptr);

}  // namespace detail

}  // namespace torvo::bind
