#include "serialize/record_kinds.hpp"

#include <array>
#include <map>
#include <mutex>
#include <string>

#include "learner/linear/linear_regression.hpp"
#include "learner/linear/regularized.hpp"
#include "learner/hist/xgb_model.hpp"
#include "learner/tree/decision_tree.hpp"
#include "learner/tree/extra_trees.hpp"
#include "learner/tree/gradient_boosting.hpp"
#include "learner/tree/random_forest.hpp"

namespace torvo {

namespace {

struct RecordKind {
  std::string_view name;
  RecordReader reader;
};

// One line per kind, in the file format's fixed order (the unknown-kind message lists them so).
// A learner adds its record by naming its reader on its line (and including its header above).
constexpr RecordKind kRecordKinds[] = {
    {"DecisionTree", read_decision_tree_record},
    {"RandomForest", read_random_forest_record},
    {"GradientBoosting", read_gradient_boosting_record},
    {"KnnClassifier", nullptr},
    {"KnnRegressor", nullptr},
    {"LinearRegression", read_linear_regression_record},
    {"LogisticRegression", nullptr},
    {"XGBoost", read_xgboost_record},
    {"LightGBM", nullptr},
    {"CatBoost", nullptr},
    {"ExtraTrees", read_extra_trees_record},
    {"AdaBoost", nullptr},
    {"LinearSVM", nullptr},
    {"GaussianNB", nullptr},
    {"RegularizedRegression", read_regularized_regression_record},
    {"MondrianTree", nullptr},
    {"MondrianForest", nullptr},
    {"ExtremeLearningMachine", nullptr},
    {"AdaptiveRandomForest", nullptr},
    {"HoeffdingTree", nullptr},
    {"ObliqueTree", nullptr},
    {"ObliqueForest", nullptr},
    {"EBM", nullptr},
    {"QuantileGB", nullptr},
    {"QuantileForest", nullptr},
};
static_assert(std::size(kRecordKinds) == 25);

constexpr auto kNames = [] {
  std::array<std::string_view, std::size(kRecordKinds)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kRecordKinds[i].name;
  return names;
}();

struct RuntimeKinds {
  std::mutex mutex;
  std::map<std::string, RecordReader, std::less<>> readers;
};

RuntimeKinds& runtime_kinds() {
  static RuntimeKinds kinds;
  return kinds;
}

}  // namespace

std::span<const std::string_view> record_kind_names() { return kNames; }

std::optional<RecordReader> find_record_reader(std::string_view kind) {
  {
    RuntimeKinds& runtime = runtime_kinds();
    std::lock_guard lock(runtime.mutex);
    auto it = runtime.readers.find(kind);
    if (it != runtime.readers.end()) return it->second;
  }
  for (const RecordKind& k : kRecordKinds) {
    if (k.name == kind) return k.reader;
  }
  return std::nullopt;
}

void register_record_kind(std::string_view kind, RecordReader reader) {
  RuntimeKinds& runtime = runtime_kinds();
  std::lock_guard lock(runtime.mutex);
  runtime.readers.insert_or_assign(std::string(kind), reader);
}

}  // namespace torvo
