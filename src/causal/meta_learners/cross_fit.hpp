// Cross-fitted nuisance models of the R- and DR-learners: each unit's prediction comes from a model
// trained on the other folds' rows. The folds are CrossValidation's for (cv_folds, cv_seed), so every
// procedure called with the same two settings on the same rows sees the same folds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "platform/matrix.hpp"
#include "registry/registry.hpp"

namespace torvo {

// Out-of-fold outcome predictions over all units.
Result<std::vector<double>> oof_regression(const Matrix& x, std::span<const double> outcome,
                                           const LearnerFactory& factory, std::size_t cv_folds,
                                           std::uint64_t cv_seed);

struct ArmPredictions {
  std::vector<double> mu0;  // from the model trained on the fold's control units
  std::vector<double> mu1;  // from the model trained on the fold's treated units
};

// Out-of-fold outcome predictions of one model per arm, each predicting every unit.
Result<ArmPredictions> oof_regression_by_arm(const Matrix& x, std::span<const std::uint64_t> treatment,
                                             std::span<const double> outcome, const LearnerFactory& control,
                                             const LearnerFactory& treated, std::size_t cv_folds,
                                             std::uint64_t cv_seed);

// Out-of-fold probabilities of treatment (class 1), not clipped.
Result<std::vector<double>> oof_propensity(const Matrix& x, std::span<const std::uint64_t> treatment,
                                           const LearnerFactory& factory, std::size_t cv_folds,
                                           std::uint64_t cv_seed);

}  // namespace torvo
