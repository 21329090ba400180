// Accuracy and the measures built on per-class counts.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "measure/class_tables.hpp"
#include "measure/measure.hpp"
#include "measure/measure_values.hpp"
#include "task/task.hpp"

namespace torvo {

namespace {

// Two empty lists give 0, so their counts then cover the single class 0.
std::uint64_t largest_label(LabelSpan a, LabelSpan b) {
  std::uint64_t k = 0;
  for (std::uint64_t v : a) k = std::max(k, v);
  for (std::uint64_t v : b) k = std::max(k, v);
  return k;
}

// Counts over classes 0..K; a K beyond any sensible class count is refused before allocating.
Result<std::vector<ClassCount>> counts_over_class_range(LabelSpan predicted, LabelSpan truth) {
  const std::uint64_t k = largest_label(predicted, truth);
  // The table is sized k + 1, so a huge unchecked label would allocate that many entries;
  // comparing with kMaxClassLabel first turns it into an IncompatiblePrediction error instead.
  if (k > kMaxClassLabel) {
    return TorvoError::incompatible_prediction("class label " + std::to_string(k) +
                                               " exceeds the largest supported label " +
                                               std::to_string(kMaxClassLabel));
  }
  return class_counts(predicted, truth, static_cast<std::size_t>(k) + 1);
}

// A class never predicted (tp + fp == 0) scores 0 rather than dividing by zero.
double per_class_precision(const ClassCount& c) {
  const std::uint64_t d = c.tp + c.fp;
  return d == 0 ? 0.0 : static_cast<double>(c.tp) / static_cast<double>(d);
}

double per_class_recall(const ClassCount& c) {
  const std::uint64_t d = c.tp + c.fn;
  return d == 0 ? 0.0 : static_cast<double>(c.tp) / static_cast<double>(d);
}

double per_class_f1(const ClassCount& c) {
  const double p = per_class_precision(c), r = per_class_recall(c);
  // When both precision and recall are 0 the result is 0 instead of 0/0.
  return p + r > 0.0 ? 2.0 * p * r / (p + r) : 0.0;
}

// Sum of `term` over all classes, divided by the number of classes that occur in a compared pair.
template <class Term>
double macro_average(CountSpan counts, Term term) {
  // Every class adds its term, but only classes seen in some pair count in the divisor, e.g.
  // labels 0 and 2 give a table of three classes whose unseen class 1 adds 0 and is left out, so
  // the sum is divided by 2.
  double sum = -0.0;
  std::uint64_t occurring = 0;
  for (const ClassCount& c : counts) {
    sum += term(c);
    if (c.tp + c.fp + c.fn > 0) ++occurring;
  }
  return occurring == 0 ? 0.0 : sum / static_cast<double>(occurring);
}

// Null both for a non-classification prediction and for one without truth, so each measure gives
// the same refusal for either case.
const ClassificationPrediction* with_truth(const Prediction& prediction) {
  const auto* c = std::get_if<ClassificationPrediction>(&prediction);
  return c != nullptr && c->truth ? c : nullptr;
}

// The label measures' shared dispatch: the prediction's labels and truth, or the measure's refusal.
template <class F>
Result<double> score_labels(const Prediction& prediction, const char* refusal, F formula) {
  const auto* c = with_truth(prediction);
  if (c == nullptr) return TorvoError::incompatible_prediction(refusal);
  return formula(LabelSpan(c->predicted), LabelSpan(*c->truth));
}

}  // namespace

double accuracy_value(LabelSpan predicted, LabelSpan truth) {
  const std::size_t n = std::min(predicted.size(), truth.size());
  std::uint64_t equal = 0;
  for (std::size_t i = 0; i < n; ++i) equal += predicted[i] == truth[i] ? 1 : 0;
  // Matches are counted over the paired rows, but the divisor is predicted.size(), so predicted
  // rows without a truth count as misses, and an empty prediction yields 0.0 / 0.0, which is NaN.
  return static_cast<double>(equal) / static_cast<double>(predicted.size());
}

double accuracy_from_counts(CountSpan counts, std::size_t n_predicted) {
  std::uint64_t equal = 0;
  // The tp entries summed over classes equal the number of matching pairs, so with n_predicted =
  // predicted.size() this agrees with accuracy_value.
  for (const ClassCount& c : counts) equal += c.tp;
  return static_cast<double>(equal) / static_cast<double>(n_predicted);
}

// The row count goes unused by the macro averages; the parameter exists only to fit the signature
// from_lists takes.
double precision_from_counts(CountSpan counts, std::size_t) { return macro_average(counts, per_class_precision); }
double recall_from_counts(CountSpan counts, std::size_t) { return macro_average(counts, per_class_recall); }
double f1_from_counts(CountSpan counts, std::size_t) { return macro_average(counts, per_class_f1); }

double balanced_accuracy_from_counts(CountSpan counts, std::size_t) {
  double sum = -0.0;
  std::uint64_t true_classes = 0;
  for (const ClassCount& c : counts) {
    // Only classes present in the truth are averaged, e.g. predicted {0,1,2} with truth {0,0,1}:
    // class 0 recall 0.5, class 1 recall 0, class 2 skipped, giving 0.25.
    if (c.tp + c.fn == 0) continue;
    sum += per_class_recall(c);
    ++true_classes;
  }
  return true_classes == 0 ? 0.0 : sum / static_cast<double>(true_classes);
}

// Kappa and MCC need only the confusion matrix's diagonal and its row and column sums, which the
// per-class counts hold: diagonal = tp, row sum = tp + fn, column sum = tp + fp.
double kappa_from_counts(CountSpan counts, std::size_t n_predicted) {
  // p_o is the share of rows on the diagonal; p_e sums row total times column total over n², the
  // agreement expected from the marginals alone. When p_e is within machine epsilon of 1, e.g.
  // every truth and every prediction is one class, kappa is taken as 1 rather than dividing by
  // nearly zero.
  const double n = static_cast<double>(n_predicted);
  std::uint64_t diagonal = 0;
  double chance = -0.0;
  for (const ClassCount& c : counts) {
    diagonal += c.tp;
    chance += static_cast<double>(c.tp + c.fn) * static_cast<double>(c.tp + c.fp);
  }
  const double p_o = static_cast<double>(diagonal) / n;
  const double p_e = chance / (n * n);
  // Also taken when p_e is NaN (no rows): the comparison is false.
  if (!(std::fabs(1.0 - p_e) > kMachineEpsilon)) return 1.0;
  return (p_o - p_e) / (1.0 - p_e);
}

double mcc_from_counts(CountSpan counts, std::size_t n_predicted) {
  const double s = static_cast<double>(n_predicted);
  std::uint64_t diagonal = 0;
  double t_dot_p = -0.0, p_sq = -0.0, t_sq = -0.0;
  for (const ClassCount& c : counts) {
    diagonal += c.tp;
    const double t_k = static_cast<double>(c.tp + c.fn), p_k = static_cast<double>(c.tp + c.fp);
    t_dot_p += t_k * p_k;
    p_sq += p_k * p_k;
    t_sq += t_k * t_k;
  }
  // This is the multiclass form (c·s − Σ t_k p_k) / sqrt((s² − Σ p_k²)(s² − Σ t_k²)), with c the
  // diagonal total and s the row count.
  const double numerator = static_cast<double>(diagonal) * s - t_dot_p;
  const double root = std::sqrt((s * s - p_sq) * (s * s - t_sq));
  // A root not above machine epsilon gives 0, e.g. when every prediction is one class so that s² −
  // Σ p_k² is 0, or when there are no rows.
  if (!(root > kMachineEpsilon)) return 0.0;
  return numerator / root;
}

namespace {
// A label measure over lists: the counts of classes 0..K, then its count arithmetic.
Result<double> from_lists(LabelSpan predicted, LabelSpan truth, double (*arithmetic)(CountSpan, std::size_t)) {
  // The table spans classes 0..K for the largest label K in either list; a range refusal passes
  // through unchanged.
  TORVO_TRY_ASSIGN(const auto counts, counts_over_class_range(predicted, truth));
  // The row count handed on is predicted.size(), not the number of paired rows.
  return arithmetic(counts, predicted.size());
}
}  // namespace

Result<double> precision_value(LabelSpan p, LabelSpan t) { return from_lists(p, t, precision_from_counts); }
Result<double> recall_value(LabelSpan p, LabelSpan t) { return from_lists(p, t, recall_from_counts); }
Result<double> f1_value(LabelSpan p, LabelSpan t) { return from_lists(p, t, f1_from_counts); }
Result<double> balanced_accuracy_value(LabelSpan p, LabelSpan t) {
  return from_lists(p, t, balanced_accuracy_from_counts);
}
Result<double> kappa_value(LabelSpan p, LabelSpan t) { return from_lists(p, t, kappa_from_counts); }
Result<double> mcc_value(LabelSpan p, LabelSpan t) { return from_lists(p, t, mcc_from_counts); }

Result<double> Accuracy::score(const Prediction& p) const {
  // Accuracy needs no class table and cannot fail once truth is present, so its plain double is
  // wrapped into a Result here.
  return score_labels(p, "Accuracy requires classification prediction with truth",
                      [](LabelSpan a, LabelSpan b) -> Result<double> { return accuracy_value(a, b); });
}
Result<double> Precision::score(const Prediction& p) const {
  return score_labels(p, "Precision requires classification prediction with truth", precision_value);
}
Result<double> Recall::score(const Prediction& p) const {
  return score_labels(p, "Recall requires classification prediction with truth", recall_value);
}
Result<double> F1Score::score(const Prediction& p) const {
  return score_labels(p, "F1 requires classification prediction with truth", f1_value);
}
Result<double> BalancedAccuracy::score(const Prediction& p) const {
  return score_labels(p, "BalancedAccuracy requires classification prediction with truth", balanced_accuracy_value);
}
Result<double> CohensKappa::score(const Prediction& p) const {
  return score_labels(p, "CohensKappa requires classification prediction with truth", kappa_value);
}
Result<double> Mcc::score(const Prediction& p) const {
  return score_labels(p, "MCC requires classification prediction with truth", mcc_value);
}

}  // namespace torvo
