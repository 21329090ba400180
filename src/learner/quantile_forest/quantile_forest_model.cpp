// Prediction of the trained quantile forest: per row, the targets of the leaves it reaches pooled
// in tree order, and the nearest-rank quantile of that pool.
#include <algorithm>
#include <cmath>

#include "learner/quantile_forest/quantile_forest.hpp"
#include "learner/quantile_forest/sorted_runs_select.hpp"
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

}  // namespace

std::vector<double> QRFTree::leaves_sorted() const {
  std::vector<double> out = values;
  for (const Node& n : nodes) {
    if (!n.is_leaf || n.values_begin > out.size() || n.values_count > out.size() - n.values_begin) continue;
    const auto first = out.begin() + static_cast<std::ptrdiff_t>(n.values_begin);
    std::stable_sort(first, first + static_cast<std::ptrdiff_t>(n.values_count), nan_last_less);
  }
  return out;
}

Result<std::vector<std::vector<double>>> TrainedQuantileForest::predict_quantiles(const Matrix& x,
                                                                                  std::span<const double> qs) const {
  if (x.cols() != n_features) return TorvoError::dimension_mismatch(n_features, x.cols());
  const std::size_t n = x.rows();
  const std::size_t n_trees = trees.size();
  // Each tree's leaves in sorted order; a forest assembled by hand without them sorts a copy here.
  std::vector<std::vector<double>> sorted_here(n_trees);
  std::vector<const double*> sorted(n_trees);
  for (std::size_t t = 0; t < n_trees; ++t) {
    if (trees[t].sorted_values.size() != trees[t].values.size()) sorted_here[t] = trees[t].leaves_sorted();
    sorted[t] = sorted_here[t].empty() ? trees[t].sorted_values.data() : sorted_here[t].data();
  }
  std::vector<std::vector<double>> out(qs.size(), std::vector<double>(n));
  constexpr std::size_t kBlock = 64;
  parallel_run((n + kBlock - 1) / kBlock, [&](std::size_t b) {
    SortedRunsSelect pool;
    const std::size_t begin = b * kBlock, end = std::min(n, (b + 1) * kBlock);
    // The block's leaves tree by tree (each tree's nodes stay in cache while its rows walk it):
    // leaves[(i - begin) * trees.size() + t].
    std::vector<const QRFTree::Node*> leaves((end - begin) * n_trees);
    for (std::size_t t = 0; t < n_trees; ++t)
      for (std::size_t i = begin; i < end; ++i) leaves[(i - begin) * n_trees + t] = &trees[t].leaf_for(x.row(i).data());
    for (std::size_t i = begin; i < end; ++i) {
      // The row's pool: every reached leaf's sorted targets, in tree order.
      pool.clear();
      std::size_t size = 0;
      for (std::size_t t = 0; t < n_trees; ++t) {
        const QRFTree::Node& leaf = *leaves[(i - begin) * n_trees + t];
        pool.add_run(sorted[t] + leaf.values_begin, static_cast<std::size_t>(leaf.values_count));
        size += static_cast<std::size_t>(leaf.values_count);
      }
      for (std::size_t j = 0; j < qs.size(); ++j) out[j][i] = size == 0 ? 0.0 : pool.select(rank_index(size, qs[j]));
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
