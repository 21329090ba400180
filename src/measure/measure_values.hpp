// The measures' formulas on plain lists, for callers that hold the lists rather than a Prediction
// (the Python scoring functions). Each Measure's score is the matching function here.
#pragma once

#include <cstdint>
#include <span>

#include "error.hpp"
#include "measure/class_tables.hpp"
#include "measure/proba_rows.hpp"

namespace torvo {

using LabelSpan = std::span<const std::uint64_t>;
using ValueSpan = std::span<const double>;

// Label measures. Rows take part up to the shorter list; the tables span classes 0 to the largest
// label of both whole lists. A label above kMaxClassLabel is refused (IncompatiblePrediction) before
// any table is built.
double accuracy_value(LabelSpan predicted, LabelSpan truth);
Result<double> precision_value(LabelSpan predicted, LabelSpan truth);
Result<double> recall_value(LabelSpan predicted, LabelSpan truth);
Result<double> f1_value(LabelSpan predicted, LabelSpan truth);
Result<double> balanced_accuracy_value(LabelSpan predicted, LabelSpan truth);
Result<double> kappa_value(LabelSpan predicted, LabelSpan truth);
Result<double> mcc_value(LabelSpan predicted, LabelSpan truth);

// The arithmetic of those measures from the per-class counts of classes 0..K (class_counts) and the
// number of predicted rows: the functions above score through these, so a caller that keeps the
// counts itself (the threshold sweep) gets the same bits.
using CountSpan = std::span<const ClassCount>;
double accuracy_from_counts(CountSpan counts, std::size_t n_predicted);
double precision_from_counts(CountSpan counts, std::size_t n_predicted);
double recall_from_counts(CountSpan counts, std::size_t n_predicted);
double f1_from_counts(CountSpan counts, std::size_t n_predicted);
double balanced_accuracy_from_counts(CountSpan counts, std::size_t n_predicted);
double kappa_from_counts(CountSpan counts, std::size_t n_predicted);
double mcc_from_counts(CountSpan counts, std::size_t n_predicted);

// Probability measures. A row too short for what the measure reads is refused
// (IncompatiblePrediction) instead of being read past its end.
Result<double> logloss_value(const ProbaRows& rows, LabelSpan truth);
double brier_value(const ProbaRows& rows, LabelSpan truth);
Result<double> auc_roc_value(const ProbaRows& rows, LabelSpan truth);

// Regression measures.
double mae_value(ValueSpan predicted, ValueSpan truth);
double rmse_value(ValueSpan predicted, ValueSpan truth);
double r_squared_value(ValueSpan predicted, ValueSpan truth);
double mape_value(ValueSpan predicted, ValueSpan truth);

// The area under the ROC curve of one binary problem; only the first min(len) pairs take part.
// Tied scores (closer than machine epsilon to the run's first score) earn half credit.
double auc_binary(ValueSpan scores, std::span<const bool> flags);

inline constexpr double kMachineEpsilon = 2.220446049250313e-16;

}  // namespace torvo
