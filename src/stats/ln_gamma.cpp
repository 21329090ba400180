/*
 * Evaluates ln Γ(x) by the Lanczos series for x ≥ 0.5. Smaller x are reflected onto 1 − x, which
 * is above 0.5, so the recursion is at most one level deep.
 */
#include "stats/ln_gamma.hpp"

#include <array>
#include <cmath>

namespace torvo::stats {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kHalfLnTwoPi = 0.9189385332046727;
constexpr std::array<double, 9> kLanczos = {
    0.9999999999998099,   676.5203681218851,     -1259.1392167224028,
    771.3234287776531,    -176.6150291621406,    12.507343278686905,
    -0.13857109526572012, 9.984369578019572e-06, 1.5056327351493116e-07,
};

}  // namespace

double ln_gamma(double x) {
  if (x < 0.5) return std::log(kPi / std::sin(x * kPi)) - ln_gamma(1.0 - x);
  const double y = x - 1.0;
  double a = kLanczos[0];
  for (int i = 1; i < 9; ++i) a += kLanczos[i] / (y + static_cast<double>(i));
  // t is y + g + 0.5 with g = 7.
  const double t = (y + 7.0) + 0.5;
  return ((y + 0.5) * std::log(t) + kHalfLnTwoPi - t) + std::log(a);
}

}  // namespace torvo::stats
