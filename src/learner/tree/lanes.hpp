// Branch-free selections and two-wide double vectors (baseline SSE2) for the hot loops of the
// random-threshold search and the split sweeps. Bits move between the double and integer vectors by std::bit_cast.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace torvo {

// v when c, else 0.0; by bit masks, so the compiler emits no branch.
inline double keep_if(bool c, double v) {
  const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(c);
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & mask);
}
// a when c, else b, without a branch.
inline double pick(bool c, double a, double b) {
  const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(c);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) | (std::bit_cast<std::uint64_t>(b) & ~mask));
}

typedef double V2 __attribute__((vector_size(16)));
typedef long long V2I __attribute__((vector_size(16)));
inline V2 load2(const double* p) {
  V2 r;
  std::memcpy(&r, p, sizeof r);
  return r;
}
inline void store2(double* p, V2 v) { std::memcpy(p, &v, sizeof v); }
inline V2 splat(double v) { return V2{v, v}; }
// Per lane: a where the lane of mask c (a vector comparison) is set, else b.
inline V2 pick(V2I c, V2 a, V2 b) {
  return std::bit_cast<V2>((std::bit_cast<V2I>(a) & c) | (std::bit_cast<V2I>(b) & ~c));
}

}  // namespace torvo
