/*
 * Turns a MaxFeatures rule into a per-node feature count: the square root of p rounded up, or a
 * positive fraction of p rounded up and kept at least 1.
 */
#include "learner/tree/max_features.hpp"

#include <algorithm>
#include <cmath>

namespace torvo {

namespace {

// Example: p = 10 gives ceil(3.162...) = 4 features per node.
std::size_t sqrt_count(std::size_t p) {
  return static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(p))));
}

}  // namespace

std::optional<std::size_t> resolve_max_features(const MaxFeatures& rule, std::size_t p, bool classification) {
  switch (rule.kind) {
    case MaxFeatures::Kind::Default:
      if (!classification) return std::nullopt;
      return sqrt_count(p);
    case MaxFeatures::Kind::Sqrt:
      return sqrt_count(p);
    case MaxFeatures::Kind::Fraction: {
      const double f = rule.fraction;
      if (f <= 0.0) return sqrt_count(p);
      // std::fmin answers 1 for NaN, so a NaN fraction searches every feature.
      const double share = std::fmin(f, 1.0);
      // Example: 0.5 with p = 7 gives ceil(3.5) = 4, and 0.1 with p = 3 gives ceil(0.3...) = 1.
      const auto k = static_cast<std::size_t>(std::ceil(share * static_cast<double>(p)));
      return std::max<std::size_t>(k, 1);
    }
  }
  return std::nullopt;
}

}  // namespace torvo
