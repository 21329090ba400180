/*
 * Turns the sampling rules into index lists and weights: a fixed-size uniform subset of 0..n-1,
 * and a one-side sample that keeps the largest-gradient rows at weight 1 and scales up a shuffled
 * draw from the rest.
 */
#include "learner/hist/lgb_sampling.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "platform/nan_last.hpp"
#include "platform/saturating.hpp"

namespace torvo {

std::vector<std::size_t> lgb_sample_indices(RandomStream& stream, std::size_t n, double fraction) {
  std::vector<std::size_t> out(n);
  std::iota(out.begin(), out.end(), std::size_t{0});
  // Written as a negation so a NaN fraction also keeps every index.
  if (!(fraction < 1.0)) return out;
  // E.g. fraction 0.3, n 10 gives k 3; n 0 gives k 1, which the resize below clamps to 0.
  const std::uint64_t k = std::max<std::uint64_t>(saturating_ceil_u64(fraction * static_cast<double>(n)), 1);
  if (n >= 2) stream.permute(out);
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(k, n)));
  std::sort(out.begin(), out.end());
  return out;
}

GossSample goss_sample(std::span<const double> grad, std::vector<std::size_t> rows, std::size_t n_rows,
                       RandomStream& stream, double top_rate, double other_rate) {
  GossSample out;
  out.weights.assign(n_rows, 0.0);
  // Keeps every row at weight 1 and does not draw.
  if (top_rate >= 1.0 && other_rate <= 0.0) {
    for (const std::size_t r : rows) out.weights[r] = 1.0;
    out.rows = std::move(rows);
    return out;
  }
  const std::size_t m = rows.size();
  // Largest |g| first; a NaN gradient sorts after every number, ties keep the given order.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](std::size_t a, std::size_t b) { return nan_last_greater(std::abs(grad[a]), std::abs(grad[b])); });
  // E.g. m 10, top_rate 0.2: top 2, the rest 8.
  const std::size_t top =
      static_cast<std::size_t>(std::min<std::uint64_t>(saturating_ceil_u64(top_rate * static_cast<double>(m)), m));
  std::span<std::size_t> rest(rows.data() + top, m - top);
  if (rest.size() >= 2) stream.permute(rest);
  const std::size_t other = static_cast<std::size_t>(
      std::min<std::uint64_t>(saturating_ceil_u64(other_rate * static_cast<double>(m)), rest.size()));
  // The drawn rows stand for all the rest: m 10, top 2, other 2 gives factor 4.
  const double factor = other > 0 ? static_cast<double>(m - top) / static_cast<double>(other) : 1.0;
  rows.resize(top + other);
  for (std::size_t i = 0; i < top; ++i) out.weights[rows[i]] = 1.0;
  for (std::size_t i = top; i < rows.size(); ++i) out.weights[rows[i]] = factor;
  out.rows = std::move(rows);
  return out;
}

}  // namespace torvo
