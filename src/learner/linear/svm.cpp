/*
 * Trains the linear SVM one-vs-rest on standardised features and predicts from its decision
 * values. train_classif refuses sample weights and NaN features, standardises the matrix once,
 * then runs train_binary_svm for each entry of one_vs_rest_classes in parallel with ±1 labels. The
 * fitted weight vectors, each with its bias last, are stored together with the column means and
 * deviations, and the whole model is refused if any parameter is not finite.
 */
#include "learner/linear/svm.hpp"

#include <cmath>
#include <numeric>
#include <utility>

#include "learner/finite_fit.hpp"
#include "learner/linear/standardize.hpp"
#include "learner/nan_guard.hpp"
#include "platform/parallel.hpp"
#include "platform/random_stream.hpp"

namespace torvo {

std::vector<double> train_binary_svm(const Matrix& z, std::span<const double> labels, std::uint64_t max_iter,
                                     std::uint64_t seed, double c, double learning_rate) {
  const std::size_t n = z.rows(), p = z.cols();
  // The p + 1 weights keep the bias last; with no epochs or no rows all stay 0, and the early
  // return also keeps λ from dividing by n = 0.
  std::vector<double> w(p + 1, 0.0);
  auto rng = RandomStream::seeded(seed);
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  if (max_iter == 0 || n == 0) return w;
  const double lambda = 1.0 / (c * static_cast<double>(n));
  double* wp = w.data();
  double b = 0.0;
  for (std::uint64_t t = 0; t < max_iter; ++t) {
    rng.permute(order);  // draws nothing for fewer than 2 rows
    // Example: learning_rate 0.01 at epoch t = 100 gives η = 0.01 / 2 = 0.005; with c = 1 and n =
    // 100, λ = 0.01 and the shrink factor f = 1 − 0.00005.
    const double eta = learning_rate / (1.0 + 0.01 * static_cast<double>(t));
    const double f = 1.0 - lambda * eta;
    for (std::uint32_t i : order) {
      const double* r = z.data() + static_cast<std::size_t>(i) * p;
      const double y = labels[i];
      double s = b;
      for (std::size_t j = 0; j < p; ++j) s = s + wp[j] * r[j];
      // The bias b is stepped on a margin violation but never shrunk, unlike the feature weights.
      if (y * s < 1.0) {
        const double step = eta * y;
        for (std::size_t j = 0; j < p; ++j) wp[j] = f * wp[j] + step * r[j];
        b = b + step;
      } else {
        for (std::size_t j = 0; j < p; ++j) wp[j] = f * wp[j];
      }
    }
  }
  w[p] = b;
  return w;
}

Result<TrainedModelPtr> LinearSVM::train_classif(const ClassificationTask& task) const {
  if (auto refusal = reject_sample_weights("LinearSVM", task)) return std::move(*refusal);
  if (auto nan = find_nan(task.x())) return std::move(*nan);
  auto model = std::make_unique<TrainedLinearSVM>();
  // Unweighted statistics, since weights were refused; the default rule turns a constant column's
  // zero deviation into 1.0.
  Standardization stats = standardization(task.x(), nullptr);
  const Matrix z = standardized(task.x(), stats);
  model->n_classes = task.n_classes();
  const std::vector<std::uint64_t> classes = one_vs_rest_classes(model->n_classes);
  // Each machine has its own generator: one pool task each, kept in class order.
  auto fitted = parallel_map(classes.size(), [&](std::size_t k) -> Result<std::vector<double>> {
    std::vector<double> labels(task.n_rows());
    // Machine k treats class classes[k] as +1 and every other class as −1.
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = task.y()[i] == classes[k] ? 1.0 : -1.0;
    return train_binary_svm(z, labels, max_iter, seed + static_cast<std::uint64_t>(k) /* wraps */, c, learning_rate);
  });
  TORVO_TRY_ASSIGN(model->classifiers, std::move(fitted));
  model->feature_names = task.feature_names();
  model->scale_means = std::move(stats.means);
  model->scale_stds = std::move(stats.stds);
  if (!model->parameters_finite()) {
    // c reaches the weights through the shrink factor 1 − η/(c·n): at fault when that is not finite
    // or when c ≤ 0 turns shrinking into growth.
    const double lambda = 1.0 / (c * static_cast<double>(task.n_rows()));
    return non_finite_fit(id(), task, "coefficients",
                          {FitSetting{"c", c, !(c > 0.0 && std::isfinite(lambda))},
                           finite_setting("learning_rate", learning_rate)});
  }
  return TrainedModelPtr(std::move(model));
}

Result<Prediction> TrainedLinearSVM::predict(const Matrix& x) const {
  const std::size_t k = n_classes;
  return predict_rows(x, k, [k](std::vector<double>& d, double* row) -> std::uint64_t {
    if (k == 2) {
      // When exp(−d) overflows for a very negative d, q becomes 0 and the row is [1, 0].
      const double q = 1.0 / (std::exp(-d[0]) + 1.0);
      row[0] = 1.0 - q;
      row[1] = q;
      return d[0] >= 0.0 ? 1 : 0;
    }
    // Each class's probability depends on every machine's decision value through the softmax.
    const std::vector<double> proba = softmax(d);
    std::copy(proba.begin(), proba.end(), row);
    return argmax_ties_high(d);
  });
}

std::unique_ptr<SerializableModel> TrainedLinearSVM::to_serializable() const {
  return std::make_unique<TrainedLinearSVM>(*this);
}

Result<std::unique_ptr<SerializableModel>> read_linear_svm_record(JsonReader& r) {
  auto model = std::make_unique<TrainedLinearSVM>();
  TORVO_TRY(model->read_fields(r, "struct TrainedLinearSVM", true));
  return std::unique_ptr<SerializableModel>(std::move(model));
}

}  // namespace torvo
