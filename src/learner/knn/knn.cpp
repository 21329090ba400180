/*
 * Trains k-nearest-neighbour models by storing the training matrix and targets together with a
 * neighbour search built over them; training itself fits nothing. Prediction looks up up to k
 * nearest training rows for each query row, then votes on class counts for classification or
 * averages the targets for regression. Regression training also bounds the largest possible
 * neighbour sum, so that no prediction can overflow.
 */
#include "learner/knn/knn.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <utility>

#include "learner/finite_fit.hpp"
#include "learner/nan_guard.hpp"
#include "learner/knn/neighbour_search.hpp"

namespace torvo {

namespace {

// Refuses sample weights, then NaN features, then k = 0, in that order. The search is built from
// the model's own copy of the features after that copy is stored.
template <class Model, class Task>
Result<TrainedModelPtr> store(const KNearestNeighbors& knn, const Task& task) {
  if (auto refused = reject_sample_weights("KNearestNeighbors", task)) return std::move(*refused);
  if (auto nan = find_nan(task.x())) return std::move(*nan);
  if (knn.k == 0) {
    return TorvoError::invalid_parameter(
        "knn k must be at least 1 (got 0): with no neighbours every prediction would be NaN");
  }
  auto model = std::make_unique<Model>();
  model->features = task.x();
  model->target = task.y();
  model->k = knn.k;
  model->search = std::make_shared<const NeighbourSearch>(model->features);
  return TrainedModelPtr(std::move(model));
}

}  // namespace

// Builds a new search over `features` for each call and returns the neighbour indices of the
// single query row.
std::vector<std::size_t> k_nearest(const Matrix& features, std::span<const double> query, std::size_t m) {
  std::vector<std::vector<std::size_t>> out;
  NeighbourSearch(features).nearest_block(query.data(), 1, m, out);
  return std::move(out.front());
}

Result<TrainedModelPtr> KNearestNeighbors::train_classif(const ClassificationTask& task) const {
  TORVO_TRY_ASSIGN(auto model, (store<TrainedKnnClassifier>(*this, task)));
  static_cast<TrainedKnnClassifier&>(*model).n_classes = task.n_classes();
  return model;
}

Result<TrainedModelPtr> KNearestNeighbors::train_regress(const RegressionTask& task) const {
  TORVO_TRY_ASSIGN(auto model, (store<TrainedKnnRegressor>(*this, task)));
  // A prediction sums up to k targets before dividing: near the float limit the sum overflows. Its
  // bound is the sum of the k largest magnitudes.
  std::vector<double> magnitudes(task.y().size());
  std::transform(task.y().begin(), task.y().end(), magnitudes.begin(), [](double v) { return std::fabs(v); });
  // Only the k largest magnitudes matter: targets {-5, 2, 9, 1} with k = 2 give 9 + 5 = 14. When k
  // is at least the row count, nth_element is given the end and leaves the list whole, so every
  // magnitude counts.
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(k, magnitudes.size()));
  std::nth_element(magnitudes.begin(), magnitudes.begin() + static_cast<std::ptrdiff_t>(m), magnitudes.end(),
                   std::greater<>());
  PredictionBound bound;
  for (std::size_t i = 0; i < m; ++i) bound.add(magnitudes[i]);
  // A bound that is not finite means some prediction's sum could overflow, so the model is
  // refused.
  if (!bound.finite()) return non_finite_predictions(id(), task);
  return model;
}

Result<Prediction> TrainedKnnClassifier::predict(const Matrix& x) const {
  if (x.cols() != features.cols()) return TorvoError::dimension_mismatch(features.cols(), x.cols());
  const std::size_t n = x.rows(), n_cls = static_cast<std::size_t>(n_classes);
  ClassificationPrediction out;
  out.predicted.resize(n);
  Matrix proba(n, n_cls);
  std::unique_ptr<NeighbourSearch> local;
  for_each_query(search_for(search, features, local), k, x, [&](std::size_t i, const std::vector<std::size_t>& neighbours) {
    double* row = proba.data() + i * n_cls;
    // A query may find fewer than k neighbours, so the counts are divided by the number found
    // rather than by k.
    for (std::size_t r : neighbours) row[target[r]] += 1.0;  // counts are exact in doubles
    std::size_t best = 0;
    for (std::size_t c = 1; c < n_cls; ++c)
      if (!(row[best] > row[c])) best = c;  // ties go to the higher class
    const auto found = static_cast<double>(neighbours.size());
    for (std::size_t c = 0; c < n_cls; ++c) row[c] /= found;
    out.predicted[i] = best;
  });
  out.probabilities = std::move(proba);
  return Prediction(std::move(out));
}

Result<Prediction> TrainedKnnRegressor::predict(const Matrix& x) const {
  if (x.cols() != features.cols()) return TorvoError::dimension_mismatch(features.cols(), x.cols());
  RegressionPrediction out;
  out.predicted.resize(x.rows());
  std::unique_ptr<NeighbourSearch> local;
  for_each_query(search_for(search, features, local), k, x, [&](std::size_t i, const std::vector<std::size_t>& neighbours) {
    // Starting at -0.0 keeps an all negative zero sum at -0.0, since -0.0 + x is x for every x.
    double sum = -0.0;
    for (std::size_t r : neighbours) sum += target[r];  // nearest first
    out.predicted[i] = sum / static_cast<double>(neighbours.size());
  });
  return Prediction(std::move(out));
}

std::unique_ptr<SerializableModel> TrainedKnnClassifier::to_serializable() const {
  return std::make_unique<TrainedKnnClassifier>(*this);
}

std::unique_ptr<SerializableModel> TrainedKnnRegressor::to_serializable() const {
  return std::make_unique<TrainedKnnRegressor>(*this);
}

}  // namespace torvo
