// The argmax of the meta-learners' class walks: ties go to the higher class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace torvo {

// Class 0 first; each later class takes over unless the running value is strictly greater than its
// own, so ties, and NaN on either side, go to the later class. An empty list gives 0.
template <class T>
std::uint64_t last_argmax(std::span<const T> values) {
  std::size_t best = 0;
  for (std::size_t j = 1; j < values.size(); ++j)
    if (!(values[best] > values[j])) best = j;
  return static_cast<std::uint64_t>(best);
}

}  // namespace torvo
