#include "learner/adaboost/adaboost.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "learner/finite_fit.hpp"
#include "learner/nan_guard.hpp"
#include "learner/tree/split_record.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {

constexpr double kMinError = 1e-10;
constexpr double kInf = std::numeric_limits<double>::infinity();

// What every round's search reads of one feature, fixed for the fit: the rows in ascending order
// (ties in row order; the order does not depend on the weights), their labels in that order, and
// whether a threshold exists between each sorted position and the next.
struct SortedFeature {
  std::vector<std::uint32_t> rows;
  std::vector<std::uint16_t> labels;  // labels are at most 65,535
  std::vector<std::uint8_t> separable_next;
};

SortedFeature sort_feature(const Matrix& x, std::span<const std::uint64_t> y, std::size_t f) {
  const std::size_t n = x.rows();
  SortedFeature s;
  s.rows.resize(n);
  std::iota(s.rows.begin(), s.rows.end(), std::uint32_t{0});
  // No NaN reaches training, so `<` is a total order here (-0.0 and 0.0 tie, keeping row order).
  std::stable_sort(s.rows.begin(), s.rows.end(), [&](std::uint32_t a, std::uint32_t b) { return x(a, f) < x(b, f); });
  s.labels.resize(n);
  s.separable_next.assign(n, 0);
  for (std::size_t q = 0; q < n; ++q) {
    s.labels[q] = static_cast<std::uint16_t>(y[s.rows[q]]);
    if (q + 1 < n) s.separable_next[q] = separable(x(s.rows[q], f), x(s.rows[q + 1], f)) ? 1 : 0;
  }
  return s;
}

struct FeatureBest {
  double error = kInf;
  std::size_t position = 0;  // the left side is sorted positions 0 .. position
  std::uint64_t left_class = 0;
  std::uint64_t right_class = 0;
};

// The highest index among the largest of W_k - L_k (a scan from -inf where equal replaces).
std::size_t right_argmax(std::span<const double> class_total, std::span<const double> left) {
  double best = -kInf;
  std::size_t arg = 0;
  for (std::size_t k = 0; k < class_total.size(); ++k) {
    const double v = class_total[k] - left[k];
    if (v >= best) {
      best = v;
      arg = k;
    }
  }
  return arg;
}

// One feature's sweep. The weights are finite and non-negative (the caller checks their total), so
// every L_k only grows: the left argmax changes only towards the class just added, and the right
// argmax (of W_k - L_k, which only shrinks) needs a rescan only when its own class shrank. Both
// give exactly the full scans' answers.
FeatureBest sweep_feature(const SortedFeature& s, std::span<const double> w, std::span<const double> class_total,
                          double total, std::vector<double>& left) {
  const std::size_t n = s.rows.size();
  const std::size_t k_count = class_total.size();
  left.assign(k_count, 0.0);
  double ell = 0.0;
  std::size_t a = k_count - 1;  // all L_k are 0: ties go to the highest class
  std::size_t b = right_argmax(class_total, left);
  bool b_stale = false;
  FeatureBest best;
  for (std::size_t q = 0; q + 1 < n; ++q) {
    const double wi = w[s.rows[q]];
    const std::size_t yi = s.labels[q];
    left[yi] += wi;
    ell += wi;
    if (left[yi] > left[a] || (left[yi] == left[a] && yi > a)) a = yi;
    if (yi == b) b_stale = true;
    if (!s.separable_next[q]) continue;
    if (b_stale) {
      b = right_argmax(class_total, left);
      b_stale = false;
    }
    const double e = ((total - ell) - (class_total[b] - left[b])) + (ell - left[a]);
    if (e < best.error) {
      best.error = e;
      best.position = q;
      best.left_class = a;
      best.right_class = b;
    }
  }
  return best;
}

StumpSearch search(const Matrix& x, std::span<const double> w, std::span<const double> class_total,
                   const std::vector<SortedFeature>& features) {
  StumpSearch out;
  out.error = kInf;
  double total = 0.0;
  for (double v : class_total) total += v;
  if (!std::isfinite(total)) return out;  // every candidate's error would be NaN or +inf
  const std::size_t k_count = class_total.size();
  auto per_feature = parallel_map(features.size(), [&](std::size_t f) -> Result<FeatureBest> {
    std::vector<double> left;
    left.reserve(k_count);
    return sweep_feature(features[f], w, class_total, total, left);
  });
  // Feature order with strict `<`: the first feature of least error wins, as one serial sweep.
  const auto& bests = per_feature.value();
  for (std::size_t f = 0; f < bests.size(); ++f) {
    if (!(bests[f].error < out.error)) continue;
    const SortedFeature& s = features[f];
    out.error = bests[f].error;
    out.stump.feature = f;
    out.stump.threshold = split_threshold(x(s.rows[bests[f].position], f), x(s.rows[bests[f].position + 1], f));
    out.stump.left_class = bests[f].left_class;
    out.stump.right_class = bests[f].right_class;
  }
  return out;
}

std::vector<double> class_totals(std::span<const std::uint64_t> y, std::span<const double> w, std::size_t k_count) {
  std::vector<double> totals(k_count, 0.0);
  for (std::size_t i = 0; i < y.size(); ++i) totals[y[i]] += w[i];
  return totals;
}

std::vector<SortedFeature> sort_features(const Matrix& x, std::span<const std::uint64_t> y) {
  auto sorted = parallel_map(x.cols(), [&](std::size_t f) -> Result<SortedFeature> { return sort_feature(x, y, f); });
  return std::move(sorted).value();
}

}  // namespace

StumpSearch train_stump(const Matrix& x, std::span<const std::uint64_t> y, std::size_t n_classes,
                        std::span<const double> w) {
  return search(x, w, class_totals(y, w, n_classes), sort_features(x, y));
}

Result<TrainedModelPtr> AdaBoost::train_classif(const ClassificationTask& task) const {
  if (auto error = reject_sample_weights("AdaBoost", task)) return std::move(*error);
  if (auto error = non_finite_learning_rate(id(), learning_rate)) return std::move(*error);
  if (auto error = find_nan(task.x())) return std::move(*error);

  const Matrix& x = task.x();
  const auto& y = task.y();
  const std::size_t n = task.n_rows();
  const std::size_t k_count = task.n_classes();
  const double k = static_cast<double>(k_count);
  const double bound = 1.0 - 1.0 / k;
  const double c = std::log(k - 1.0);

  auto model = std::make_unique<TrainedAdaBoost>();
  model->n_classes = k_count;
  model->feature_names = task.feature_names();
  std::vector<double> w(n, 1.0 / static_cast<double>(n));
  std::vector<SortedFeature> features;
  if (n_estimators > 0) features = sort_features(x, y);
  for (std::uint64_t round = 0; round < n_estimators; ++round) {
    const StumpSearch found = search(x, w, class_totals(y, w, k_count), features);
    const double e_raw = found.error;
    if (e_raw >= bound) break;
    const double e = std::max(e_raw, kMinError);
    const double alpha = learning_rate * (std::log((1.0 - e) / e) + c);
    if (alpha <= 0.0) break;
    const TrainedStump& s = found.stump;
    const double raise = std::exp(alpha);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t voted = x(i, s.feature) <= s.threshold ? s.left_class : s.right_class;
      if (voted != y[i]) w[i] = w[i] * raise;
    }
    double sum = 0.0;
    for (double v : w) sum += v;
    for (double& v : w) v = v / sum;
    model->stumps.push_back(s);
    model->alphas.push_back(alpha);
    if (!(e_raw > 0.0)) break;
  }
  return TrainedModelPtr(std::move(model));
}

Result<Prediction> TrainedAdaBoost::predict(const Matrix& x) const {
  if (x.cols() != feature_names.size()) return TorvoError::dimension_mismatch(feature_names.size(), x.cols());
  const std::size_t n = x.rows();
  const std::size_t k_count = static_cast<std::size_t>(n_classes);
  const std::size_t pairs = std::min(stumps.size(), alphas.size());
  ClassificationPrediction out;
  out.predicted.resize(n);
  Matrix proba(n, k_count);
  constexpr std::size_t kBlock = 256;
  parallel_run((n + kBlock - 1) / kBlock, [&](std::size_t b) {
    std::vector<double> scores(k_count);
    const std::size_t end = std::min(n, (b + 1) * kBlock);
    for (std::size_t i = b * kBlock; i < end; ++i) {
      std::fill(scores.begin(), scores.end(), 0.0);
      const auto row = x.row(i);
      for (std::size_t t = 0; t < pairs; ++t) {
        const TrainedStump& s = stumps[t];
        const std::uint64_t c = row[s.feature] <= s.threshold ? s.left_class : s.right_class;
        scores[c] += alphas[t];
      }
      const std::vector<double> p = softmax(scores);
      double best = -kInf;
      std::size_t label = 0;
      for (std::size_t k = 0; k < k_count; ++k) {
        if (p[k] >= best) {  // ties go to the higher class
          best = p[k];
          label = k;
        }
      }
      out.predicted[i] = label;
      std::copy(p.begin(), p.end(), proba.row_mut(i).begin());
    }
  });
  out.probabilities = std::move(proba);
  return Prediction(std::move(out));
}

}  // namespace torvo
