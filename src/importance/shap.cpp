/*
 * Explains each row of a task's matrix by permutation sampling. Against every background row,
 * three passes switch the features one at a time from background values to the explained row's
 * values, and each feature is credited the output change its switch causes, averaged over all
 * passes. explain_shap draws the background and computes the base value. It then records each
 * row's starting order-stream state serially and explains the rows in parallel blocks through
 * permutation_shap_row. That function queues its perturbed rows into batches and predicts them in
 * evaluation order, and the extractors turn each prediction into the explained number.
 */
#include "importance/shap.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "platform/parallel.hpp"

namespace torvo {

namespace {

// Upper bound on the doubles of one batch of perturbed rows (about 2 MB per working thread).
constexpr std::size_t kBatchValues = std::size_t{1} << 18;
// Rows explained per block: bounds the saved stream states while the block runs in parallel.
constexpr std::size_t kRowsPerBlock = 4096;

// Shared refusal for a target class beyond the probability columns, or for a probability matrix
// with no rows.
TorvoError target_class_out_of_range(std::uint64_t target_class) {
  return TorvoError::invalid_parameter("target_class " + std::to_string(target_class) + " out of range");
}

// The explained number of every row of a prediction of `n_rows` rows, with the extractors' refusals.
Result<std::vector<double>> extract_outputs(const Prediction& prediction, const ShapOutput& output,
                                            std::size_t n_rows) {
  std::vector<double> out(n_rows);
  if (output.classifier) {
    const auto* classif = std::get_if<ClassificationPrediction>(&prediction);
    if (classif == nullptr || !classif->probabilities) {
      return TorvoError::incompatible_prediction("Requires probabilities");
    }
    const Matrix& proba = *classif->probabilities;
    // A row count that differs from the input's is treated as a broken invariant and thrown rather
    // than returned.
    if (proba.rows() != n_rows) throw InternalFailure("model returned a probability row count other than its input's");
    // With zero rows the column count is not checked, so an empty prediction yields an empty
    // vector even for an out-of-range class.
    if (n_rows > 0 && proba.cols() <= output.target_class) return target_class_out_of_range(output.target_class);
    for (std::size_t r = 0; r < n_rows; ++r) out[r] = proba(r, static_cast<std::size_t>(output.target_class));
    return out;
  }
  const auto* regress = std::get_if<RegressionPrediction>(&prediction);
  if (regress == nullptr) return TorvoError::incompatible_prediction("Expected regression");
  if (regress->predicted.size() != n_rows) throw InternalFailure("model returned a prediction count other than its input's");
  std::copy(regress->predicted.begin(), regress->predicted.end(), out.begin());
  return out;
}

// Reads only row 0. explain_shap passes it the one-row prediction of the explained row itself.
Result<double> extract_one(const Prediction& prediction, const ShapOutput& output) {
  return output.classifier ? tree_shap_classif(prediction, output.target_class) : tree_shap_regress(prediction);
}

struct RowExplanation {
  std::vector<double> contributions;
  double model_output = 0.0;
};

}  // namespace

Result<double> tree_shap_classif(const Prediction& prediction, std::uint64_t target_class) {
  const auto* classif = std::get_if<ClassificationPrediction>(&prediction);
  if (classif == nullptr || !classif->probabilities) {
    return TorvoError::incompatible_prediction("Requires probabilities");
  }
  const Matrix& proba = *classif->probabilities;
  // A prediction with no probability rows is refused as out of range as well.
  if (proba.rows() == 0 || proba.cols() <= target_class) return target_class_out_of_range(target_class);
  return proba(0, static_cast<std::size_t>(target_class));
}

Result<double> tree_shap_regress(const Prediction& prediction) {
  const auto* regress = std::get_if<RegressionPrediction>(&prediction);
  if (regress == nullptr) return TorvoError::incompatible_prediction("Expected regression");
  if (regress->predicted.empty()) throw InternalFailure("model returned no prediction for a row");
  return regress->predicted.front();
}

// The seed is fixed, so for a given n_rows every call keeps the same prefix of one shuffle. For
// example, n_background 100 over 1,000 rows keeps the first 100 shuffled indices, and n_background
// of at least n_rows keeps every row in shuffled order.
std::vector<std::size_t> sample_background_indices(std::size_t n_rows, std::uint64_t n_background) {
  std::vector<std::size_t> indices(n_rows);
  std::iota(indices.begin(), indices.end(), std::size_t{0});
  if (n_rows >= 2) {
    RandomStream stream = RandomStream::seeded(kShapBackgroundSeed);
    stream.permute(indices);
  }
  if (n_background < n_rows) indices.resize(static_cast<std::size_t>(n_background));
  return indices;
}

Matrix row_as_array(std::span<const double> values) {
  return Matrix(1, values.size(), MatrixValues(values.begin(), values.end()));
}

Result<std::vector<double>> permutation_shap_row(const TrainedModel& model, std::span<const double> row,
                                                 std::span<const std::size_t> background, const Matrix& source,
                                                 std::size_t n_features, RandomStream& stream,
                                                 const ShapOutput& output) {
  const std::size_t p = n_features;
  std::vector<double> phi(p, 0.0);
  std::vector<std::size_t> order(p);
  std::iota(order.begin(), order.end(), std::size_t{0});

  // The working rows of all passes, in evaluation order, are predicted in batches of bounded size.
  // A batch row either starts a pass (the background row itself) or has just switched feature j.
  constexpr std::size_t kPassStart = static_cast<std::size_t>(-1);
  // Example: 100 background rows and 10 features give 3 * 100 * 11 = 3,300 rows. Since 2^18 / 10 =
  // 26,214 exceeds that, one batch holds them all. A batch has at least one row even when the
  // background is empty.
  const std::size_t total_rows = 3 * background.size() * (p + 1);
  const std::size_t batch_rows =
      std::max<std::size_t>(1, std::min(total_rows, kBatchValues / std::max<std::size_t>(p, 1)));
  Matrix batch(batch_rows, p);
  std::vector<std::size_t> switched(batch_rows);
  std::size_t filled = 0;
  // prev survives across flushes as the output of the previous row in evaluation order, so a pass
  // split between two batches is still credited correctly.
  double prev = 0.0;
  std::vector<double> z(p);

  auto flush = [&]() -> Status {
    if (filled == 0) return ok_status();
    // Only the final flush can be partial, because push flushes exactly when the batch is full, so
    // shrinking batch here is never followed by another push.
    if (filled < batch_rows) batch = Matrix(filled, p, MatrixValues(batch.data(), batch.data() + filled * p));
    TORVO_TRY_ASSIGN(const Prediction prediction, model.predict(batch));
    TORVO_TRY_ASSIGN(const std::vector<double> outputs, extract_outputs(prediction, output, filled));
    for (std::size_t r = 0; r < filled; ++r) {
      // A pass-start row only sets prev, and each switch row adds its output minus the previous
      // row's output. A pass's credits therefore sum to the fully switched row's output minus the
      // background row's output.
      if (switched[r] != kPassStart) phi[switched[r]] = (outputs[r] - prev) + phi[switched[r]];
      prev = outputs[r];
    }
    filled = 0;
    return ok_status();
  };
  auto push = [&](std::size_t feature) -> Status {
    // z is copied into the batch, so later switches in the same pass leave rows already queued
    // unchanged.
    std::copy(z.begin(), z.end(), batch.row_mut(filled).begin());
    switched[filled++] = feature;
    return filled == batch_rows ? flush() : ok_status();
  };

  for (std::size_t b : background) {
    for (int pass = 0; pass < 3; ++pass) {
      // order is not reset between passes; each permute reshuffles the previous order. With fewer
      // than two features nothing is drawn, and explain_shap's stream advance uses the same
      // condition.
      if (p >= 2) stream.permute(order);
      const auto bg = source.row(b);
      // Each pass restarts from the background row, which undoes the previous pass's switches.
      std::copy(bg.begin(), bg.end(), z.begin());
      TORVO_TRY(push(kPassStart));
      for (std::size_t k = 0; k < p; ++k) {
        const std::size_t j = order[k];
        z[j] = row[j];
        TORVO_TRY(push(j));
      }
    }
  }
  TORVO_TRY(flush());
  // With an empty background, passes is 0 and every contribution becomes 0/0, which is NaN.
  const double passes = static_cast<double>(3 * background.size());
  for (double& v : phi) v = v / passes;
  return phi;
}

std::vector<std::pair<std::string, double>> global_importance_from(const Matrix& contributions,
                                                                   const std::vector<std::string>& names,
                                                                   std::size_t n_features) {
  const std::size_t n_records = contributions.rows();
  // With no rows the divisor is 1, so every importance is 0.
  const double divisor = n_records == 0 ? 1.0 : static_cast<double>(n_records);
  // Names or features beyond the shorter of the two lists are dropped.
  const std::size_t count = std::min(n_features, names.size());
  std::vector<std::pair<std::string, double>> out;
  out.reserve(count);
  for (std::size_t j = 0; j < count; ++j) {
    double sum = 0.0;
    for (std::size_t r = 0; r < n_records; ++r) sum += std::fabs(contributions(r, j));
    out.emplace_back(names[j], sum / divisor);
  }
  return out;
}

Result<ShapExplanation> explain_shap(const TrainedModel& model, const Task& task, const ShapOutput& output,
                                     std::uint64_t n_background) {
  const Matrix& x = task.x();
  const std::size_t n = x.rows();
  const std::size_t p = x.cols();

  const std::vector<std::size_t> background = sample_background_indices(n, n_background);
  const Matrix background_rows = x.select_rows(background);
  TORVO_TRY_ASSIGN(const Prediction background_prediction, model.predict(background_rows));
  TORVO_TRY_ASSIGN(const std::vector<double> background_outputs,
                   extract_outputs(background_prediction, output, background_rows.rows()));
  double base_sum = -0.0;
  for (double v : background_outputs) base_sum += v;
  // When the background is empty this mean is 0/0, which is NaN; for n == 0 the result takes 0.0
  // instead.
  const double base_value = base_sum / static_cast<double>(background_outputs.size());

  ShapExplanation result;
  result.values = Matrix(n, p);
  result.model_outputs.resize(n);
  result.base_value = n == 0 ? 0.0 : base_value;
  result.feature_names = task.feature_names();

  // One order stream serves all rows in row order. Its draws never depend on a prediction, so each
  // row's starting state is recorded first and the rows are then explained in parallel.
  RandomStream stream = RandomStream::seeded(kShapOrderSeed);
  // scratch has p entries, so permuting it consumes the stream as permuting one pass's feature
  // order would.
  std::vector<std::size_t> scratch(p);
  std::vector<RandomStream> starts;
  for (std::size_t block = 0; block < n; block += kRowsPerBlock) {
    const std::size_t block_rows = std::min(kRowsPerBlock, n - block);
    starts.clear();
    for (std::size_t i = 0; i < block_rows; ++i) {
      // Each row's start is recorded, then the stream advances by the 3 * |background| permutes
      // that row will make, under the same p >= 2 condition as permutation_shap_row. Without this
      // advance, every row would see the same feature orders.
      starts.push_back(stream);
      if (p >= 2) {
        for (std::size_t pass = 0; pass < 3 * background.size(); ++pass) stream.permute(scratch);
      }
    }
    // The rows of one block run in parallel. An error returns at once, and later blocks are not
    // explained.
    auto explained = parallel_map(block_rows, [&](std::size_t i) -> Result<RowExplanation> {
      const auto row = x.row(block + i);
      // The row's own output comes from a one-row predict, separate from the batched perturbed
      // rows.
      TORVO_TRY_ASSIGN(const Prediction own, model.predict(row_as_array(row)));
      TORVO_TRY_ASSIGN(const double model_output, extract_one(own, output));
      // Each row gets its own copy because permutation_shap_row advances the stream it is given,
      // and rows running in parallel must not share one.
      RandomStream row_stream = starts[i];
      TORVO_TRY_ASSIGN(std::vector<double> phi,
                       permutation_shap_row(model, row, background, x, p, row_stream, output));
      return RowExplanation{std::move(phi), model_output};
    });
    if (!explained.ok()) return std::move(explained).error();
    for (std::size_t i = 0; i < block_rows; ++i) {
      const RowExplanation& row = explained.value()[i];
      std::copy(row.contributions.begin(), row.contributions.end(), result.values.row_mut(block + i).begin());
      result.model_outputs[block + i] = row.model_output;
    }
  }
  // Global importance is computed once, after every block, from the full contribution matrix.
  result.global_importance = global_importance_from(result.values, result.feature_names, p);
  return result;
}

}  // namespace torvo
