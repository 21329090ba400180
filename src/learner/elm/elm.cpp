/*
 * Trains and applies the extreme learning machine. Training standardises each column and draws the
 * hidden weights and biases from the seed through random_hidden_layer. It then streams hidden
 * activations, block by block, into upper_gram to form HᵀH and HᵀT without ever storing H, adds
 * the regularization to the diagonal and solves for the output weights with solve_pivoted. For
 * classification the right-hand side comes from per-chunk class sums instead of an extra gram
 * column. Prediction repeats the standardise, hidden layer and output steps in parallel row blocks
 * and, for a classifier, applies a softmax and takes the most probable class.
 */
#include "learner/elm/elm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "learner/finite_fit.hpp"
#include "learner/linear/normal_equations.hpp"
#include "learner/linear/standardize.hpp"
#include "learner/nan_guard.hpp"
#include "learner/setting_limits.hpp"
#include "platform/parallel.hpp"
#include "platform/random_stream.hpp"

namespace torvo {

namespace {

// Rows per parallel task in predict; each task allocates its own scratch vectors.
constexpr std::size_t kPredictBlockRows = 512;
constexpr std::string_view kOutputWeights = "output weights";

double activate(Activation a, double z) {
  switch (a) {
    // Written as 1/(e^{-z}+1): for very negative z the exp overflows to infinity and the result is
    // 0, and for large z it tends to 1, so no NaN arises.
    case Activation::Sigmoid: return 1.0 / (std::exp(-z) + 1.0);
    case Activation::Tanh: return std::tanh(z);
    case Activation::Relu: return z > 0.0 ? z : 0.0;
  }
  // A value outside the three enumerators passes through unchanged.
  return z;
}

// One row's hidden outputs: activation(Σ_f z_f·W[f][h] + b_h), the products summed in feature order.
void hidden_row(const double* z, const Matrix& w, const std::vector<double>& b, Activation a, double* out) {
  const std::size_t n_hidden = b.size();
  // The products are accumulated into out, so it must start at zero.
  std::fill(out, out + n_hidden, 0.0);
  for (std::size_t f = 0; f < w.rows(); ++f) {
    const double zf = z[f];
    // W is feature-major, so feature f's weights for all units are contiguous.
    const double* wf = w.data() + f * n_hidden;
    for (std::size_t h = 0; h < n_hidden; ++h) out[h] += zf * wf[h];
  }
  for (std::size_t h = 0; h < n_hidden; ++h) out[h] = activate(a, out[h] + b[h]);
}

// The targets: one-hot class columns, or the one value column.
struct Targets {
  // k stays 1 for regression's single value column; a non-null labels pointer is what selects the
  // classification path.
  std::size_t k = 1;
  const std::vector<std::uint64_t>* labels = nullptr;
  const std::vector<double>* values = nullptr;
};

template <class Task>
Result<TrainedModelPtr> train(const ExtremeLearningMachine& elm, const Task& task, const Targets& targets,
                              bool is_classifier) {
  if (elm.n_hidden == 0) {
    return TorvoError::invalid_parameter(
        "elm n_hidden must be at least 1 (got 0): with no hidden units there is nothing to regress the outputs on");
  }
  // The solve keeps n_hidden x n_hidden cells (the gram matrix, twice); the input weights, class sums
  // and output weights are smaller.
  TORVO_TRY_ASSIGN(const std::uint64_t cells, setting_product("n_hidden", elm.n_hidden, elm.n_hidden, elm.n_hidden));
  TORVO_TRY(check_setting_storage("n_hidden", elm.n_hidden, cells, 2 * sizeof(double)));
  // Any NaN in x is refused before standardisation or drawing the hidden layer.
  if (auto nan = find_nan(task.x())) return std::move(*nan);
  const auto& weights = task.weights();
  const std::vector<double>* wp = weights ? &*weights : nullptr;
  const Matrix& x = task.x();
  const std::size_t p = x.cols(), n_hidden = elm.n_hidden, k = targets.k;
  auto model = std::make_unique<TrainedELM>();
  Standardization stats = standardization(x, wp, NoSpread::TinyDeviation);
  random_hidden_layer(n_hidden, elm.seed, p, model->input_weights, model->biases);
  // A = HᵀH (or Hᵀ·diag(w)·H) from the hidden rows of each block of rows; H itself is never stored.
  // B = HᵀT: a regression target is one more gram column; one-hot class targets make column c of B the
  // (weighted) sum of the hidden rows of class c, kept per row task and added in task order.
  const std::size_t n = x.rows();
  const bool classes = targets.labels != nullptr;
  // Rounds up: with 1000 rows and a chunk of 256 rows there would be 4 tasks, the last holding 232
  // rows.
  const std::size_t n_tasks = (n + kGramChunkRows - 1) / kGramChunkRows;
  // Each chunk accumulates into its own n_hidden × k slice, chosen by begin / kGramChunkRows, so
  // concurrent chunks share no accumulators and the slices are summed in a fixed order afterwards.
  std::vector<double> class_sums(classes ? n_tasks * n_hidden * k : 0, 0.0);
  // Regression appends the target as column n_hidden, so the gram's last column holds HᵀT.
  const Gram g = upper_gram(n, n_hidden, classes ? n_hidden : n_hidden + 1, wp, [&](std::size_t begin,
                                                                                    std::size_t rows, double* panel) {
    std::vector<double> z(p), hidden(n_hidden);
    double* sums = classes ? class_sums.data() + begin / kGramChunkRows * n_hidden * k : nullptr;
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t i = begin + r;
      const double* src = x.data() + i * p;
      for (std::size_t f = 0; f < p; ++f) z[f] = (src[f] - stats.means[f]) / stats.stds[f];
      hidden_row(z.data(), model->input_weights, model->biases, elm.activation, hidden.data());
      // The panel is unit-major with stride kGramBlockRows: unit h's value for row r sits at
      // h·kGramBlockRows + r.
      for (std::size_t h = 0; h < n_hidden; ++h) panel[h * kGramBlockRows + r] = hidden[h];
      if (classes) {
        const std::size_t c = (*targets.labels)[i];
        // Laid out as sums[h·k + c], the same row-major n_hidden × k shape as b; the row weight is
        // applied here because these sums do not go through the gram's weighting.
        for (std::size_t h = 0; h < n_hidden; ++h) sums[h * k + c] += wp != nullptr ? hidden[h] * (*wp)[i] : hidden[h];
      } else {
        panel[n_hidden * kGramBlockRows + r] = (*targets.values)[i];
      }
    }
  });
  std::vector<double> a(n_hidden * n_hidden), b(n_hidden * k);
  for (std::size_t i = 0; i < n_hidden; ++i) {
    // Only the upper triangle (i ≤ j) is read from the gram and mirrored, giving the full
    // symmetric matrix the solver takes.
    for (std::size_t j = i; j < n_hidden; ++j) a[i * n_hidden + j] = a[j * n_hidden + i] = g.at(i, j);
    a[i * n_hidden + i] += elm.regularization;  // the biases get no exemption
    if (!classes) b[i] = g.at(i, n_hidden);
  }
  if (classes) {
    // The first slice is copied, then later slices are added in task order, so the sum does not
    // depend on how the tasks were scheduled.
    std::copy(class_sums.begin(), class_sums.begin() + n_hidden * k, b.begin());
    for (std::size_t t = 1; t < n_tasks; ++t)
      for (std::size_t e = 0; e < n_hidden * k; ++e) b[e] += class_sums[t * n_hidden * k + e];
  }
  // Solves A·β = B for all k right-hand sides at once; β comes back n_hidden × k, row-major.
  Result<std::vector<double>> solved =
      solve_pivoted(std::move(a), n_hidden, std::move(b), k,
                    "singular system solving ELM output weights -- try increasing regularization");
  if (!solved.ok()) {
    // An infinite cell leaves its column's hidden inputs NaN: the cause, named before the symptom.
    if (auto cell = infinite_cell_refusal(x, kOutputWeights)) return std::move(*cell);
    return std::move(solved).error();
  }
  std::vector<double> beta = std::move(solved).value();
  // The means and standard deviations are checked too, since an infinite input value makes them
  // non-finite even when β is finite.
  if (!all_finite(beta) || !all_finite(stats.means) || !all_finite(stats.stds))
    return non_finite_fit(elm.id(), task, kOutputWeights, {finite_setting("regularization", elm.regularization)});
  model->output_weights = Matrix(n_hidden, k, MatrixValues(beta.begin(), beta.end()));
  model->activation = elm.activation;
  model->is_classifier = is_classifier;
  model->n_features = p;
  model->feature_mean = std::move(stats.means);
  model->feature_std = std::move(stats.stds);
  return TrainedModelPtr(std::move(model));
}

}  // namespace

void random_hidden_layer(std::uint64_t n_hidden, std::uint64_t seed, std::uint64_t n_features, Matrix& w,
                         std::vector<double>& b) {
  auto rng = RandomStream::seeded(seed);
  // W is drawn before b; changing this order would give a different hidden layer for the same
  // seed.
  w = Matrix::uninitialized(n_features, n_hidden);
  for (double& v : w.values_mut()) v = rng.double_in(-1.0, 1.0);  // (u + u) − 1, u from the top 52 bits
  b.resize(n_hidden);
  for (double& v : b) v = rng.double_in(-1.0, 1.0);
}

Result<TrainedModelPtr> ExtremeLearningMachine::train_classif(const ClassificationTask& task) const {
  Targets t;
  t.k = task.n_classes();
  t.labels = &task.y();
  return train(*this, task, t, true);
}

Result<TrainedModelPtr> ExtremeLearningMachine::train_regress(const RegressionTask& task) const {
  Targets t;
  t.values = &task.y();
  return train(*this, task, t, false);
}

Result<Prediction> TrainedELM::predict(const Matrix& x) const {
  if (x.cols() != n_features) return TorvoError::dimension_mismatch(n_features, x.cols());
  // Shapes are checked before any indexing, so a loaded record whose arrays disagree is refused
  // instead of being read out of bounds.
  TORVO_TRY(check());
  const std::size_t n = x.rows(), p = x.cols(), n_hidden = biases.size(), k = output_weights.cols();
  Matrix scores(n, k);
  const std::size_t blocks = (n + kPredictBlockRows - 1) / kPredictBlockRows;
  // Each task writes only its own rows of scores, so the tasks need no locking.
  parallel_run(blocks, [&](std::size_t bl) {
    std::vector<double> z(p), hidden(n_hidden);
    for (std::size_t i = bl * kPredictBlockRows; i < std::min(n, (bl + 1) * kPredictBlockRows); ++i) {
      const double* src = x.data() + i * p;
      for (std::size_t f = 0; f < p; ++f) z[f] = (src[f] - feature_mean[f]) / feature_std[f];
      hidden_row(z.data(), input_weights, biases, activation, hidden.data());
      double* out = scores.data() + i * k;
      for (std::size_t h = 0; h < n_hidden; ++h) {
        const double* beta = output_weights.data() + h * k;
        for (std::size_t c = 0; c < k; ++c) out[c] += hidden[h] * beta[c];
      }
    }
  });
  if (!is_classifier) {
    RegressionPrediction out;
    out.predicted.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.predicted[i] = scores(i, 0);
    return Prediction(std::move(out));
  }
  // The model's own softmax: the sum floored at 1e-300 (a NaN sum gives 1e-300 too).
  ClassificationPrediction out;
  out.predicted.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    double* row = scores.data() + i * k;
    // The largest non-NaN score is subtracted before exp; scores (2, 1) give m = 2, exp values 1
    // and 0.368, sum 1.368, probabilities 0.731 and 0.269.
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < k; ++c)
      if (!std::isnan(row[c]) && row[c] > m) m = row[c];
    double sum = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      row[c] = std::exp(row[c] - m);
      sum += row[c];
    }
    const double divisor = sum >= 1e-300 ? sum : 1e-300;
    std::size_t best = 0;
    for (std::size_t c = 0; c < k; ++c) {
      row[c] = row[c] / divisor;
      if (c > 0 && !(row[c] < row[best])) best = c;  // ties and NaN take the later class
    }
    out.predicted[i] = best;
  }
  // The probabilities were computed in place over the scores matrix.
  out.probabilities = std::move(scores);
  return Prediction(std::move(out));
}

std::unique_ptr<SerializableModel> TrainedELM::to_serializable() const { return std::make_unique<TrainedELM>(*this); }

}  // namespace torvo
