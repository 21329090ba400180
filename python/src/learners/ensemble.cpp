// The registry's module functions: the learner identifiers and their declared capabilities.
#include <pybind11/pybind11.h>

#include <string>

#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/learner_members.hpp"
#include "common/registration.hpp"
#include "tuning/registry.hpp"

namespace torvo::bind {

namespace {

py::list registered_learner_ids() {
  const auto ids = registry_learner_ids();
  py::list out(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) out[i] = py::str(ids[i].data(), ids[i].size());
  return out;
}

py::dict learner_properties(py::object id_obj) {
  const std::string id = arg_str("id", id_obj);
  auto built = learner_from_id(id);
  if (built.ok()) return properties_to_dict(built.value()->properties());
  // A table identifier whose learner has not landed yet answers from the capability table.
  if (auto caps = capabilities_for(id)) return properties_to_dict(*caps);
  raise_py(PyExc_ValueError, "unknown learner id \"" + id + "\"; valid ids: " + joined_learner_ids());
}

void register_registered_learner_ids(py::module_& m) {
  m.def("registered_learner_ids", &registered_learner_ids,
        "registered_learner_ids()\n--\n\n"
        "The learner identifiers accepted as `base` or `meta` by Bagging, Stacking and DynamicEnsemble: the\n"
        "same set that the learner registry builds, in its fixed (alphabetical) order.");
}

void register_learner_properties(py::module_& m) {
  m.def("learner_properties", &learner_properties, py::arg("id"),
        "learner_properties(id)\n--\n\n"
        "The declared capability metadata of a registered learner, by identifier: a dict of boolean flags\n"
        "supports_classification, supports_regression, supports_weights, supports_proba, supports_nan,\n"
        "supports_categorical, provides_feature_importance and serializable.\n\n"
        "Raises ValueError for an unknown identifier.");
}

}  // namespace

}  // namespace torvo::bind

TORVO_REGISTER_MEMBER(registered_learner_ids, torvo::bind::register_registered_learner_ids);
TORVO_REGISTER_MEMBER(learner_properties, torvo::bind::register_learner_properties);
