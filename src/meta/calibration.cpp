#include "meta/calibration.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "meta/holdout_wrapper.hpp"
#include "meta/last_argmax.hpp"
#include "meta/subset_task.hpp"
#include "platform/nan_last.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {

constexpr double kStepTolerance = 2.220446049250313e-16;  // 2^-52
constexpr double kRidge = 1e-10;
constexpr int kMaxNewtonPasses = 100;
constexpr double kMinStepFactor = 1e-10;  // a Newton step halved below this share of itself is negligible
constexpr std::size_t kPredictBlockRows = 4096;

// 1 / (1 + e^f), written so that neither branch overflows.
double logistic_of_negative(double f) {
  if (f >= 0.0) {
    const double e = std::exp(-f);
    return e / (1.0 + e);
  }
  return 1.0 / (1.0 + std::exp(f));
}

double clamp_unit(double v) { return std::min(1.0, std::max(0.0, v)); }

double isotonic_apply(const IsotonicCalibrator& iso, double s) {
  const auto& x = iso.thresholds;
  const auto& v = iso.values;
  const std::size_t last = x.size() - 1;
  if (x.size() == 1 || s <= x[0]) return clamp_unit(v[0]);
  if (s >= x[last] || std::isnan(s)) return clamp_unit(v[last]);
  // First threshold above s, NaN thresholds (only ever at the end) counting as above every number.
  const std::size_t j = static_cast<std::size_t>(
      std::upper_bound(x.begin(), x.end(), s, [](double a, double b) { return nan_last_less(a, b); }) - x.begin());
  if (x[j - 1] == s) return clamp_unit(v[j - 1]);
  if (std::isnan(x[j])) return clamp_unit(v[j - 1]);  // past the last finite threshold: constant
  if (std::abs(x[j] - x[j - 1]) < kStepTolerance) return clamp_unit(v[j]);
  return clamp_unit(v[j - 1] + (s - x[j - 1]) * (v[j] - v[j - 1]) / (x[j] - x[j - 1]));
}

// The Platt objective at (a, b): the log-loss of the smoothed targets summed over the rows, and a bound
// on the rounding error of that sum. Each row's term is the sum of two non-negative parts (t f and
// log(1 + e^-f) for f >= 0, (t - 1) f and log(1 + e^f) below), so no exp overflows and no log(0) occurs.
struct PlattLoss {
  double value = 0.0, bound = 0.0;
};

PlattLoss platt_loss(std::span<const double> scores, std::span<const std::uint64_t> labels, std::uint64_t c,
                     double t_pos, double t_neg, double a, double b) {
  double value = 0.0, magnitude = 0.0;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const double as = a * scores[i];
    const double f = as + b;
    const double t = i < labels.size() && labels[i] == c ? t_pos : t_neg;
    const double term = f >= 0.0 ? t * f + std::log1p(std::exp(-f)) : (t - 1.0) * f + std::log1p(std::exp(f));
    value += term;
    // The term's own rounding, and that of f (the term's slope is below 1), stay within a few units in
    // the last place of this; the running sum adds at most one per row.
    magnitude += term + std::abs(as) + std::abs(b);
  }
  const double rows = static_cast<double>(scores.size());
  return {value, (rows + 8.0) * std::numeric_limits<double>::epsilon() * magnitude};
}

Result<Calibrator> fit_calibrator(CalibrationMethod method, const Matrix& probabilities,
                                  const std::vector<std::uint64_t>& labels, std::uint64_t c) {
  std::vector<double> scores(probabilities.rows());
  for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = entry_or_zero(probabilities, i, c);
  if (method == CalibrationMethod::Platt) return Calibrator{fit_platt(scores, labels, c)};
  return Calibrator{fit_isotonic(scores, labels, c)};
}

}  // namespace

double Calibrator::apply(double score) const {
  if (const auto* platt = std::get_if<PlattCalibrator>(&fit))
    return std::min(logistic_of_negative(platt->a * score + platt->b), 1.0);  // NaN stays NaN
  return isotonic_apply(std::get<IsotonicCalibrator>(fit), score);
}

PlattCalibrator fit_platt(std::span<const double> scores, std::span<const std::uint64_t> labels, std::uint64_t c) {
  const double n_pos = static_cast<double>(std::count(labels.begin(), labels.end(), c));
  const double n_neg = static_cast<double>(labels.size()) - n_pos;
  const double t_pos = (n_pos + 1.0) / (n_pos + 2.0);
  const double t_neg = 1.0 / (n_neg + 2.0);
  PlattCalibrator out{0.0, std::log((n_neg + 1.0) / (n_pos + 1.0))};
  if (!std::isfinite(out.b)) out.b = 0.0;
  if (scores.empty()) return out;
  PlattLoss loss = platt_loss(scores, labels, c, t_pos, t_neg, out.a, out.b);
  for (int pass = 0; pass < kMaxNewtonPasses; ++pass) {
    double ga = 0.0, gb = 0.0, haa = 0.0, hab = 0.0, hbb = 0.0;
    for (std::size_t i = 0; i < scores.size(); ++i) {
      const double s = scores[i];
      const double p = logistic_of_negative(out.a * s + out.b);
      const double t = i < labels.size() && labels[i] == c ? t_pos : t_neg;
      const double d = t - p;
      const double w = p * (1.0 - p);
      ga += s * d;
      gb += d;
      haa += s * (s * w);
      hab += s * w;
      hbb += w;
    }
    const double det = (haa + kRidge) * (hbb + kRidge) - hab * hab;
    if (std::abs(det) < 1e-300) break;
    const double da = ((hbb + kRidge) * ga - hab * gb) / det;
    const double db = ((haa + kRidge) * gb - hab * ga) / det;
    if (!std::isfinite(da) || !std::isfinite(db)) break;
    // Scores bunched at 0 and 1 make the full Newton step overshoot, and repeated overshoots run off
    // without bound: a step is taken only when the objective does not rise (beyond the rounding of its
    // two values), else it is halved. A full step that lowers it is taken as it is.
    for (double factor = 1.0;; factor *= 0.5) {
      if (factor < kMinStepFactor) return out;
      const double a = out.a - factor * da;
      const double b = out.b - factor * db;
      if (a == out.a && b == out.b) return out;  // the step no longer moves the fit
      const PlattLoss trial = platt_loss(scores, labels, c, t_pos, t_neg, a, b);
      if (std::isfinite(trial.value) && trial.value <= loss.value + (loss.bound + trial.bound)) {
        out.a = a;
        out.b = b;
        loss = trial;
        break;
      }
    }
    if (std::abs(ga) + std::abs(gb) < 1e-9) break;
  }
  return out;
}

IsotonicCalibrator fit_isotonic(std::span<const double> scores, std::span<const std::uint64_t> labels,
                                std::uint64_t c) {
  const std::size_t n = std::min(scores.size(), labels.size());
  IsotonicCalibrator out;
  if (n == 0) {
    out.thresholds = {0.0};
    out.values = {0.5};
    return out;
  }
  // NaN scores sort after every number, so finite scores keep their order and steps.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t i, std::size_t j) { return nan_last_less(scores[i], scores[j]); });

  // Each run of sorted scores within 2^-52 of its first score becomes one step, and enters the pooling
  // as one block: the run's share of class c, weighted by its row count. A tie's value is then its rows'
  // mean, whatever order they came in; a run of one row is that row's target. NaN scores (which equal
  // nothing) are runs of one, in calibration order.
  struct Block {
    double mean, weight;
    std::size_t count;  // runs, and so steps, the block spans
  };
  std::vector<Block> stack;
  for (std::size_t k = 0; k < n;) {
    const double first = scores[order[k]];
    std::size_t end = k + 1, positives = labels[order[k]] == c;
    for (; end < n && std::abs(scores[order[end]] - first) <= kStepTolerance; ++end)
      positives += labels[order[end]] == c;
    const double rows = static_cast<double>(end - k);
    out.thresholds.push_back(first);
    k = end;

    Block current{static_cast<double>(positives) / rows, rows, 1};
    while (!stack.empty() && stack.back().mean > current.mean) {
      const Block& top = stack.back();
      current.mean = (current.mean * current.weight + top.mean * top.weight) / (current.weight + top.weight);
      current.weight += top.weight;
      current.count += top.count;
      stack.pop_back();
    }
    stack.push_back(current);
  }
  out.values.reserve(out.thresholds.size());
  for (const Block& block : stack) out.values.insert(out.values.end(), block.count, block.mean);
  return out;
}

Result<TrainedModelPtr> CalibratedClassifier::train_classif(const ClassificationTask& task) const {
  if (auto refusal = reject_sample_weights("CalibratedClassifier", task)) return *refusal;
  TORVO_TRY_ASSIGN(Split split, held_out_split(task.n_rows(), calib_fraction, seed, "CalibratedClassifier",
                                               "calibration", "; use more data or a different calib_fraction"));
  TORVO_TRY_ASSIGN(ClassificationTask fit_task, subset_task(task, split.train));
  TORVO_TRY_ASSIGN(LearnerPtr first, base());
  TORVO_TRY_ASSIGN(TrainedModelPtr fit_model, first->train_classif(fit_task));
  TORVO_TRY_ASSIGN(Prediction held, fit_model->predict(task.x().select_rows(split.test)));
  TORVO_TRY_ASSIGN(const Matrix* probabilities, probability_rows(held, "CalibratedClassifier", true));
  const std::vector<std::uint64_t> labels = gather_rows(task.y(), split.test);

  auto out = std::make_unique<TrainedCalibratedClassifier>();
  out->n_classes = task.n_classes();
  out->is_binary = out->n_classes == 2;
  for (std::uint64_t c = out->is_binary ? 1 : 0; c < out->n_classes; ++c) {
    TORVO_TRY_ASSIGN(Calibrator calibrator, fit_calibrator(method, *probabilities, labels, c));
    out->calibrators.push_back(std::move(calibrator));
  }
  fit_model.reset();
  TORVO_TRY_ASSIGN(LearnerPtr second, base());
  TORVO_TRY_ASSIGN(out->model, second->train_classif(task));
  return TrainedModelPtr(std::move(out));
}

LearnerCapabilities CalibratedClassifier::properties() const {
  LearnerCapabilities caps;
  caps.supports_classification = true;
  caps.supports_proba = true;
  return caps;
}

Result<Prediction> TrainedCalibratedClassifier::predict(const Matrix& x) const {
  TORVO_TRY_ASSIGN(Prediction base_prediction, model->predict(x));
  TORVO_TRY_ASSIGN(const Matrix* p, probability_rows(base_prediction, "CalibratedClassifier", false));
  const std::size_t n = p->rows();
  const std::size_t k = is_binary ? 2 : n_classes;
  ClassificationPrediction out;
  out.truth = std::move(std::get<ClassificationPrediction>(base_prediction).truth);
  out.predicted.resize(n);
  out.probabilities = Matrix::uninitialized(n, k);
  Matrix& rows = *out.probabilities;
  // Rows are independent: blocks may run in any order with the same bytes.
  parallel_run((n + kPredictBlockRows - 1) / kPredictBlockRows, [&](std::size_t block) {
    for (std::size_t i = block * kPredictBlockRows; i < std::min(n, (block + 1) * kPredictBlockRows); ++i) {
      std::span<double> row = rows.row_mut(i);
      if (is_binary) {
        const double q = calibrators[0].apply(entry_or_zero(*p, i, 1));
        row[0] = 1.0 - q;
        row[1] = q;
      } else {
        double sum = 0.0;
        for (std::size_t c = 0; c < k; ++c) {
          row[c] = calibrators[c].apply(entry_or_zero(*p, i, c));
          sum += row[c];
        }
        for (std::size_t c = 0; c < k; ++c) row[c] = sum > 0.0 ? row[c] / sum : 1.0 / static_cast<double>(k);
      }
      out.predicted[i] = last_argmax(std::span<const double>(row.data(), row.size()));
    }
  });
  return Prediction(std::move(out));
}

}  // namespace torvo
