// How many features each node of a forest tree may search.
#pragma once

#include <cstddef>
#include <optional>

namespace torvo {

struct MaxFeatures {
  enum class Kind { Default, Sqrt, Fraction };
  Kind kind = Kind::Default;
  double fraction = 0.0;  // meaningful for Fraction only

  static MaxFeatures default_rule() { return {}; }
  static MaxFeatures sqrt() { return {Kind::Sqrt, 0.0}; }
  static MaxFeatures of_fraction(double f) { return {Kind::Fraction, f}; }
};

// The number of features per node for p columns (always 1 to p), or nothing when every node
// searches all p features (Default in a regression forest).
std::optional<std::size_t> resolve_max_features(const MaxFeatures& rule, std::size_t p, bool classification);

}  // namespace torvo
