// Greedy forward selection over ten-bin codes (mRMR, JMI, JMIM, CMIM).
//
// A candidate's score is a sum (mRMR, JMI) or a minimum (JMIM, CMIM) of one term per selected column,
// taken in selection order. Each candidate therefore keeps a running value and gains only the term
// of the newly selected column at each step: the same additions in the same order as recomputing the
// whole sum, at O(m^2 n) instead of O(m^3 n). The terms of one step are independent per candidate and
// are computed in parallel.
#include <cmath>
#include <limits>

#include "error.hpp"

#include "platform/nan_last.hpp"
#include "platform/parallel.hpp"
#include "preprocess/filter.hpp"
#include "preprocess/mutual_info.hpp"

namespace torvo {

namespace {

// What the candidates need of the newly selected column s: its codes, its codes combined with the
// target's (y * 10 + s), H(Y, X_s), H(X_s) and I(X_s; Y).
struct SelectedColumn {
  std::span<const std::uint8_t> codes;
  std::vector<std::uint8_t> with_target;
  double h_target_and_column = 0.0;
  double h_column = 0.0;
  double relevance = 0.0;
};

SelectedColumn describe_selected(std::span<const std::uint8_t> codes, const BinCodes& target, double relevance) {
  SelectedColumn s;
  s.codes = codes;
  s.relevance = relevance;
  s.with_target.resize(codes.size());
  std::uint64_t counts[10] = {};
  for (std::size_t i = 0; i < codes.size(); ++i) {
    s.with_target[i] = static_cast<std::uint8_t>(target[i] * 10 + codes[i]);
    ++counts[codes[i]];
  }
  s.h_target_and_column = joint_entropy(target, codes);
  s.h_column = mutual_info_detail::entropy_of_counts(counts, static_cast<double>(codes.size()));
  return s;
}

}  // namespace

std::vector<double> greedy_select(const Matrix& x, std::span<const double> y, GreedyCriterion criterion) {
  const std::size_t n = x.rows(), m = x.cols();
  std::vector<double> ranks(m, 0.0);
  if (m == 0) return ranks;
  if (y.size() != n) throw InternalFailure("greedy_select: the target needs one value per row");
  const BinCodes target = equal_width_bins(y);
  const BinCodes codes = column_bin_codes(x);
  auto column_codes = [&](std::size_t f) { return std::span<const std::uint8_t>(codes).subspan(f * n, n); };

  // I(X_c; Y) of every column, computed once.
  std::vector<double> relevance(m);
  parallel_run(m, [&](std::size_t f) { relevance[f] = mi_from_bins(column_codes(f), target); }, Grain::Fine);

  const bool by_minimum = criterion == GreedyCriterion::Jmim || criterion == GreedyCriterion::Cmim;
  std::vector<double> running(m, by_minimum ? INFINITY : 0.0);
  std::vector<bool> remaining(m, true);
  std::vector<std::size_t> candidates;
  candidates.reserve(m);
  for (std::size_t step = 0; step < m; ++step) {
    const double t = static_cast<double>(step);
    double best = NAN;
    std::size_t winner = m;
    for (std::size_t c = 0; c < m; ++c) {
      if (!remaining[c]) continue;
      double score = relevance[c];
      if (step > 0) score = criterion == GreedyCriterion::Mrmr ? relevance[c] - running[c] / t : running[c];
      // Only a strictly better score takes over, so the lowest column wins a tie; any number beats NaN.
      if (winner == m || nan_last_greater(score, best)) {
        best = score;
        winner = c;
      }
    }
    remaining[winner] = false;
    ranks[winner] = static_cast<double>(m - step);
    if (step + 1 == m) break;

    candidates.clear();
    for (std::size_t c = 0; c < m; ++c)
      if (remaining[c]) candidates.push_back(c);
    const SelectedColumn s = criterion == GreedyCriterion::Mrmr
                                 ? SelectedColumn{column_codes(winner), {}, 0.0, 0.0, relevance[winner]}
                                 : describe_selected(column_codes(winner), target, relevance[winner]);
    parallel_run(candidates.size(), [&](std::size_t i) {
      const std::size_t c = candidates[i];
      double term;
      if (criterion == GreedyCriterion::Mrmr) {
        term = mi_from_bins(column_codes(c), s.codes);
      } else {
        const double cmi = mutual_info_detail::conditional_mi_given(column_codes(c), s.with_target, s.codes,
                                                                    s.h_target_and_column, s.h_column);
        term = criterion == GreedyCriterion::Cmim ? cmi : s.relevance + cmi;
      }
      if (by_minimum) {
        if (term < running[c]) running[c] = term;
      } else {
        running[c] += term;
      }
    }, Grain::Fine);
  }
  return ranks;
}

}  // namespace torvo
