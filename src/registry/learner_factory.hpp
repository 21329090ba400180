// The base-learner factory the composites store (meta-learners, the kriging hybrid, the causal
// learners): one registry identifier turned into a fresh, default-configured learner at every call.
#pragma once

#include <string>

#include "registry/registry.hpp"

namespace torvo {

// A factory that owns a copy of `id` and builds `learner_from_id(id)` at every call; it holds no
// mutable state, so pool threads may call it at once. The identifier was validated when the caller
// stored it, so a failed build is a broken invariant: the call throws InternalFailure with
// `failure_text`, a colon, a blank and the registry's error in debug form.
LearnerFactory factory_from_id(std::string id, std::string failure_text);

}  // namespace torvo
