// The model-file members save and load, and the routines behind them (save_model,
// load_model_checked) that other classes share.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

#include "common/learner_object.hpp"
#include "learner/learner.hpp"

namespace torvo::bind {

namespace py = pybind11;

// Writes the model file; `model` may be null (not fitted).
void save_model(const TrainedModel* model, const std::string& path);
// Reads the model file and checks its record kind against `kind`.
TrainedModelPtr load_model_checked(const std::string& path, std::string_view kind);

// Member docstring texts (after the signature block).
extern const char* const kSaveDoc;
extern const char* const kLoadDoc;           // classes whose load builds the object from literal defaults
extern const char* const kLoadDocClassCall;  // classes whose load calls the class

struct LearnerClassSpec;

namespace detail {

void save(LearnerObject& obj, py::handle path, bool hold_first = false);
// Reads and checks the file; the caller makes the new object.
std::pair<TrainedModelPtr, bool> load(const LearnerClassSpec& spec, py::handle path, py::handle is_classif);

}  // namespace detail

}  // namespace torvo::bind
