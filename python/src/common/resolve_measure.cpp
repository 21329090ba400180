/*
 * Maps a Python metric short name to a newly allocated core measure. The name is compared exactly
 * and case-sensitively against fourteen fixed names, and each call returns a fresh object that the
 * caller owns.
 */
#include "common/resolve_measure.hpp"

#include <pybind11/pybind11.h>

#include "common/errors.hpp"

namespace torvo::bind {

std::unique_ptr<Measure> resolve_measure(const std::string& name) {
  if (name == "r2") return std::make_unique<RSquared>();
  if (name == "f1") return std::make_unique<F1Score>();
  if (name == "mae") return std::make_unique<Mae>();
  if (name == "auc") return std::make_unique<AucRoc>();
  if (name == "mcc") return std::make_unique<Mcc>();
  if (name == "rmse") return std::make_unique<Rmse>();
  if (name == "mape") return std::make_unique<Mape>();
  if (name == "kappa") return std::make_unique<CohensKappa>();
  if (name == "brier") return std::make_unique<Brier>();
  if (name == "recall") return std::make_unique<Recall>();
  if (name == "logloss") return std::make_unique<LogLoss>();
  if (name == "accuracy") return std::make_unique<Accuracy>();
  if (name == "precision") return std::make_unique<Precision>();
  if (name == "balanced_accuracy") return std::make_unique<BalancedAccuracy>();
  // Any other name, such as "F1" or "R2" with a capital letter or an empty string, raises
  // ValueError.
  raise_py(PyExc_ValueError, "Unknown metric: " + name);
}

}  // namespace torvo::bind
