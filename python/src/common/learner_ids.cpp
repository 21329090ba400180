#include "common/learner_ids.hpp"

#include <Python.h>

#include <string>
#include <utility>

#include "common/errors.hpp"
#include "tuning/registry.hpp"

namespace torvo::bind {

void validate_learner_id(std::string_view id) {
  if (learner_from_id(id).ok() || capabilities_for(id)) return;
  raise_py(PyExc_ValueError,
           "unknown base learner id \"" + std::string(id) + "\"; valid ids: " + joined_learner_ids());
}

LearnerFactory registry_factory(std::string id, std::string owner) {
  return [id = std::move(id), owner = std::move(owner)]() -> Result<LearnerPtr> {
    Result<LearnerPtr> learner = learner_from_id(id);
    if (!learner.ok() && !capabilities_for(id)) throw InternalFailure("validated in " + owner + "::new");
    return learner;
  };
}

}  // namespace torvo::bind
