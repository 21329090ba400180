// The learner types the tuning classes name their base learner by ("rf", "xgboost", ...), each with
// a stateless factory that builds a fresh learner from one configuration, reading only its
// tunable names and leaving everything else at the registry's defaults (every seed 42: the tuner's
// seed drives only the search).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "tuning/trial.hpp"

namespace torvo {

// The factory of a learner type (exact text, aliases included); nothing for any other text.
std::optional<ConfiguredLearnerFactory> make_learner_factory(std::string_view learner_type);

// The configuration names a learner type's factory reads, in its fixed order (empty for an unknown
// type).
std::span<const std::string_view> tunable_parameters(std::string_view learner_type);

// A numeric reading of a configuration value: absent gives `fallback`, Int and Bool convert, a Str
// is refused with Other "invalid value for parameter '{name}': invalid parameter: expected a
// numeric parameter value, got string "{text}"".
Result<double> get_number(const Configuration& config, std::string_view name, double fallback);

}  // namespace torvo
