// What the linear classifiers (logistic regression, the linear support vector machine) share: the
// five-field trained layout, its record form, feature importances, and one-vs-rest training on the
// pool.
#pragma once

#include <cstdint>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "platform/parallel.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

class LinearClassifierModel : public SerializableModel {
 public:
  static constexpr std::size_t kPredictBlockRows = 1024;

  // One weight array per binary model (p coefficients of the standardised features, then the
  // intercept): one array for two classes, else one per class (class k against the rest).
  std::vector<std::vector<double>> classifiers;
  std::uint64_t n_classes = 0;
  std::vector<std::string> feature_names;
  std::vector<double> scale_means;
  std::vector<double> scale_stds;

  // For each feature the sum of |w_j| over the arrays, divided by the total; absent without
  // features or when the total is 0.
  std::optional<FeatureImportanceList> feature_importance() const override;
  // Array count matching n_classes, p + 1 entries per array, p statistics of each kind (none at all
  // where `statistics_optional`).
  Status check() const override;
  void write_fields(JsonWriter& w) const override;

  // Every weight and scale statistic is finite.
  bool parameters_finite() const;

  // Reads the five fields; "scale_means" and "scale_stds" may be absent when `statistics_optional`.
  Status read_fields(JsonReader& r, std::string_view expected, bool statistics_optional);

 protected:
  // Scores of row `row` of x against every array, in array order: w_p, then + u_j·w_j in column
  // order with u the standardised (or, without statistics, raw) value.
  void scores(const Matrix& x, std::size_t row, std::vector<double>& out) const;
  // For every row (blocks of rows on the pool): the scores, then `label_row(scores, probability row)`
  // gives the label and fills the row of `width` probabilities (it may overwrite the scores).
  template <class LabelRow>
  Result<Prediction> predict_rows(const Matrix& x, std::size_t width, const LabelRow& label_row) const {
    if (x.cols() != feature_names.size()) return TorvoError::dimension_mismatch(feature_names.size(), x.cols());
    TORVO_TRY(check());
    ClassificationPrediction out;
    out.predicted.resize(x.rows());
    Matrix proba(x.rows(), width);
    const std::size_t blocks = (x.rows() + kPredictBlockRows - 1) / kPredictBlockRows;
    parallel_run(blocks, [&](std::size_t b) {
      std::vector<double> s(classifiers.size());
      const std::size_t end = std::min(x.rows(), (b + 1) * kPredictBlockRows);
      for (std::size_t i = b * kPredictBlockRows; i < end; ++i) {
        scores(x, i, s);
        out.predicted[i] = label_row(s, proba.data() + i * width);
      }
    });
    out.probabilities = std::move(proba);
    return Prediction(std::move(out));
  }

 private:
  virtual bool statistics_optional() const = 0;
};

// The index of the largest value scanning upwards, the running best replaced unless strictly
// greater: ties go to the higher index.
std::size_t argmax_ties_high(const std::vector<double>& values);

// Class targets of the one-vs-rest models: model k's class (class 1 alone for two classes).
std::vector<std::uint64_t> one_vs_rest_classes(std::uint64_t n_classes);

}  // namespace torvo
