#pragma once

namespace torvo::stats {

// Natural logarithm of the gamma function: Lanczos approximation (g = 7, nine coefficients), with
// the reflection formula below 0.5.
double ln_gamma(double x);

}  // namespace torvo::stats
