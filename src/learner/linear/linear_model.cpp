/*
 * Predictions, importances, the consistency check and the coefficient fields of the shared linear
 * regressor model. predict checks the column count and the weight count, then splits the rows into
 * fixed 4096-row blocks run on the pool. Each block writes only its own range of the output
 * vector, so the blocks need no locking. write_coefficients and read_coefficient_field handle the
 * same two fields, with field 0 being the weights and field 1 the names.
 */
#include "learner/linear/linear_model.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/parallel.hpp"
#include "serialize/array_field.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

namespace {

// Rows per pool task, fixed so the split never depends on the thread count.
constexpr std::size_t kPredictBlockRows = 4096;

// Four rows at a time: four independent sums, each in its row's column order.
void predict_rows(const Matrix& x, const std::vector<double>& w, std::size_t begin, std::size_t end, double* out) {
  const std::size_t p = x.cols();
  const double intercept = w[p];
  std::size_t i = begin;
  // Example: begin 0, end 10 gives rows 0–3 and 4–7 here and rows 8 and 9 in the tail loop. Both
  // paths add the intercept first and then the columns in order, so a row's value is the same on
  // either path.
  for (; i + 4 <= end; i += 4) {
    const double* r0 = x.data() + i * p;
    const double* r1 = r0 + p;
    const double* r2 = r1 + p;
    const double* r3 = r2 + p;
    double v0 = intercept, v1 = intercept, v2 = intercept, v3 = intercept;
    for (std::size_t j = 0; j < p; ++j) {
      const double wj = w[j];
      v0 = v0 + r0[j] * wj;
      v1 = v1 + r1[j] * wj;
      v2 = v2 + r2[j] * wj;
      v3 = v3 + r3[j] * wj;
    }
    out[i] = v0;
    out[i + 1] = v1;
    out[i + 2] = v2;
    out[i + 3] = v3;
  }
  for (; i < end; ++i) {
    const double* r = x.data() + i * p;
    double v = intercept;
    for (std::size_t j = 0; j < p; ++j) v = v + r[j] * w[j];
    out[i] = v;
  }
}

}  // namespace

Result<Prediction> LinearRegressorModel::predict(const Matrix& x) const {
  const std::size_t p = feature_names.size();
  if (x.cols() != p) return TorvoError::dimension_mismatch(p, x.cols());
  // This must come before the blocks run, because predict_rows reads w[p] and w[j] without
  // checking the size.
  if (weights.size() != p + 1) return record_fault(model_type(), "the weight count does not match the features");
  RegressionPrediction out;
  out.predicted.resize(x.rows());
  // This is a ceiling division: 5000 rows give 2 blocks, and the min below ends the second block
  // at row 5000.
  const std::size_t n_blocks = (x.rows() + kPredictBlockRows - 1) / kPredictBlockRows;
  parallel_run(n_blocks, [&](std::size_t b) {
    const std::size_t begin = b * kPredictBlockRows;
    predict_rows(x, weights, begin, std::min(x.rows(), begin + kPredictBlockRows), out.predicted.data());
  });
  return Prediction(std::move(out));
}

std::optional<FeatureImportanceList> LinearRegressorModel::feature_importance() const {
  const std::size_t p = feature_names.size();
  // The size test keeps the |w_j| reads in range. A missing intercept is tolerated here, since
  // only the p coefficients are read.
  if (p == 0 || weights.size() < p) return std::nullopt;
  double total = -0.0;
  for (std::size_t j = 0; j < p; ++j) total += std::fabs(weights[j]);
  // All-zero coefficients leave the total at ±0, which compares equal to 0.0, so no importances
  // are given instead of dividing by zero.
  if (total == 0.0) return std::nullopt;
  FeatureImportanceList out;
  out.reserve(p);
  for (std::size_t j = 0; j < p; ++j) out.emplace_back(feature_names[j], std::fabs(weights[j]) / total);
  return out;
}

Status LinearRegressorModel::check() const {
  if (weights.size() != feature_names.size() + 1) {
    return record_fault(model_type(), "weights has " + std::to_string(weights.size()) +
                                          " entries but the " + std::to_string(feature_names.size()) +
                                          " features need " + std::to_string(feature_names.size() + 1) +
                                          " (one per feature, then the intercept)");
  }
  return ok_status();
}

void LinearRegressorModel::write_coefficients(JsonWriter& w) const {
  w.key("weights");
  write_vector_field(w, weights);
  w.key("feature_names");
  w.write_string_list(feature_names);
}

Status LinearRegressorModel::read_coefficient_field(JsonReader& r, std::size_t field) {
  // The index is the position in the reader's field table: 0 for "weights", and anything else is
  // treated as "feature_names".
  if (field == 0) {
    TORVO_TRY_ASSIGN(weights, read_vector_field(r));
  } else {
    TORVO_TRY_ASSIGN(feature_names, r.read_string_list());
  }
  return ok_status();
}

}  // namespace torvo
