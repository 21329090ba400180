// The registry's default configuration of the learners a composite reconfigures (the tuner sets a
// few searched settings, rfe none), typed so that the caller can change fields. Each returns the
// very learner learner_from_id builds for its identifier: the fixed settings live in one place.
#pragma once

#include <memory>

namespace torvo {

class CatBoost;
class DecisionTree;
class ExtraTrees;
class KNearestNeighbors;
class LightGBM;
class RandomForest;
class Ridge;
class XGBoost;

std::unique_ptr<DecisionTree> default_decision_tree();
std::unique_ptr<RandomForest> default_random_forest();
std::unique_ptr<ExtraTrees> default_extra_trees();
std::unique_ptr<XGBoost> default_xgboost();
std::unique_ptr<LightGBM> default_lightgbm();
std::unique_ptr<CatBoost> default_catboost();
std::unique_ptr<Ridge> default_ridge();
std::unique_ptr<KNearestNeighbors> default_knn();

}  // namespace torvo
