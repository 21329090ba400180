// What every class that stores registry identifiers uses: the check at construction and in
// set_params, and the factory built from a stored identifier.
#pragma once

#include <string>
#include <string_view>

#include "tuning/registry.hpp"

namespace torvo::bind {

// ValueError "unknown base learner id "{}"; valid ids: {}" unless `id` is one of the registry's
// identifiers (an identifier whose learner has not landed yet passes too).
void validate_learner_id(std::string_view id);

// A factory over its own copy of a stored (validated) identifier: every call builds the registry's
// learner for it. An unknown identifier there is a broken invariant, "validated in {owner}::new".
LearnerFactory registry_factory(std::string id, std::string owner);

}  // namespace torvo::bind
