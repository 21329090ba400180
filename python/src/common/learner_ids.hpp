// The check every class that stores registry identifiers runs at construction and in set_params.
#pragma once

#include <string_view>

namespace torvo::bind {

// ValueError "unknown base learner id "{}"; valid ids: {}" unless `id` is one of the registry's
// identifiers.
void validate_learner_id(std::string_view id);

}  // namespace torvo::bind
