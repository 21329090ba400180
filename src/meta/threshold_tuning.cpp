// Choosing the threshold: every candidate is scored, in ascending order, and the first strictly
// better score wins; the threshold applied is the midpoint of the gap below the winner. A holdout
// that cannot tell the candidates apart gets the base's own 0.5 rule instead.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string_view>

#include "meta/threshold.hpp"
#include "measure/measure_values.hpp"
#include "platform/nan_last.hpp"

namespace torvo {

namespace {

constexpr double kNearDuplicate = 2.220446049250313e-16;  // 2^-52

// The candidates ascending (NaN last) with near-duplicates dropped, and under each kept candidate
// the largest candidate below it in the full sorted list: the one kept before it, or a
// near-duplicate of that one dropped after it. No row's probability lies strictly between the two.
struct CandidateList {
  std::vector<double> kept;
  std::vector<double> below;  // below[k] for k >= 1; below[0] is unused
};

CandidateList candidate_list(std::span<const double> probabilities) {
  std::vector<double> all(probabilities.begin(), probabilities.end());
  double top = -std::numeric_limits<double>::infinity();
  bool any = false;
  for (double p : probabilities)
    if (!std::isnan(p) && (!any || p > top)) {
      top = p;
      any = true;
    }
  all.push_back(0.0);
  all.push_back(any && std::isfinite(top) ? top + 1.0 : 1.0);
  // NaN after every number, so NaN-free candidates keep their plain ascending order.
  std::stable_sort(all.begin(), all.end(), nan_last_less);
  CandidateList out;
  out.kept.reserve(all.size());
  out.below.reserve(all.size());
  for (std::size_t j = 0; j < all.size(); ++j)
    if (out.kept.empty() || !(std::abs(all[j] - out.kept.back()) <= kNearDuplicate)) {
      out.kept.push_back(all[j]);
      out.below.push_back(j == 0 ? all[j] : all[j - 1]);
    }
  return out;
}

// Every threshold in (below, winner] labels each row as the winner does, so each scores the same;
// the midpoint leaves a refitted base the widest margin on both sides. std::midpoint cannot
// overflow and rounds into [below, winner]; it lands on `below` only for adjacent doubles, and an
// infinite or NaN end has no midpoint: the winner stays then.
double gap_midpoint(double below, double winner) {
  const double mid = std::midpoint(below, winner);
  return mid > below && mid <= winner ? mid : winner;
}

// The walk over the candidates' scores: strictly better replaces, so ties keep the lower threshold
// and a NaN score never wins. It also notes whether two scores that are numbers differ (0.0 and
// -0.0 do not, as they do not for the walk): with none differing, the lowest candidate would win
// by default, not on merit. A NaN score says nothing about its candidate, so it is left aside.
class BestCandidate {
 public:
  BestCandidate(bool maximize, std::span<const std::uint64_t> truth)
      : maximize_(maximize),
        score_(maximize ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity()),
        one_class_(std::adjacent_find(truth.begin(), truth.end(), std::not_equal_to<>()) == truth.end()) {}
  void offer(std::size_t k, double score) {
    if (!std::isnan(score)) {
      if (!any_number_) first_number_ = score;
      told_apart_ = told_apart_ || (any_number_ && score != first_number_);
      any_number_ = true;
    }
    if (maximize_ ? score > score_ : score < score_) {
      score_ = score;
      winner_ = k;
    }
  }
  // The threshold to apply: 0.5, the base's own rule, when the holdout says nothing (its truth holds
  // fewer than two classes, or no two candidates score differently: also when every score is NaN);
  // the winner itself when it is the lowest candidate, else the midpoint of the gap below it. Two
  // differing numbers mean one of them beat the start, so there is a winner.
  double applied(const CandidateList& c) const {
    if (one_class_ || !told_apart_) return 0.5;
    if (winner_ == 0) return c.kept[0];
    return gap_midpoint(c.below[winner_], c.kept[winner_]);
  }

 private:
  bool maximize_;
  double score_;
  bool one_class_;
  bool any_number_ = false;
  double first_number_ = 0.0;
  bool told_apart_ = false;
  std::size_t winner_ = 0;
};

using CountArithmetic = double (*)(CountSpan, std::size_t);

// The count arithmetic of the measures the sweep knows, by identifier.
CountArithmetic count_arithmetic(std::string_view id) {
  if (id == "classif.f1") return f1_from_counts;
  if (id == "classif.balanced_accuracy") return balanced_accuracy_from_counts;
  if (id == "classif.accuracy") return accuracy_from_counts;
  if (id == "classif.precision") return precision_from_counts;
  if (id == "classif.recall") return recall_from_counts;
  if (id == "classif.mcc") return mcc_from_counts;
  if (id == "classif.kappa") return kappa_from_counts;
  return nullptr;
}

// The sweep: rows sorted by probability once; as the candidates rise, the rows labelled 1 are a
// shrinking suffix of the non-NaN rows, so the per-class counts are updated row by row. The counts
// are those class_counts gives for the candidate's labels, over the same class range (0 to the
// largest label of truth and predictions), so the measure's arithmetic gives the same bits.
double sweep(std::span<const double> p, std::span<const std::uint64_t> truth, const CandidateList& candidates,
             CountArithmetic arithmetic, bool maximize) {
  const std::size_t n = p.size();
  std::vector<std::size_t> order;
  order.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isnan(p[i])) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return p[a] < p[b]; });

  std::uint64_t largest_truth = 0;
  for (std::uint64_t t : truth) largest_truth = std::max(largest_truth, t);
  std::vector<ClassCount> counts(static_cast<std::size_t>(std::max<std::uint64_t>(largest_truth, 1)) + 1);
  std::vector<std::uint64_t> truth_total(counts.size(), 0);
  for (std::uint64_t t : truth) ++truth_total[t];
  for (std::size_t c = 2; c < counts.size(); ++c) counts[c].fn = truth_total[c];

  // Rows labelled 1 (order[lo..]), and those among them whose truth is 0 and 1.
  std::size_t lo = 0;
  std::uint64_t ones = order.size(), ones_truth0 = 0, ones_truth1 = 0;
  for (std::size_t i : order) {
    ones_truth0 += truth[i] == 0;
    ones_truth1 += truth[i] == 1;
  }
  BestCandidate best(maximize, truth);
  for (std::size_t k = 0; k < candidates.kept.size(); ++k) {
    const double t = candidates.kept[k];
    while (lo < order.size() && !(p[order[lo]] >= t)) {
      const std::uint64_t label = truth[order[lo++]];
      --ones;
      ones_truth0 -= label == 0;
      ones_truth1 -= label == 1;
    }
    counts[0] = {truth_total[0] - ones_truth0, (n - ones) - (truth_total[0] - ones_truth0), ones_truth0};
    counts[1] = {ones_truth1, ones - ones_truth1, truth_total[1] - ones_truth1};
    const std::size_t classes = std::max<std::uint64_t>(largest_truth, ones > 0 ? 1 : 0) + 1;
    best.offer(k, arithmetic(CountSpan(counts.data(), classes), n));
  }
  return best.applied(candidates);
}

}  // namespace

std::vector<double> threshold_candidates(std::span<const double> probabilities) {
  return candidate_list(probabilities).kept;
}

Result<double> tune_threshold_literal(std::span<const double> probabilities, std::span<const std::uint64_t> truth,
                                      const Measure& measure) {
  const CandidateList candidates = candidate_list(probabilities);
  BestCandidate best(measure.maximize(), truth);
  Matrix rows(probabilities.size(), 2);
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    rows(i, 0) = 1.0 - probabilities[i];
    rows(i, 1) = probabilities[i];
  }
  for (std::size_t k = 0; k < candidates.kept.size(); ++k) {
    const double t = candidates.kept[k];
    ClassificationPrediction p;
    p.predicted.resize(probabilities.size());
    for (std::size_t i = 0; i < probabilities.size(); ++i) p.predicted[i] = probabilities[i] >= t ? 1 : 0;
    p.truth.emplace(truth.begin(), truth.end());
    p.probabilities = rows;
    TORVO_TRY_ASSIGN(double score, measure.score(Prediction(std::move(p))));
    best.offer(k, score);
  }
  return best.applied(candidates);
}

Result<double> tune_threshold(std::span<const double> probabilities, std::span<const std::uint64_t> truth,
                              const Measure& measure) {
  const CountArithmetic arithmetic = count_arithmetic(measure.id());
  const bool labels_in_range =
      std::all_of(truth.begin(), truth.end(), [](std::uint64_t t) { return t <= kMaxClassLabel; });
  // The sweep pairs row i's probability with truth i; other shapes take the literal walk.
  if (arithmetic == nullptr || probabilities.size() != truth.size() || !labels_in_range)
    return tune_threshold_literal(probabilities, truth, measure);
  return sweep(probabilities, truth, candidate_list(probabilities), arithmetic, measure.maximize());
}

}  // namespace torvo
