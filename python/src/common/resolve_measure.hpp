// Python metric short names ("f1", "auc", ...) to core measures.
#pragma once

#include <memory>
#include <string>

#include "measure/measure.hpp"

namespace torvo::bind {

// Exact, case-sensitive match; anything else raises ValueError "Unknown metric: {name}".
std::unique_ptr<Measure> resolve_measure(const std::string& name);

}  // namespace torvo::bind
