// A regression fit whose first column holds only -0.0, 0.0 and +inf: between the run of zeros and
// +inf the stored threshold is the run's last zero in the sorted order, sign included, so every
// grower must end the run with the zero the builder's plain sort puts last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/matrix.hpp"
#include "platform/random_stream.hpp"

namespace torvo::test {

struct SignedZeroCase {
  Matrix x;
  std::vector<double> y;
  std::vector<std::size_t> rows;  // a bootstrap list: rows repeated, in draw order
};

inline SignedZeroCase signed_zero_before_infinity(std::uint64_t seed, std::size_t n = 60) {
  auto rng = RandomStream::seeded(seed);
  SignedZeroCase c{Matrix(n, 2), std::vector<double>(n), std::vector<std::size_t>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t pick = static_cast<std::size_t>(rng.index_in(0, 3));
    c.x(i, 0) = pick == 0 ? -0.0 : (pick == 1 ? 0.0 : std::numeric_limits<double>::infinity());
    c.x(i, 1) = static_cast<double>(rng.index_in(0, 6));
    c.y[i] = rng.unit_double();
  }
  for (auto& r : c.rows) r = static_cast<std::size_t>(rng.index_in(0, n));
  return c;
}

}  // namespace torvo::test
