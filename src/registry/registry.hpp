// The learner registry: a registry identifier to a fresh, default-configured learner. Composites
// (meta-learners, kriging hybrid, causal learners) build every base learner through it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"
#include "learner/learner.hpp"

namespace torvo {

using LearnerPtr = std::unique_ptr<Learner>;

// A shareable callable that returns a fresh boxed learner (or an error) at every call. Composites
// hold one per base learner and may call it from several pool threads at once, so its target must
// keep no mutable state.
using LearnerFactory = std::function<Result<LearnerPtr>()>;

// The learner of a registry identifier (exact byte match, no trimming or case folding), with the
// registry's fixed default settings; a new record at every call, nothing shared.
// Unknown text: InvalidParameter "unknown learner id ...".
Result<LearnerPtr> learner_from_id(std::string_view id);

// The registry identifiers in table order, joined by ", " (for the messages listing valid ids).
std::string joined_learner_ids();

}  // namespace torvo
