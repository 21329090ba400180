// Prediction of the trained quantile forest: per row, the targets of the leaves it reaches pooled
// in tree order, and the nearest-rank quantile of that pool.
#include <algorithm>
#include <cmath>

#include "learner/quantile_forest/quantile_forest.hpp"
#include "platform/nan_last.hpp"
#include "platform/number_text.hpp"
#include "platform/parallel.hpp"
#include "platform/saturating.hpp"

namespace torvo {

namespace {

std::size_t rank_index(std::size_t n, double q) {
  const std::uint64_t t = std::min<std::uint64_t>(saturating_u64(std::ceil(static_cast<double>(n) * q)), n);
  return t == 0 ? 0 : static_cast<std::size_t>(t - 1);
}

// The element a stable ascending sort of `pool` (no NaN in it) puts at `at`. Selection by value
// finds it up to the sign of a zero; among zeros the stable sort keeps pool order, so the answer
// is the (at - #negatives)-th zero of the original pool. `work` is reordered.
double select_stable(std::span<const double> pool, std::vector<double>& work, std::size_t at) {
  work.assign(pool.begin(), pool.end());
  std::nth_element(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(at), work.end());
  const double v = work[at];
  if (v != 0.0) return v;
  std::size_t below = 0;
  for (double p : pool) below += p < 0.0 ? 1 : 0;
  std::size_t zero = at - below;
  for (double p : pool) {
    if (p != 0.0) continue;
    if (zero == 0) return p;
    --zero;
  }
  return v;
}

}  // namespace

double nearest_rank(std::vector<std::pair<double, std::uint32_t>>& pool, double q) {
  const std::size_t at = rank_index(pool.size(), q);
  // Value (NaN last), then pool position: a total order, so the selected element is the one a
  // stable sort puts at `at` (signed zeros included).
  auto before = [](const std::pair<double, std::uint32_t>& a, const std::pair<double, std::uint32_t>& b) {
    if (nan_last_less(a.first, b.first)) return true;
    if (nan_last_less(b.first, a.first)) return false;
    return a.second < b.second;
  };
  std::nth_element(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(at), pool.end(), before);
  return pool[at].first;
}

Result<std::vector<std::vector<double>>> TrainedQuantileForest::predict_quantiles(const Matrix& x,
                                                                                  std::span<const double> qs) const {
  if (x.cols() != n_features) return TorvoError::dimension_mismatch(n_features, x.cols());
  const std::size_t n = x.rows();
  std::vector<std::vector<double>> out(qs.size(), std::vector<double>(n));
  constexpr std::size_t kBlock = 64;
  parallel_run((n + kBlock - 1) / kBlock, [&](std::size_t b) {
    std::vector<double> pool, work;
    std::vector<std::pair<double, std::uint32_t>> tagged;
    const std::size_t begin = b * kBlock, end = std::min(n, (b + 1) * kBlock);
    // The block's leaves tree by tree (each tree's nodes stay in cache while its rows walk it):
    // leaves[(i - begin) * trees.size() + t].
    const std::size_t n_trees = trees.size();
    std::vector<const QRFTree::Node*> leaves((end - begin) * n_trees);
    for (std::size_t t = 0; t < n_trees; ++t)
      for (std::size_t i = begin; i < end; ++i) leaves[(i - begin) * n_trees + t] = &trees[t].leaf_for(x.row(i).data());
    for (std::size_t i = begin; i < end; ++i) {
      pool.clear();
      for (std::size_t t = 0; t < n_trees; ++t) {
        const auto values = trees[t].leaf_values(*leaves[(i - begin) * n_trees + t]);
        pool.insert(pool.end(), values.begin(), values.end());
      }
      bool has_nan = false;
      for (double v : pool) has_nan |= std::isnan(v);
      for (std::size_t j = 0; j < qs.size(); ++j) {
        if (pool.empty()) {
          out[j][i] = 0.0;
        } else if (!has_nan) {
          out[j][i] = select_stable(pool, work, rank_index(pool.size(), qs[j]));
        } else {  // NaN targets (possible through the registry) sort last
          tagged.clear();
          for (std::size_t k = 0; k < pool.size(); ++k) tagged.emplace_back(pool[k], static_cast<std::uint32_t>(k));
          out[j][i] = nearest_rank(tagged, qs[j]);
        }
      }
    }
  });
  return out;
}

Result<std::vector<double>> TrainedQuantileForest::predict_quantile(const Matrix& x, double q) const {
  if (!(q >= 0.0 && q <= 1.0)) {
    return TorvoError::invalid_parameter("quantile must be in [0, 1], got " + number_text(q));
  }
  const double qs[] = {q};
  TORVO_TRY_ASSIGN(auto values, predict_quantiles(x, qs));
  return std::move(values.front());
}

Result<Prediction> TrainedQuantileForest::predict(const Matrix& x) const {
  TORVO_TRY_ASSIGN(std::vector<double> values, predict_quantile(x, 0.5));
  return Prediction(RegressionPrediction{std::move(values), std::nullopt});
}

std::optional<FeatureImportanceList> TrainedQuantileForest::feature_importance() const {
  if (feature_names.empty()) return std::nullopt;  // a record read without names has none to pair
  return normalized_importance(feature_names, feature_importances);
}

std::unique_ptr<SerializableModel> TrainedQuantileForest::to_serializable() const {
  return std::make_unique<TrainedQuantileForest>(*this);
}

}  // namespace torvo
