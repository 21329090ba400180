// Ten-bin codes and the information measures over them (natural logarithms, nats). Every entropy
// and mutual-information sum runs term by term in ascending cell order from 0; the greedy feature
// rankings break ties by exact equality, so that order is part of their result.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/matrix.hpp"

namespace torvo {

using BinCodes = std::vector<std::uint8_t>;

// Codes 0..9 by equal-width bins between the smallest and largest number (NaN ignored); the maximum
// falls in bin 9, NaN in bin 0, a constant or all-NaN list is all 0.
BinCodes equal_width_bins(std::span<const double> values);

// The ten-bin codes of every column of x, column after column (codes[f * rows + r]).
BinCodes column_bin_codes(const Matrix& x);

// The codes below (all below 10, as equal_width_bins makes them) are the preconditions of these
// three; a code of 10 or more is a broken invariant (InternalFailure).

// I(A; B) >= 0 over the positions both lists have, with n = len(a).
double mi_from_bins(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// H(A, B) over the positions both lists have, with n = len(a).
double joint_entropy(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// I(X; Y | Z) >= 0; the three lists have equal length.
double conditional_mi(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y,
                      std::span<const std::uint8_t> z);

namespace mutual_info_detail {

// -sum over cells with a count, in cell order, of (count / n) ln(count / n).
double entropy_of_counts(std::span<const std::uint64_t> counts, double n);

// I(X; Y | Z) from the joint entropies that depend on Y and Z only (h_yz, h_z) and the combined
// code y * 10 + z per row: the fast form used when one (Y, Z) pair meets many candidates X.
double conditional_mi_given(std::span<const std::uint8_t> x, std::span<const std::uint8_t> yz,
                            std::span<const std::uint8_t> z, double h_yz, double h_z);

}  // namespace mutual_info_detail

}  // namespace torvo
