// The Python side of tuning, shared by the tuning classes: a search-space dictionary into a search
// space, learner types into factories, the space checked against what the learner type can tune,
// configuration values back into Python, and a space into a grid for grid search.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "tuning/param_space.hpp"
#include "tuning/trial.hpp"

namespace torvo::bind {

namespace py = pybind11;

// A dictionary of name -> spec dictionary, (low, high) range or list of choices.
SearchSpace build_param_space(py::handle obj);
// bool, then int (64-bit), then float, then str; ValueError for anything else.
torvo::ParamValue py_to_param_value(py::handle obj);
// ValueError "Unknown learner type: {}" for a type outside the fixed list.
ConfiguredLearnerFactory make_learner_factory_or_raise(const std::string& learner_type);
// The names must be tunable for the learner type, and the objective rules must hold.
void validate_param_space(const std::string& learner_type, const SearchSpace& space);
// Stores `value` under `name`; a Float of an integer-valued name becomes a Python int.
void set_param(py::dict& out, const std::string& name, const torvo::ParamValue& value);
// Each Choice's values; ValueError naming the first range met.
ParamGrid space_to_grid(const SearchSpace& space);

}  // namespace torvo::bind
