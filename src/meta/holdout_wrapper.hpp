// What the wrappers that hold rows out of training share (CalibratedClassifier, ThresholdedClassifier):
// the checked seeded split, and the class-probability rows of their base model's predictions.
#pragma once

#include <cstdint>
#include <string_view>

#include "learner/learner.hpp"
#include "resample/resample.hpp"

namespace torvo {

// The holdout of n rows that trains on 1 - calib_fraction of them. Refuses, in this order, a
// calib_fraction outside (0, 1) ("{owner} calib_fraction must be in (0, 1), got {}"), the holdout's
// own error, and an empty side ("{owner}: the fit/{held_name} split left an empty side (...){tail}").
Result<Split> held_out_split(std::size_t n, double calib_fraction, std::uint64_t seed, std::string_view owner,
                             std::string_view held_name, std::string_view tail);

// The probability rows of a base prediction, or the owner's incompatible-prediction refusal: a
// regression prediction, or one without probabilities (`name_examples` adds the learners that give them).
Result<const Matrix*> probability_rows(const Prediction& prediction, std::string_view owner, bool name_examples);

// Entry c of row r, or 0.0 when the row is shorter.
inline double entry_or_zero(const Matrix& rows, std::size_t r, std::size_t c) {
  return c < rows.cols() ? rows(r, c) : 0.0;
}

}  // namespace torvo
