#include "learner/linear/logistic_regression.hpp"

#include <cmath>
#include <utility>

#include "learner/finite_fit.hpp"
#include "learner/linear/standardize.hpp"
#include "learner/nan_guard.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {

constexpr std::size_t kBlockRows = 2048;
constexpr std::size_t kParallelMinCells = 1 << 17;  // rows × columns below which one thread is faster

double logistic(double s) { return 1.0 / (std::exp(-s) + 1.0); }

// e_i = (q_i − t_i)·w_i for rows [begin, end): four rows side by side, each score summed in column
// order from the intercept.
void row_errors(const Matrix& z, std::span<const double> t, const std::vector<double>* weights,
                const std::vector<double>& w, std::size_t begin, std::size_t end, double* e) {
  const std::size_t p = z.cols();
  const double b = w[p];
  auto finish = [&](std::size_t i, double s) {
    const double err = logistic(s) - t[i];
    e[i] = weights != nullptr ? err * (*weights)[i] : err;
  };
  std::size_t i = begin;
  for (; i + 4 <= end; i += 4) {
    const double* r0 = z.data() + i * p;
    const double* r1 = r0 + p;
    const double* r2 = r1 + p;
    const double* r3 = r2 + p;
    double s0 = b, s1 = b, s2 = b, s3 = b;
    for (std::size_t j = 0; j < p; ++j) {
      const double wj = w[j];
      s0 = s0 + r0[j] * wj;
      s1 = s1 + r1[j] * wj;
      s2 = s2 + r2[j] * wj;
      s3 = s3 + r3[j] * wj;
    }
    finish(i, s0);
    finish(i + 1, s1);
    finish(i + 2, s2);
    finish(i + 3, s3);
  }
  for (; i < end; ++i) {
    const double* r = z.data() + i * p;
    double s = b;
    for (std::size_t j = 0; j < p; ++j) s = s + r[j] * w[j];
    finish(i, s);
  }
}

}  // namespace

std::vector<double> train_binary(const Matrix& z, std::span<const double> targets, const std::vector<double>* weights,
                                 double learning_rate, double tol, std::uint64_t max_iter) {
  const std::size_t n = z.rows(), p = z.cols();
  std::vector<double> w(p + 1, 0.0);
  double total = static_cast<double>(n);
  if (weights != nullptr) {
    total = -0.0;
    for (double v : *weights) total += v;
  }
  if (max_iter == 0) return w;
  std::vector<double> g(p + 1), e(n);
  const bool parallel = n * (p + 1) >= kParallelMinCells;
  const std::size_t blocks = (n + kBlockRows - 1) / kBlockRows;
  for (std::uint64_t step = 0; step < max_iter; ++step) {
    // The rows' errors are independent; the gradient then adds them up in row order.
    if (parallel) {
      parallel_run(blocks, [&](std::size_t bl) {
        row_errors(z, targets, weights, w, bl * kBlockRows, std::min(n, (bl + 1) * kBlockRows), e.data());
      });
    } else {
      row_errors(z, targets, weights, w, 0, n, e.data());
    }
    std::fill(g.begin(), g.end(), 0.0);
    double* gp = g.data();
    for (std::size_t i = 0; i < n; ++i) {
      const double* r = z.data() + i * p;
      const double ei = e[i];
      for (std::size_t j = 0; j < p; ++j) gp[j] += r[j] * ei;
      gp[p] += ei;
    }
    double m = 0.0;
    for (std::size_t j = 0; j <= p; ++j) {
      g[j] = g[j] / total;
      w[j] = w[j] - learning_rate * g[j];
      const double a = std::fabs(g[j]);
      if (a > m) m = a;  // NaN skipped
    }
    if (m < tol) break;
  }
  return w;
}

Result<TrainedModelPtr> LogisticRegression::train_classif(const ClassificationTask& task) const {
  if (auto nan = find_nan(task.x())) return std::move(*nan);
  const auto& weights = task.weights();
  const std::vector<double>* wp = weights ? &*weights : nullptr;
  auto model = std::make_unique<TrainedLogisticRegression>();
  Standardization stats = standardization(task.x(), wp);
  const Matrix z = standardized(task.x(), stats);
  model->n_classes = task.n_classes();
  const std::vector<std::uint64_t> classes = one_vs_rest_classes(model->n_classes);
  // The binary models are independent: one pool task each, kept in class order.
  auto fitted = parallel_map(classes.size(), [&](std::size_t k) -> Result<std::vector<double>> {
    std::vector<double> targets(task.n_rows());
    for (std::size_t i = 0; i < targets.size(); ++i) targets[i] = task.y()[i] == classes[k] ? 1.0 : 0.0;
    return train_binary(z, targets, wp, learning_rate, tol, max_iter);
  });
  TORVO_TRY_ASSIGN(model->classifiers, std::move(fitted));
  model->feature_names = task.feature_names();
  model->scale_means = std::move(stats.means);
  model->scale_stds = std::move(stats.stds);
  // The step size is fixed for users (no setting of the class), so only the data is named.
  if (!model->parameters_finite()) return non_finite_fit(id(), task, "coefficients");
  return TrainedModelPtr(std::move(model));
}

Result<Prediction> TrainedLogisticRegression::predict(const Matrix& x) const {
  const std::size_t k = n_classes;
  return predict_rows(x, k, [k](std::vector<double>& s, double* row) -> std::uint64_t {
    if (k == 2) {
      const double q = logistic(s[0]);
      row[0] = 1.0 - q;
      row[1] = q;
      return q >= 0.5 ? 1 : 0;
    }
    std::vector<double>& q = s;  // the scores become probabilities in place
    double total = 0.0;
    for (double& v : q) {
      v = logistic(v);
      total += v;
    }
    for (std::size_t c = 0; c < k; ++c) row[c] = total > 0.0 ? q[c] / total : 1.0 / static_cast<double>(k);
    return argmax_ties_high(q);
  });
}

std::unique_ptr<SerializableModel> TrainedLogisticRegression::to_serializable() const {
  return std::make_unique<TrainedLogisticRegression>(*this);
}

Result<std::unique_ptr<SerializableModel>> read_logistic_regression_record(JsonReader& r) {
  auto model = std::make_unique<TrainedLogisticRegression>();
  TORVO_TRY(model->read_fields(r, "struct TrainedLogisticRegression", false));
  return std::unique_ptr<SerializableModel>(std::move(model));
}

}  // namespace torvo
