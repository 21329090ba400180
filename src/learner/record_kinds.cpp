// The table of model-file record kinds: which reader reads each kind's record. It lives beside the
// learners so that the model-file layer (src/serialize/) names none of them.
#include "serialize/record_kinds.hpp"

#include "learner/adaboost/adaboost.hpp"
#include "learner/catboost/catboost_model.hpp"
#include "learner/ebm/ebm.hpp"
#include "learner/elm/elm.hpp"
#include "learner/hist/lgb_model.hpp"
#include "learner/hist/xgb_model.hpp"
#include "learner/knn/knn.hpp"
#include "learner/linear/linear_regression.hpp"
#include "learner/linear/logistic_regression.hpp"
#include "learner/linear/regularized.hpp"
#include "learner/linear/svm.hpp"
#include "learner/naive_bayes/gaussian_nb.hpp"
#include "learner/quantile/quantile_gb.hpp"
#include "learner/quantile_forest/quantile_forest.hpp"
#include "learner/mondrian/mondrian.hpp"
#include "learner/oblique/oblique.hpp"
#include "learner/streaming/adaptive_rf.hpp"
#include "learner/streaming/hoeffding_tree.hpp"
#include "learner/tree/decision_tree.hpp"
#include "learner/tree/extra_trees.hpp"
#include "learner/tree/gradient_boosting.hpp"
#include "learner/tree/random_forest.hpp"

namespace torvo {

namespace {

// One line per kind, in the file format's fixed order (the unknown-kind message lists them so).
// A learner adds its record by naming its reader on its line (and including its header above), and
// the setting that bounds its record's nesting when one does.
constexpr RecordKind kRecordKinds[] = {
    {"DecisionTree", read_decision_tree_record, "max_depth"},
    {"RandomForest", read_random_forest_record, "max_depth"},
    {"GradientBoosting", read_gradient_boosting_record, "max_depth"},
    {"KnnClassifier", read_knn_classifier_record},
    {"KnnRegressor", read_knn_regressor_record},
    {"LinearRegression", read_linear_regression_record},
    {"LogisticRegression", read_logistic_regression_record},
    {"XGBoost", read_xgboost_record, "max_depth"},
    {"LightGBM", read_lightgbm_record, "max_depth, num_leaves"},
    {"CatBoost", read_catboost_record},
    {"ExtraTrees", read_extra_trees_record, "max_depth"},
    {"AdaBoost", read_adaboost_record},
    {"LinearSVM", read_linear_svm_record},
    {"GaussianNB", read_gaussian_nb_record},
    {"RegularizedRegression", read_regularized_regression_record},
    {"MondrianTree", read_mondrian_tree_record, "lifetime"},
    {"MondrianForest", read_mondrian_forest_record, "lifetime` (a finite one), fewer rows or fewer `n_trees"},
    {"ExtremeLearningMachine", read_elm_record},
    {"AdaptiveRandomForest", read_adaptive_rf_record, "max_depth` or a larger `grace_period"},
    {"HoeffdingTree", read_hoeffding_tree_record, "max_depth` or a larger `grace_period"},
    {"ObliqueTree", read_oblique_tree_record, "max_depth"},
    {"ObliqueForest", read_oblique_forest_record, "max_depth"},
    {"EBM", read_ebm_record, "max_depth"},
    {"QuantileGB", read_quantile_gb_record, "max_depth"},
    {"QuantileForest", read_quantile_forest_record, "max_depth"},
};

}  // namespace

std::span<const RecordKind> record_kind_table() { return kRecordKinds; }

}  // namespace torvo
