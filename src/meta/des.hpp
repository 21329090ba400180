// Dynamic ensemble selection (KNORA-Eliminate with a fixed neighbourhood): base classifiers trained
// on one part of the rows, judged on a held-out selection set (the DSEL); each new row is voted on by
// the models that were right on all of its nearest DSEL rows, or by every model when none was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "learner/learner.hpp"
#include "registry/registry.hpp"

namespace torvo {

class NeighbourSearch;

class DynamicEnsemble final : public Learner {
 public:
  std::vector<LearnerFactory> bases;  // in the caller's order
  std::size_t k_neighbors = 7;
  double dsel_fraction = 0.3;  // any value: the DSEL size is clamped to 1 .. n - 1
  std::uint64_t seed = 42;     // the row shuffle

  std::string_view id() const override { return "dynamic_ensemble"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  LearnerCapabilities properties() const override;
};

// The DSEL size of n rows: n * fraction rounded half away from zero, saturated to an index, 0 made
// 1, and at most n - 1 (n >= 2).
std::size_t dsel_size(std::size_t n, double fraction);

class TrainedDES final : public TrainedModel {
 public:
  std::vector<TrainedModelPtr> models;                  // base-factory order
  std::vector<std::uint64_t> dsel_labels;               // true label per DSEL row
  std::vector<std::vector<std::uint64_t>> dsel_predictions;  // per model, its label per DSEL row
  Matrix dsel;                                          // the DSEL rows
  std::shared_ptr<const NeighbourSearch> dsel_search;   // the DSEL rows laid out for the search
  std::size_t n_classes = 0;
  std::size_t k = 0;  // neighbours per row: min(k_neighbors, DSEL rows)

  // Each model competent for some row predicts all rows once; a row's votes look its labels up,
  // which is what one-row predictions give, since models predict rows independently.
  Result<Prediction> predict(const Matrix& x) const override;
  // The literal walk: one one-row prediction per competent model per row, rows in order.
  Result<Prediction> predict_row_by_row(const Matrix& x) const;

 private:
  // Per row and model (row-major), whether the model votes on the row.
  std::vector<char> voters(const Matrix& x) const;
};

}  // namespace torvo
