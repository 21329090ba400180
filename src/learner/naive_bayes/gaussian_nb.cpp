#include "learner/naive_bayes/gaussian_nb.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "learner/finite_fit.hpp"
#include "learner/nan_guard.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {

// Columns summed by one pool task: a cache line of each row.
constexpr std::size_t kColumnBlock = 8;
// Rows read by every column block before the next tile: a few MB that stay in the shared cache, so
// the matrix comes from memory once per pass rather than once per block.
constexpr std::size_t kRowTileBytes = std::size_t{4} << 20;
constexpr std::size_t kPredictBlockRows = 256;
constexpr double kVarianceFloor = 1e-9;
constexpr double kLnTwoPi = 1.8378770664093453;

// Per class c and column j: the sum of value(row, c, j) over the rows of class c, in row order.
// Returned class-major (c * p + j). Tiles of rows go one after another; within a tile, blocks of
// columns run on the pool, each adding into its own region (no cache line shared between blocks).
template <class Value>
std::vector<double> sum_by_class(const Matrix& x, const std::vector<std::uint64_t>& y, std::size_t k, Value value) {
  const std::size_t n = x.rows(), p = x.cols();
  const std::size_t tile = std::max<std::size_t>(1, kRowTileBytes / (p * sizeof(double)));
  const std::size_t blocks = (p + kColumnBlock - 1) / kColumnBlock;
  // Block b, class c, column begin + t at (b * k + c) * kColumnBlock + t.
  std::vector<double> blocked(blocks * k * kColumnBlock, 0.0);
  const double* data = x.data();
  const std::uint64_t* label = y.data();
  for (std::size_t first = 0; first < n; first += tile) {
    const std::size_t last = std::min(n, first + tile);
    parallel_run(blocks, [&](std::size_t b) {
      const std::size_t begin = b * kColumnBlock, width = std::min(p, begin + kColumnBlock) - begin;
      double* region = blocked.data() + b * k * kColumnBlock;
      for (std::size_t i = first; i < last; ++i) {
        const double* row = data + i * p + begin;
        double* s = region + label[i] * kColumnBlock;
        for (std::size_t t = 0; t < width; ++t) s[t] += value(row[t], label[i], begin + t);
      }
    }, Grain::Fine);
  }
  std::vector<double> sums(k * p);
  for (std::size_t b = 0; b < blocks; ++b)
    for (std::size_t c = 0; c < k; ++c)
      for (std::size_t j = b * kColumnBlock; j < std::min(p, (b + 1) * kColumnBlock); ++j)
        sums[c * p + j] = blocked[(b * k + c) * kColumnBlock + (j - b * kColumnBlock)];
  return sums;
}

}  // namespace

Result<TrainedModelPtr> GaussianNB::train_classif(const ClassificationTask& task) const {
  if (auto refused = reject_sample_weights("GaussianNB", task)) return std::move(*refused);
  if (auto nan = find_nan(task.x())) return std::move(*nan);
  const Matrix& x = task.x();
  const std::size_t k = task.n_classes(), p = x.cols(), n = x.rows();
  std::vector<double> count(k, 0.0);
  for (std::uint64_t label : task.y()) count[label] += 1.0;
  // Class-major sums (class c, column j at c * p + j), copied into the model's lists at the end.
  std::vector<double> mean = sum_by_class(x, task.y(), k, [](double v, std::uint64_t, std::size_t) { return v; });
  for (std::size_t c = 0; c < k; ++c)
    if (count[c] > 0.0)
      for (std::size_t j = 0; j < p; ++j) mean[c * p + j] = mean[c * p + j] / count[c];
  const double* means_flat = mean.data();
  std::vector<double> variance =
      sum_by_class(x, task.y(), k, [means_flat, p](double v, std::uint64_t c, std::size_t j) {
        const double d = v - means_flat[c * p + j];
        return d * d;
      });
  for (std::size_t c = 0; c < k; ++c)
    if (count[c] > 0.0)
      for (std::size_t j = 0; j < p; ++j) variance[c * p + j] = variance[c * p + j] / count[c];
  if (!all_finite(mean) || !all_finite(variance)) return non_finite_fit(id(), task, "per-class statistics");
  auto model = std::make_unique<TrainedGaussianNB>();
  model->means.resize(k);
  model->variances.resize(k);
  for (std::size_t c = 0; c < k; ++c) {
    model->means[c].assign(mean.begin() + c * p, mean.begin() + (c + 1) * p);
    model->variances[c].assign(variance.begin() + c * p, variance.begin() + (c + 1) * p);
  }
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
