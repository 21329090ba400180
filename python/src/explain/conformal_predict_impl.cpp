/*
 * Runs split conformal prediction for a trained regression model. The model first predicts the
 * calibration rows. SplitConformal then turns those predictions and y_cal into q at level alpha.
 * The model next predicts the test rows, and intervals are built around those predictions with q.
 * All of the numeric work runs with the Python lock released. The predictions, bounds and q are
 * turned into numpy arrays and a dict only once the lock is held again.
 */
#include "explain/conformal_predict_impl.hpp"

#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "conformal/split_conformal.hpp"

namespace torvo::bind {

namespace {

// Any prediction variant other than RegressionPrediction becomes an incompatible_prediction error
// instead of a value. A classifier's prediction is one such variant.
Result<std::vector<double>> predict_values_of(const TrainedModel& model, const Matrix& x) {
  TORVO_TRY_ASSIGN(Prediction prediction, model.predict(x));
  auto* regression = std::get_if<RegressionPrediction>(&prediction);
  if (regression == nullptr) return TorvoError::incompatible_prediction("Expected regression prediction");
  return std::move(regression->predicted);
}

struct ConformalResult {
  std::vector<double> predictions;
  ConformalIntervals bounds;
  double q = 0.0;
};

}  // namespace

py::dict conformal_predict_impl(const TrainedModel& model, Matrix x_cal, std::vector<double> y_cal, Matrix x_test,
                                double alpha) {
  // Calibration runs before the test rows are predicted, so a calibration failure stops the call
  // before x_test is touched. The first failing step's error is returned, and unwrap raises it in
  // Python.
  ConformalResult result = unwrap(without_gil([&]() -> Result<ConformalResult> {
    TORVO_TRY_ASSIGN(const std::vector<double> calibration, predict_values_of(model, x_cal));
    TORVO_TRY_ASSIGN(const double q, SplitConformal::calibrate_from_predictions(calibration, y_cal, alpha));
    TORVO_TRY_ASSIGN(std::vector<double> predictions, predict_values_of(model, x_test));
    ConformalIntervals bounds = SplitConformal::intervals(predictions, q);
    return ConformalResult{std::move(predictions), std::move(bounds), q};
  }));
  py::dict out;
  out["predictions"] = to_numpy(result.predictions);
  out["lower"] = to_numpy(result.bounds.lower);
  out["upper"] = to_numpy(result.bounds.upper);
  // interval_width reports q exactly as calibrated, while the per-row lower and upper values come
  // from SplitConformal::intervals.
  out["interval_width"] = result.q;
  out["alpha"] = alpha;
  return out;
}

}  // namespace torvo::bind
