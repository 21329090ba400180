// The fourteen measures: each scores a prediction that carries its truth.
#pragma once

#include <string_view>

#include "error.hpp"
#include "task/prediction.hpp"

namespace torvo {

// Interface every measure implements: id() names it, score() rates a prediction that carries its
// truth, and maximize() tells callers which direction of the score is better, so results can be
// compared or ranked.
class Measure {
 public:
  virtual ~Measure() = default;
  virtual std::string_view id() const = 0;
  // Reads the prediction; the only error is IncompatiblePrediction.
  virtual Result<double> score(const Prediction& prediction) const = 0;
  // True when a higher score is better.
  virtual bool maximize() const = 0;
};

// Each use declares a final subclass whose id and direction are fixed inline; only score() is left
// to be defined in a source file, as the label measures' score methods are.
#define TORVO_DECLARE_MEASURE(Type, identifier, higher_is_better)              \
  class Type final : public Measure {                                         \
   public:                                                                    \
    std::string_view id() const override { return identifier; }               \
    Result<double> score(const Prediction& prediction) const override;        \
    bool maximize() const override { return higher_is_better; }               \
  }

TORVO_DECLARE_MEASURE(Accuracy, "classif.accuracy", true);
TORVO_DECLARE_MEASURE(Precision, "classif.precision", true);
TORVO_DECLARE_MEASURE(Recall, "classif.recall", true);
TORVO_DECLARE_MEASURE(F1Score, "classif.f1", true);
// LogLoss and Brier, like the regression error measures, are minimized; RSquared is the only
// regression measure declared with a higher score being better.
TORVO_DECLARE_MEASURE(LogLoss, "classif.logloss", false);
TORVO_DECLARE_MEASURE(AucRoc, "classif.auc", true);
TORVO_DECLARE_MEASURE(BalancedAccuracy, "classif.balanced_accuracy", true);
TORVO_DECLARE_MEASURE(CohensKappa, "classif.kappa", true);
TORVO_DECLARE_MEASURE(Mcc, "classif.mcc", true);
TORVO_DECLARE_MEASURE(Brier, "classif.brier", false);
TORVO_DECLARE_MEASURE(Mae, "regr.mae", false);
TORVO_DECLARE_MEASURE(Rmse, "regr.rmse", false);
TORVO_DECLARE_MEASURE(RSquared, "regr.rsq", true);
TORVO_DECLARE_MEASURE(Mape, "regr.mape", false);

#undef TORVO_DECLARE_MEASURE

}  // namespace torvo
