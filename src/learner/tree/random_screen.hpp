// The screen of the random-threshold search. The gain of a random threshold depends on the order of
// its sums (the sorted order), but only within rounding: these functions compute the gain with sums
// in node order plus a rigorous bound on how far the sorted-order gain can lie from it, so only the
// features whose gain could still win need sorting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace torvo {

struct ScreenBounds {
  std::size_t k = 0;  // rows at or below the draw (the left side's row count)
  double lower = -std::numeric_limits<double>::infinity();  // the sorted-order gain lies within
  double upper = std::numeric_limits<double>::infinity();
  bool beaten = false;  // upper < best_gain: the feature cannot win
};

// The smallest and largest of v[0 .. n), in four independent lanes. Which zero (-0.0 or 0.0)
// comes out may differ from a left-to-right scan, but neither the draw nor the range tests can
// tell them apart.
void value_range(const double* v, std::size_t n, double& lo, double& hi);

// Unweighted regression: values v, targets y of the node, both in node order.
ScreenBounds screen_regress(const double* v, const double* y, std::size_t n, double t_draw, double impurity,
                            double best_gain);
// Weighted regression (non-negative weights only; otherwise unbounded).
ScreenBounds screen_regress_weighted(const double* v, const double* y, const double* w, std::size_t n,
                                     double node_size, double t_draw, double impurity, double best_gain);
// Weighted classification over the present classes; `left` and `right` are per-class scratch.
ScreenBounds screen_classif_weighted(const double* v, const std::uint32_t* lab, const double* w, std::size_t n,
                                     double node_size, std::span<const std::uint32_t> present, double* left,
                                     double* right, double t_draw, double impurity, double best_gain);

}  // namespace torvo
