// What a trained CART forest holds, and the operations the random forest and extra trees share:
// averaging the trees' leaves, the importance report, the record copy and the checks of a record
// read from a model file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "learner/tree/forest_router.hpp"
#include "learner/tree/node.hpp"
#include "platform/matrix.hpp"

namespace torvo {

struct ForestFields {
  std::vector<Tree> trees;                   // tree index order
  std::vector<std::string> feature_names;    // one per training column
  std::vector<double> feature_importances;   // summed over trees, not normalised
  std::optional<std::uint64_t> n_classes;    // classification only
  bool is_classifier = false;

  bool operator==(const ForestFields&) const = default;
};

enum class RowSchedule {
  Parallel,    // rows spread over the shared pool
  Sequential,  // rows one after another on the calling thread
};

// The mean of the trees' leaves per row (class distributions and the most probable class, the
// highest index among ties; or values). The result does not depend on the schedule. `router` is
// the compact copy of `forest.trees`.
Result<Prediction> predict_forest(const ForestFields& forest, const ForestRouter& router, const Matrix& x,
                                  RowSchedule schedule, ClassOutput output = ClassOutput::LabelsAndProbabilities);
// The same, building the router for this one call.
Result<Prediction> predict_forest(const ForestFields& forest, const Matrix& x, RowSchedule schedule);

// (name, importance / total) pairs in column order; none when empty or summing to 0.
std::optional<FeatureImportanceList> forest_feature_importance(const ForestFields& forest);

// The capability set of both CART forests: everything but NaN and categorical input.
LearnerCapabilities forest_capabilities();

// Why a forest read from a model file cannot predict; nothing when it is sound.
std::optional<std::string> forest_problem(const ForestFields& forest);

}  // namespace torvo
