#include "learner/linear/logistic_regression.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "learner/finite_fit.hpp"
#include "learner/linear/standardize.hpp"
#include "learner/nan_guard.hpp"
#include "learner/overflow_bound.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {

constexpr std::size_t kBlockRows = 2048;
// Gradient coordinates summed by one task: enough independent sums to keep the adder busy.
constexpr std::size_t kBlockCoordinates = 8;
constexpr std::size_t kParallelMinCells = 1 << 17;  // rows × columns below which one thread is faster

double logistic(double s) { return 1.0 / (std::exp(-s) + 1.0); }

// The descent reads the standardised matrix column by column: `columns` is z transposed (p × n), so
// a row block's scores and a coordinate's gradient sum both walk contiguous memory.

// e_i = (q_i − t_i)·w_i for rows [begin, end), each score summed in column order from the
// intercept. kScoreRows rows at a time keep their scores in registers across all columns.
constexpr std::size_t kScoreRows = 16;

void row_errors(const Matrix& columns, std::span<const double> t, const std::vector<double>* weights,
                const std::vector<double>& w, std::size_t begin, std::size_t end, double* e) {
  const std::size_t p = columns.rows(), n = columns.cols();
  const double b = w[p];
  std::size_t i = begin;
  for (; i + kScoreRows <= end; i += kScoreRows) {
    double s[kScoreRows];
    for (double& v : s) v = b;
    const double* col = columns.data() + i;
    for (std::size_t j = 0; j < p; ++j, col += n) {
      const double wj = w[j];
      for (std::size_t r = 0; r < kScoreRows; ++r) s[r] = s[r] + col[r] * wj;
    }
    std::copy(s, s + kScoreRows, e + i);
  }
  for (; i < end; ++i) {
    double s = b;
    for (std::size_t j = 0; j < p; ++j) s = s + columns(j, i) * w[j];
    e[i] = s;
  }
  for (i = begin; i < end; ++i) {
    const double err = logistic(e[i]) - t[i];
    e[i] = weights != nullptr ? err * (*weights)[i] : err;
  }
}

// g_j = Σ_i z_ij·e_i for the coordinates j of the block starting at `first` (the intercept's z_ij
// being 1), each summed from 0 in row order.
void add_gradient(const Matrix& columns, const std::vector<double>& e, std::size_t first, double* g) {
  const std::size_t p = columns.rows(), n = columns.cols();
  const std::size_t last = std::min(first + kBlockCoordinates, p + 1);
  const double* col[kBlockCoordinates];
  for (std::size_t j = first; j < last; ++j) col[j - first] = j < p ? columns.data() + j * n : nullptr;
  double sums[kBlockCoordinates] = {};
  const std::size_t width = last - first;
  if (width == kBlockCoordinates && last <= p) {  // a fixed count keeps the sums in registers
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < kBlockCoordinates; ++j) sums[j] += col[j][i] * e[i];
  } else {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < width; ++j) sums[j] += col[j] != nullptr ? col[j][i] * e[i] : e[i];
  }
  for (std::size_t j = 0; j < width; ++j) g[first + j] = sums[j];
}

std::vector<double> descend(const Matrix& columns, std::span<const double> targets, const std::vector<double>* weights,
                            double learning_rate, double tol, std::uint64_t max_iter) {
  const std::size_t p = columns.rows(), n = columns.cols();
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
  const std::size_t coordinate_blocks = (p + 1 + kBlockCoordinates - 1) / kBlockCoordinates;
  for (std::uint64_t step = 0; step < max_iter; ++step) {
    // The rows' errors are independent; the gradient then adds them up in row order, each
    // coordinate on its own, so blocks of coordinates are summed side by side.
    if (parallel) {
      parallel_run(blocks, [&](std::size_t bl) {
        row_errors(columns, targets, weights, w, bl * kBlockRows, std::min(n, (bl + 1) * kBlockRows), e.data());
      });
      parallel_run(
          coordinate_blocks, [&](std::size_t c) { add_gradient(columns, e, c * kBlockCoordinates, g.data()); },
          Grain::Fine);
    } else {
      row_errors(columns, targets, weights, w, 0, n, e.data());
      for (std::size_t c = 0; c < coordinate_blocks; ++c) add_gradient(columns, e, c * kBlockCoordinates, g.data());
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

}  // namespace

std::vector<double> train_binary(const Matrix& z, std::span<const double> targets, const std::vector<double>* weights,
                                 double learning_rate, double tol, std::uint64_t max_iter) {
  return descend(z.transpose(), targets, weights, learning_rate, tol, max_iter);
}

Result<TrainedModelPtr> LogisticRegression::train_classif(const ClassificationTask& task) const {
  if (auto nan = find_nan(task.x())) return std::move(*nan);
  // The gradient is divided by the weights' total.
  if (auto refused = weight_total_overflow(task, "coefficients")) return std::move(*refused);
  const auto& weights = task.weights();
  const std::vector<double>* wp = weights ? &*weights : nullptr;
  auto model = std::make_unique<TrainedLogisticRegression>();
  Standardization stats = standardization(task.x(), wp);
  const Matrix columns = standardized(task.x(), stats).transpose();  // shared by every binary model
  model->n_classes = task.n_classes();
  const std::vector<std::uint64_t> classes = one_vs_rest_classes(model->n_classes);
  // The binary models are independent: one pool task each, kept in class order.
  auto fitted = parallel_map(classes.size(), [&](std::size_t k) -> Result<std::vector<double>> {
    std::vector<double> targets(task.n_rows());
    for (std::size_t i = 0; i < targets.size(); ++i) targets[i] = task.y()[i] == classes[k] ? 1.0 : 0.0;
    return descend(columns, targets, wp, learning_rate, tol, max_iter);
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
