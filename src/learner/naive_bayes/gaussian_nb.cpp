#include "learner/naive_bayes/gaussian_nb.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "learner/nan_guard.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {

// Columns summed by one pool task: a cache line of each row.
constexpr std::size_t kColumnBlock = 8;
constexpr std::size_t kPredictBlockRows = 256;
constexpr double kVarianceFloor = 1e-9;
constexpr double kLnTwoPi = 1.8378770664093453;

// Per class c and column j in [begin, end): sums[c][j] += value(row, j) over the rows of class c,
// rows in order.
template <class Value>
void add_by_class(const ClassificationTask& task, std::size_t begin, std::size_t end,
                  std::vector<std::vector<double>>& sums, Value&& value) {
  const Matrix& x = task.x();
  const auto& y = task.y();
  for (std::size_t i = 0; i < x.rows(); ++i) {
    double* s = sums[y[i]].data();
    for (std::size_t j = begin; j < end; ++j) s[j] += value(i, j);
  }
}

}  // namespace

Result<TrainedModelPtr> GaussianNB::train_classif(const ClassificationTask& task) const {
  if (auto refused = reject_sample_weights("GaussianNB", task)) return std::move(*refused);
  if (auto nan = find_nan(task.x())) return std::move(*nan);
  const Matrix& x = task.x();
  const std::size_t k = task.n_classes(), p = x.cols(), n = x.rows();
  std::vector<double> count(k, 0.0);
  for (std::uint64_t label : task.y()) count[label] += 1.0;
  auto model = std::make_unique<TrainedGaussianNB>();
  model->means.assign(k, std::vector<double>(p, 0.0));
  model->variances.assign(k, std::vector<double>(p, 0.0));
  auto& means = model->means;
  auto& variances = model->variances;
  // Each column's sums run over the rows in order, so blocks of columns may run on the pool.
  parallel_run((p + kColumnBlock - 1) / kColumnBlock, [&](std::size_t b) {
    const std::size_t begin = b * kColumnBlock, end = std::min(p, begin + kColumnBlock);
    add_by_class(task, begin, end, means, [&](std::size_t i, std::size_t j) { return x(i, j); });
    for (std::size_t c = 0; c < k; ++c)
      if (count[c] > 0.0)
        for (std::size_t j = begin; j < end; ++j) means[c][j] = means[c][j] / count[c];
    const auto& y = task.y();
    add_by_class(task, begin, end, variances, [&](std::size_t i, std::size_t j) {
      const double d = x(i, j) - means[y[i]][j];
      return d * d;
    });
    for (std::size_t c = 0; c < k; ++c)
      if (count[c] > 0.0)
        for (std::size_t j = begin; j < end; ++j) variances[c][j] = variances[c][j] / count[c];
  }, Grain::Fine);
  model->class_priors.resize(k);
  for (std::size_t c = 0; c < k; ++c) model->class_priors[c] = count[c] / static_cast<double>(n);
  model->n_classes = k;
  model->feature_names = task.feature_names();
  return TrainedModelPtr(std::move(model));
}

Result<Prediction> TrainedGaussianNB::predict(const Matrix& x) const {
  const std::size_t p = feature_names.size();
  if (x.cols() != p) return TorvoError::dimension_mismatch(p, x.cols());
  const std::size_t k = static_cast<std::size_t>(n_classes), n = x.rows();
  // The floored variances and their logarithms, once per call.
  std::vector<double> v(k * p), ln_v(k * p), ln_prior(k);
  for (std::size_t c = 0; c < k; ++c) {
    ln_prior[c] = std::log(class_priors[c]);
    for (std::size_t j = 0; j < p; ++j) {
      const double var = variances[c][j];
      v[c * p + j] = var > kVarianceFloor ? var : kVarianceFloor;  // NaN counts as below the floor
      ln_v[c * p + j] = std::log(v[c * p + j]);
    }
  }
  ClassificationPrediction out;
  out.predicted.resize(n);
  Matrix proba(n, k);
  parallel_run((n + kPredictBlockRows - 1) / kPredictBlockRows, [&](std::size_t b) {
    std::vector<double> scores(k);
    for (std::size_t i = b * kPredictBlockRows; i < std::min(n, (b + 1) * kPredictBlockRows); ++i) {
      const double* row = x.data() + i * p;
      for (std::size_t c = 0; c < k; ++c) {
        const double* mean = means[c].data();
        const double* vc = v.data() + c * p;
        const double* lc = ln_v.data() + c * p;
        double score = ln_prior[c];
        for (std::size_t j = 0; j < p; ++j) {
          const double d = row[j] - mean[j];
          score = score + (lc[j] + d * d / vc[j] + kLnTwoPi) * -0.5;
        }
        scores[c] = score;
      }
      const std::vector<double> probs = softmax(scores);
      std::size_t best = 0;
      for (std::size_t c = 1; c < k; ++c)
        if (!(probs[best] > probs[c])) best = c;  // equal probabilities (and NaN) go to the higher index
      std::copy(probs.begin(), probs.end(), proba.data() + i * k);
      out.predicted[i] = best;
    }
  });
  out.probabilities = std::move(proba);
  return Prediction(std::move(out));
}

std::unique_ptr<SerializableModel> TrainedGaussianNB::to_serializable() const {
  return std::make_unique<TrainedGaussianNB>(*this);
}

}  // namespace torvo
