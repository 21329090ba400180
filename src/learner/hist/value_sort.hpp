// An ascending sort of doubles by their bit patterns (a least-significant-digit radix sort), for
// the binning's per-column sorts: linear in the count, where a comparison sort is not.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace torvo {

// Sorts `values` (no NaN) ascending; -0.0 comes before +0.0. `scratch` (reused between calls) takes
// as many keys as there are values: the values' own cells hold the other half of the passes.
void sort_doubles(std::span<double> values, std::vector<std::uint64_t>& scratch);

}  // namespace torvo
