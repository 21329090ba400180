/*
 * Maps learner-type names to builders that turn a Configuration into a learner.
 * make_learner_factory looks a name up in kLearnerTypes and wraps its builder as a shared
 * ConfiguredLearnerFn. tunable_parameters returns the names that builder reads. Each builder
 * starts from the registry's default learner and overwrites its tuned settings through get_number
 * and get_count, returning the first error met. Aliases such as "rf" and "random_forest" share a
 * builder and a name list.
 */
#include "tuning/learner_factories.hpp"

#include <array>
#include <memory>
#include <utility>

#include "learner/catboost/catboost.hpp"
#include "learner/hist/lightgbm.hpp"
#include "learner/hist/xgboost.hpp"
#include "learner/knn/knn.hpp"
#include "learner/linear/regularized.hpp"
#include "learner/tree/decision_tree.hpp"
#include "learner/tree/extra_trees.hpp"
#include "learner/tree/random_forest.hpp"
#include "platform/saturating.hpp"
#include "registry/default_learners.hpp"

namespace torvo {

namespace {

constexpr std::array<std::string_view, 2> kForestNames = {"n_estimators", "max_depth"};
constexpr std::array<std::string_view, 1> kTreeNames = {"max_depth"};
constexpr std::array<std::string_view, 1> kKnnNames = {"k"};
constexpr std::array<std::string_view, 1> kRidgeNames = {"alpha"};
// huber_delta is read only inside get_objective, and only when the configuration names an
// objective.
constexpr std::array<std::string_view, 10> kXgboostNames = {
    "n_estimators", "max_depth", "learning_rate", "lambda", "alpha", "gamma", "subsample", "colsample_bytree",
    "objective", "huber_delta"};
constexpr std::array<std::string_view, 4> kCatboostNames = {"n_estimators", "depth", "learning_rate", "lambda"};
constexpr std::array<std::string_view, 4> kLightgbmNames = {"n_estimators", "num_leaves", "learning_rate",
                                                            "max_depth"};

std::string invalid_value(std::string_view name, const std::string& reason) {
  return "invalid value for parameter '" + std::string(name) + "': " + reason;
}

// An integer-valued setting: the number truncated toward zero, saturating at 0 and 2^64 - 1.
Result<std::uint64_t> get_count(const Configuration& config, std::string_view name, double fallback) {
  // A string value fails here; a number is then truncated. Example: 3.9 gives 3 and -2 gives 0.
  TORVO_TRY_ASSIGN(double value, get_number(config, name, fallback));
  return saturating_u64(value);
}

// The XGBoost objective of a configuration; squared error when it does not name one.
Result<XGBObjective> get_objective(const Configuration& config) {
  const auto it = config.find("objective");
  // Without an objective, huber_delta is not read at all.
  if (it == config.end()) return XGBObjective::squared_error();
  auto name = it->second.as_str();
  // as_str fails when the value is a number, and that error's text is reported under the name
  // objective.
  if (!name.ok()) return TorvoError::other(invalid_value("objective", name.error().display()));
  // The delta, 1.0 when absent, is passed to resolve_objective whatever objective is named.
  TORVO_TRY_ASSIGN(double delta, get_number(config, "huber_delta", 1.0));
  auto objective = resolve_objective(*name, delta);
  // An objective name that resolve_objective does not recognise becomes an error result, not a
  // default objective.
  if (!objective) return TorvoError::other(invalid_value("objective", unknown_objective_message(*name)));
  return *objective;
}

// Each builder starts from the registry's default learner and sets the names it tunes; a name the
// configuration leaves out takes the tuner's own fallback, which may differ from the registry's.
Result<LearnerPtr> build_xgboost(const Configuration& c) {
  auto l = default_xgboost();
  // Settings are assigned in this order; the first failure returns its error and the partly set
  // learner is discarded.
  TORVO_TRY_ASSIGN(l->n_estimators, get_count(c, "n_estimators", 100));
  TORVO_TRY_ASSIGN(l->max_depth, get_count(c, "max_depth", 6));
  TORVO_TRY_ASSIGN(l->learning_rate, get_number(c, "learning_rate", 0.3));
  TORVO_TRY_ASSIGN(l->lambda_, get_number(c, "lambda", 1.0));
  TORVO_TRY_ASSIGN(l->alpha, get_number(c, "alpha", 0.0));
  TORVO_TRY_ASSIGN(l->gamma, get_number(c, "gamma", 0.0));
  TORVO_TRY_ASSIGN(l->subsample, get_number(c, "subsample", 1.0));
  TORVO_TRY_ASSIGN(l->colsample_bytree, get_number(c, "colsample_bytree", 1.0));
  TORVO_TRY_ASSIGN(l->objective, get_objective(c));
  return LearnerPtr(std::move(l));
}

Result<LearnerPtr> build_lightgbm(const Configuration& c) {
  auto l = default_lightgbm();
  TORVO_TRY_ASSIGN(l->n_estimators, get_count(c, "n_estimators", 100));
  TORVO_TRY_ASSIGN(l->num_leaves, get_count(c, "num_leaves", 31));
  TORVO_TRY_ASSIGN(l->learning_rate, get_number(c, "learning_rate", 0.1));
  TORVO_TRY_ASSIGN(l->max_depth, get_count(c, "max_depth", 6));  // always set, never unlimited
  return LearnerPtr(std::move(l));
}

Result<LearnerPtr> build_catboost(const Configuration& c) {
  auto l = default_catboost();
  TORVO_TRY_ASSIGN(l->n_estimators, get_count(c, "n_estimators", 100));
  TORVO_TRY_ASSIGN(l->depth, get_count(c, "depth", 6));
  TORVO_TRY_ASSIGN(l->learning_rate, get_number(c, "learning_rate", 0.3));
  TORVO_TRY_ASSIGN(l->lambda_, get_number(c, "lambda", 1.0));
  return LearnerPtr(std::move(l));
}

// The template parameter is the registry function for the default learner, so random forest and
// extra trees share this body.
template <auto default_forest>
Result<LearnerPtr> build_forest(const Configuration& c) {
  auto l = default_forest();
  TORVO_TRY_ASSIGN(l->n_estimators, get_count(c, "n_estimators", 100));
  TORVO_TRY_ASSIGN(l->max_depth, get_count(c, "max_depth", 10));
  return LearnerPtr(std::move(l));
}

Result<LearnerPtr> build_decision_tree(const Configuration& c) {
  auto l = default_decision_tree();
  TORVO_TRY_ASSIGN(l->max_depth, get_count(c, "max_depth", 10));
  return LearnerPtr(std::move(l));
}

Result<LearnerPtr> build_ridge(const Configuration& c) {
  auto l = default_ridge();
  TORVO_TRY_ASSIGN(l->alpha, get_number(c, "alpha", 1.0));
  return LearnerPtr(std::move(l));
}

Result<LearnerPtr> build_knn(const Configuration& c) {
  auto l = default_knn();
  TORVO_TRY_ASSIGN(l->k, get_count(c, "k", 5));
  return LearnerPtr(std::move(l));
}

struct LearnerType {
  std::string_view name;
  Result<LearnerPtr> (*build)(const Configuration&);
  // The span views one of the static name arrays above, so a span returned from tunable_parameters
  // stays valid.
  std::span<const std::string_view> tunable;
};

// The lookup is linear and takes the first entry whose name matches exactly.
const std::array<LearnerType, 11> kLearnerTypes = {{
    {"xgboost", &build_xgboost, kXgboostNames},
    {"lightgbm", &build_lightgbm, kLightgbmNames},
    {"catboost", &build_catboost, kCatboostNames},
    {"rf", &build_forest<default_random_forest>, kForestNames},
    {"random_forest", &build_forest<default_random_forest>, kForestNames},
    {"et", &build_forest<default_extra_trees>, kForestNames},
    {"extra_trees", &build_forest<default_extra_trees>, kForestNames},
    {"dt", &build_decision_tree, kTreeNames},
    {"decision_tree", &build_decision_tree, kTreeNames},
    {"ridge", &build_ridge, kRidgeNames},
    {"knn", &build_knn, kKnnNames},
}};

const LearnerType* find_type(std::string_view name) {
  for (const auto& t : kLearnerTypes)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace

// A missing name yields the fallback. A number is returned as is. A string is an error naming both
// the parameter and the string.
Result<double> get_number(const Configuration& config, std::string_view name, double fallback) {
  const auto it = config.find(std::string(name));
  if (it == config.end()) return fallback;
  const ParamValue& v = it->second;
  if (const auto number = v.as_number()) return *number;
  const auto reason = TorvoError::invalid_parameter("expected a numeric parameter value, got string \"" +
                                                    v.str_value() + "\"");
  // Only the display text of the invalid_parameter reason is kept; the returned error is of the
  // other kind.
  return TorvoError::other(invalid_value(name, reason.display()));
}

std::optional<ConfiguredLearnerFactory> make_learner_factory(std::string_view learner_type) {
  const LearnerType* t = find_type(learner_type);
  if (t == nullptr) return std::nullopt;
  // The builder's function pointer becomes a shared, immutable ConfiguredLearnerFn, so copies of
  // the factory share one callable.
  return std::make_shared<const ConfiguredLearnerFn>(t->build);
}

std::span<const std::string_view> tunable_parameters(std::string_view learner_type) {
  const LearnerType* t = find_type(learner_type);
  // An unknown learner type yields an empty span rather than an error.
  if (t == nullptr) return {};
  return t->tunable;
}

}  // namespace torvo
