// The registry's rows: every registry identifier with its capability flags, in alphabetical order,
// which is also the order of the identifiers and of the default builders in src/registry/registry.cpp
// (one per row, checked there at compile time).
#pragma once

#include <string_view>

#include "learner/learner.hpp"

namespace torvo::capability_rows {

struct CapabilityRow {
  std::string_view id;
  LearnerCapabilities flags;
};

constexpr LearnerCapabilities caps(int c, int r, int w, int p, int n, int k, int i, int s) {
  return {c != 0, r != 0, w != 0, p != 0, n != 0, k != 0, i != 0, s != 0};
}

inline constexpr CapabilityRow kCapabilities[] = {
    {"adaboost", caps(1, 0, 0, 1, 0, 0, 0, 1)},
    {"adaptive_random_forest", caps(1, 0, 0, 1, 0, 0, 0, 1)},
    {"catboost", caps(1, 1, 1, 1, 1, 1, 1, 1)},
    {"decision_tree", caps(1, 1, 1, 1, 0, 0, 1, 1)},
    {"deep_forest", caps(1, 0, 0, 1, 0, 0, 0, 0)},
    {"ebm", caps(1, 1, 0, 1, 0, 0, 1, 1)},
    {"elastic_net", caps(0, 1, 1, 0, 0, 0, 1, 1)},
    {"elm", caps(1, 1, 1, 1, 0, 0, 0, 1)},
    {"extra_trees", caps(1, 1, 1, 1, 0, 0, 1, 1)},
    {"gaussian_nb", caps(1, 0, 0, 1, 0, 0, 0, 1)},
    {"gradient_boosting", caps(1, 1, 1, 1, 0, 0, 1, 1)},
    {"hoeffding_tree", caps(1, 0, 0, 1, 0, 0, 0, 1)},
    {"knn", caps(1, 1, 0, 1, 0, 0, 0, 1)},
    {"lasso", caps(0, 1, 1, 0, 0, 0, 1, 1)},
    {"lightgbm", caps(1, 1, 1, 1, 1, 1, 1, 1)},
    {"linear_regression", caps(0, 1, 1, 0, 0, 0, 1, 1)},
    {"linear_svm", caps(1, 0, 0, 1, 0, 0, 1, 1)},
    {"logistic_regression", caps(1, 0, 1, 1, 0, 0, 1, 1)},
    {"mondrian_forest", caps(1, 1, 0, 1, 0, 0, 0, 1)},
    {"mondrian_tree", caps(1, 1, 0, 1, 0, 0, 0, 1)},
    {"oblique_forest", caps(1, 1, 0, 1, 0, 0, 1, 1)},
    {"oblique_tree", caps(1, 1, 0, 1, 0, 0, 1, 1)},
    {"quantile_forest", caps(0, 1, 0, 0, 0, 0, 1, 1)},
    {"quantile_gb", caps(0, 1, 0, 0, 0, 0, 0, 1)},
    {"random_forest", caps(1, 1, 1, 1, 0, 0, 1, 1)},
    {"ridge", caps(0, 1, 1, 0, 0, 0, 1, 1)},
    {"xgboost", caps(1, 1, 1, 1, 1, 1, 1, 1)},
};

}  // namespace torvo::capability_rows
