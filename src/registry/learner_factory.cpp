/*
 * Wraps a registry identifier in a copyable factory that rebuilds the learner at every call and
 * throws InternalFailure on a failed build.
 */
#include "registry/learner_factory.hpp"

#include <utility>

namespace torvo {

LearnerFactory factory_from_id(std::string id, std::string failure_text) {
  return [id = std::move(id), failure_text = std::move(failure_text)]() -> Result<LearnerPtr> {
    Result<LearnerPtr> built = learner_from_id(id);
    if (!built.ok()) throw InternalFailure(failure_text + ": " + built.error().debug());
    return built;
  };
}

}  // namespace torvo
