// Ordered target statistics: a categorical column becomes a smoothed mean of the output's target
// over the earlier rows of its category in a random permutation (training), or over every training
// row of its category (the final tables used for evaluation rows and prediction).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "learner/catboost/category_table.hpp"
#include "platform/matrix.hpp"
#include "platform/random_stream.hpp"

namespace torvo {

// x with the listed columns replaced by ordered statistics over one full permutation of the rows
// (drawn from `stream` when there are at least 2 rows and at least one listed column):
// (sum + prior * prior_weight) / (count + prior_weight) over the rows before it; NaN stays NaN and
// counts nowhere. `weights` may be null (every row weighs 1).
Matrix ordered_target_encode(const Matrix& x, std::span<const double> target, std::span<const std::size_t> cats,
                             double prior, double prior_weight, const std::vector<double>* weights,
                             RandomStream& stream);

// The table of each listed column over every row, in row order.
OutputTable build_final_encodings(const Matrix& x, std::span<const double> target, std::span<const std::size_t> cats,
                                  double prior, double prior_weight, const std::vector<double>* weights);

// The first categorical cell whose code has no signed 64-bit key (at or beyond +-2^63, or
// infinite), in column-list order then row order; an index at or beyond the column count first.
// `rows_of` names the rows in the text when they are not the training rows.
std::optional<TorvoError> check_category_codes(const Matrix& x, std::span<const std::size_t> cats,
                                               std::string_view rows_of = {});

}  // namespace torvo
