// k-nearest neighbours (identifier "knn"): training stores the rows; a prediction answers each query
// from the k stored rows nearest by Euclidean distance (a class vote or a target mean). Record kinds
// "KnnClassifier" and "KnnRegressor".
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

class NeighbourSearch;

class KNearestNeighbors : public Learner {
 public:
  std::uint64_t k = 5;

  std::string_view id() const override { return "knn"; }
  // Refused: sample weights, then a NaN feature, then k = 0 (nothing to predict with).
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override { return *capabilities_for("knn"); }
};

class TrainedKnnClassifier : public SerializableModel {
 public:
  Matrix features;
  std::vector<std::uint64_t> target;
  std::uint64_t n_classes = 0;
  std::uint64_t k = 0;
  // The stored rows laid out for the search, built once at fit and at load; never saved.
  std::shared_ptr<const NeighbourSearch> search;

  Result<Prediction> predict(const Matrix& x) const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;
  std::string_view model_type() const override { return "KnnClassifier"; }
  void write_fields(JsonWriter& w) const override;
  // At least one stored row, one label per row, every label below n_classes (at most 65,536), k ≥ 1.
  Status check() const override;
  std::string_view size_settings() const override { return "training sets"; }
};

class TrainedKnnRegressor : public SerializableModel {
 public:
  Matrix features;
  std::vector<double> target;
  std::uint64_t k = 0;
  // As in TrainedKnnClassifier.
  std::shared_ptr<const NeighbourSearch> search;

  Result<Prediction> predict(const Matrix& x) const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;
  std::string_view model_type() const override { return "KnnRegressor"; }
  void write_fields(JsonWriter& w) const override;
  // At least one stored row, one target per row, k ≥ 1.
  Status check() const override;
  std::string_view size_settings() const override { return "training sets"; }
};

Result<std::unique_ptr<SerializableModel>> read_knn_classifier_record(JsonReader& r);
Result<std::unique_ptr<SerializableModel>> read_knn_regressor_record(JsonReader& r);

// The indices of the min(m, n) stored rows nearest to `query`, nearest first. Distances are
// √(Σ_j (x_ij − q_j)²) summed from −0.0 in column order; equal distances keep ascending index
// order, and NaN distances come after every number (in index order).
std::vector<std::size_t> k_nearest(const Matrix& features, std::span<const double> query, std::size_t m);

}  // namespace torvo
