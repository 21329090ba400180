// The kriging predictor of the trained kriging hybrid.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "spatial/every_index.hpp"
#include "spatial/kriging_hybrid.hpp"

namespace torvo {

namespace {

// Equals the smallest positive normal double; it floors the solver's row scales and the flatness
// threshold.
constexpr double kSmallestNormal = 2.2250738585072014e-308;
// Training locations closer than this to a group's representative are treated as one location.
constexpr double kSameLocation = 1e-8;
// Query rows per parallel task.
constexpr std::size_t kRowsPerBlock = 256;

// Whether the residuals are too flat for kriging: the sill is below max(1e-9 × variance, the
// smallest normal double). The verdict is the same for every query.
bool residuals_flat(std::span<const double> r, double sill) {
  // Dividing by at least 1 lets an empty residual list give mean and variance 0. The threshold is
  // then the smallest normal double.
  const double c = static_cast<double>(std::max<std::size_t>(r.size(), 1));
  double sum = 0.0;
  for (const double v : r) sum += v;
  const double mean = sum / c;
  double squares = 0.0;
  for (const double v : r) squares += (v - mean) * (v - mean);
  return std::max(1e-9 * (squares / c), kSmallestNormal) > sill;
}

// The value every residual shares, if they all do.
std::optional<double> common_value(std::span<const double> r) {
  if (r.empty()) return std::nullopt;
  // The negated equality makes any NaN, including the first value, end the check with no common
  // value.
  for (const double v : r)
    if (!(v == r.front())) return std::nullopt;
  return r.front();
}

}  // namespace

// A location is compared only with each group's representative, so grouping is not transitive.
// Example: points at 0, 0.6e-8 and 1.2e-8 along one axis give two groups. The second joins the
// first, but the third is 1.2e-8 from the representative.
std::vector<std::vector<std::size_t>> group_neighbours(std::span<const GeoCoord> coords,
                                                       std::span<const std::pair<double, std::size_t>> nearest) {
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t pos = 0; pos < nearest.size(); ++pos) {
    const GeoCoord& here = coords[nearest[pos].second];
    auto joined = std::find_if(groups.begin(), groups.end(), [&](const std::vector<std::size_t>& g) {
      return geo_distance(coords[nearest[g.front()].second], here) < kSameLocation;
    });
    if (joined != groups.end()) {
      joined->push_back(pos);
    } else {
      groups.push_back({pos});
    }
  }
  return groups;
}

// Gaussian elimination with scaled partial pivoting. Each row's scale is its largest absolute
// entry before elimination, and the pivot is the row with the largest |entry| / scale in the
// column. An all-zero row gets ratio 0 and so triggers the singular error.
Result<std::vector<double>> solve_kriging_system(std::vector<double>& a, std::vector<double>& b, std::size_t m) {
  auto at = [&](std::size_t i, std::size_t j) -> double& { return a[i * m + j]; };
  std::vector<double> scale(m);
  for (std::size_t i = 0; i < m; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < m; ++j)
      if (std::abs(at(i, j)) > s) s = std::abs(at(i, j));  // NaN ignored
    scale[i] = std::max(s, kSmallestNormal);
  }
  for (std::size_t c = 0; c < m; ++c) {
    std::size_t p = c;
    double best = std::abs(at(c, c)) / scale[c];
    for (std::size_t r = c + 1; r < m; ++r) {
      const double ratio = std::abs(at(r, c)) / scale[r];
      if (ratio > best) {
        best = ratio;
        p = r;
      }
    }
    if (best < 1e-12) return TorvoError::numerical("singular kriging system (duplicate or degenerate coordinates?)");
    if (p != c) {
      for (std::size_t t = 0; t < m; ++t) std::swap(at(c, t), at(p, t));
      std::swap(b[c], b[p]);
      // The scale moves with its row so later pivot ratios stay relative to the right row.
      std::swap(scale[c], scale[p]);
    }
    for (std::size_t i = c + 1; i < m; ++i) {
      const double f = at(i, c) / at(c, c);
      // A row already zero in this column needs no update.
      if (f == 0.0) continue;
      // Columns before c are already zero below the diagonal, so the update starts at c.
      for (std::size_t t = c; t < m; ++t) at(i, t) = at(i, t) - at(c, t) * f;
      b[i] = b[i] - f * b[c];
    }
  }
  std::vector<double> w(m, 0.0);
  // Back substitution from the last row up; `i-- > 0` walks an unsigned index down to 0.
  for (std::size_t i = m; i-- > 0;) {
    double v = b[i];
    for (std::size_t t = i + 1; t < m; ++t) v -= at(i, t) * w[t];
    w[i] = v / at(i, i);
  }
  return w;
}

Result<std::vector<double>> TrainedKrigingHybrid::kriged_block(std::span<const GeoCoord> query, std::size_t k) const {
  const std::size_t n = coords.size();
  // Ordering by (distance, index) equals a stable sort by distance.
  std::vector<std::pair<double, std::size_t>> order(n);
  std::vector<double> a, b, out;
  out.reserve(query.size());
  for (const GeoCoord& q : query) {
    for (std::size_t i = 0; i < n; ++i) order[i] = {geo_distance(q, coords[i]), i};
    // Needs k >= 1. Only the k nearest are partially selected and then sorted. Pairs compare by
    // distance, then by index, so ties resolve to the lower index.
    if (k < n) std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k - 1), order.end());
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k));
    const std::span<const std::pair<double, std::size_t>> nearest(order.data(), k);
    // Merging co-located neighbours keeps identical rows out of the kriging matrix, which would
    // make it singular. Each group then contributes its mean residual.
    const auto groups = group_neighbours(coords, nearest);

    auto group_mean = [&](const std::vector<std::size_t>& g) {
      double sum = 0.0;
      for (const std::size_t pos : g) sum += residuals[nearest[pos].second];
      return sum / static_cast<double>(g.size());
    };
    double correction = 0.0;
    const std::size_t count = groups.size();
    // All k neighbours share one location, so their mean is the correction without solving.
    if (count == 1) {
      correction = group_mean(groups[0]);
    } else {
      // One extra row and column hold the unbiasedness constraint; 3 groups give a 4 × 4 system.
      const std::size_t m = count + 1;
      a.assign(m * m, 0.0);
      b.assign(m, 0.0);
      for (std::size_t r = 0; r < count; ++r) {
        const GeoCoord& rep = coords[nearest[groups[r].front()].second];
        for (std::size_t c = 0; c < count; ++c)
          a[r * m + c] = variogram_value(geo_distance(rep, coords[nearest[groups[c].front()].second]), variogram);
        a[r * m + count] = 1.0;
        a[count * m + r] = 1.0;
        // The right side is the semivariance from the query to each representative, using the
        // distance already in `nearest`.
        b[r] = variogram_value(nearest[groups[r].front()].first, variogram);
      }
      // The weights must sum to 1. The solver's last entry is the constraint's multiplier and is
      // left out of the sum below.
      b[count] = 1.0;
      TORVO_TRY_ASSIGN(std::vector<double> w, solve_kriging_system(a, b, m));
      for (std::size_t g = 0; g < count; ++g) correction += w[g] * group_mean(groups[g]);
    }
    out.push_back(correction);
  }
  return out;
}

Result<Prediction> TrainedKrigingHybrid::predict_spatial(const Matrix& x, std::span<const GeoCoord> query) const {
  if (auto e = check_finite_coords(query)) return std::move(*e);
  if (auto e = check_query_spread(coords, query)) return std::move(*e);
  TORVO_TRY_ASSIGN(Prediction predicted, base_model->predict(x));
  auto* base = std::get_if<RegressionPrediction>(&predicted);
  if (base == nullptr) return TorvoError::incompatible_prediction("expected regression prediction");
  std::vector<double> values = std::move(base->predicted);

  const std::size_t n = coords.size();
  // k is capped at the number of training locations; it is 0 when there are none or n_neighbors is
  // 0.
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, n_neighbors));
  // In these cases the base prediction is returned unchanged.
  if (k == 0 || residual_scale == 0.0 || residuals_flat(residuals, variogram.sill))
    return Prediction(RegressionPrediction{std::move(values), std::nullopt});
  // Kriging reproduces a constant field whatever the weights, and the variogram fitted to one has no
  // structure, so its system may be singular: the level is the correction.
  if (const std::optional<double> level = common_value(residuals)) {
    const double correction = *level * residual_scale;
    for (double& v : values) v = v + correction;
    return Prediction(RegressionPrediction{std::move(values), std::nullopt});
  }

  // Blocks of query rows run on the pool, each with its own buffers and rows in order; blocks are
  // read in order, so the values and the reported error (the lowest failing row) are the serial ones.
  const std::size_t rows = std::min(values.size(), query.size());
  // Rounds up: 600 rows give 3 blocks of 256, 256 and 88.
  const std::size_t blocks = (rows + kRowsPerBlock - 1) / kRowsPerBlock;
  TORVO_TRY_ASSIGN(std::vector<std::vector<double>> corrections,
                   map_every_index<std::vector<double>>(blocks, [&](std::size_t block) {
                     const std::size_t first = block * kRowsPerBlock;
                     return kriged_block(query.subspan(first, std::min(kRowsPerBlock, rows - first)), k);
                   }));
  for (std::size_t block = 0; block < blocks; ++block)
    for (std::size_t r = 0; r < corrections[block].size(); ++r) {
      const std::size_t j = block * kRowsPerBlock + r;
      // j maps a block's row back to its row in the whole query.
      values[j] = values[j] + corrections[block][r] * residual_scale;  // back to the target's unit
    }
  return Prediction(RegressionPrediction{std::move(values), std::nullopt});
}

}  // namespace torvo
