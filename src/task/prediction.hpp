// What a trained model answers for a task's rows: labels (with class probabilities when it has
// them) or values, and the truth beside them when it is known. Measures read these, so they sit on
// the task's floor rather than with the learners.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "platform/matrix.hpp"

namespace torvo {

struct ClassificationPrediction {
  std::vector<std::uint64_t> predicted;
  std::optional<std::vector<std::uint64_t>> truth;
  // One row per sample, one column per class (class 0 first).
  std::optional<Matrix> probabilities;
};

struct RegressionPrediction {
  std::vector<double> predicted;
  std::optional<std::vector<double>> truth;
};

using Prediction = std::variant<ClassificationPrediction, RegressionPrediction>;

inline bool is_classification(const Prediction& p) { return p.index() == 0; }

}  // namespace torvo
