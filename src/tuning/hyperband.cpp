/*
 * Runs Hyperband with cross-validation folds as the resource. brackets derives s_max from R and
 * eta, and for each s from s_max down to 0 it gives the number of configurations drawn and the
 * first rung's resource. Within a bracket, each rung scores its survivors with that rung's fold
 * count, keeps the best m / eta of them (at least 1), and multiplies the folds by eta. schedule
 * repeats the same arithmetic without drawing, so run_hyperband can check every rung against the
 * row count first. All rungs feed one history, and the best trial is picked from it.
 */
#include "tuning/hyperband.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "platform/nan_last.hpp"
#include "platform/saturating.hpp"

namespace torvo {

namespace {

std::uint64_t saturating_power(std::uint64_t base, std::uint64_t exponent) {
  std::uint64_t out = 1;
  for (std::uint64_t k = 0; k < exponent; ++k) {
    // Instead of overflowing, the power saturates at the largest uint64 value.
    if (out > std::numeric_limits<std::uint64_t>::max() / base) return std::numeric_limits<std::uint64_t>::max();
    out *= base;
  }
  return out;
}

// The brackets' shape: s_max, and per bracket s the first rung's size and starting resource.
struct Bracket {
  std::uint64_t s;
  std::uint64_t n;  // configurations drawn
  std::uint64_t r;  // the unclamped resource of the first rung
};

std::vector<Bracket> brackets(std::uint64_t max_resource, std::uint64_t eta) {
  const double r_max = static_cast<double>(max_resource);
  const double e = static_cast<double>(eta);
  // s_max is the truncated log of R in base eta. Example: R = 9 and eta = 3 give s_max 2 and
  // brackets (s, n, r) = (2, 9, 2), (1, 5, 3), (0, 3, 9).
  const std::uint64_t s_max = saturating_u64(std::log(r_max) / std::log(e));
  std::vector<Bracket> out;
  for (std::uint64_t s = s_max + 1; s-- > 0;) {
    const double power = static_cast<double>(saturating_power(eta, s));
    const std::uint64_t n = saturating_ceil_u64(power * static_cast<double>(s_max + 1) / static_cast<double>(s + 1));
    // The starting resource never goes below 2 folds.
    const std::uint64_t r = saturating_u64(std::max(r_max / power, 2.0));
    out.push_back({s, n, r});
  }
  return out;
}

// Folds are clamped to [2, R]; an R below 2 still yields 2.
std::uint64_t rung_folds(std::uint64_t max_resource, std::uint64_t r) { return std::max<std::uint64_t>(std::min(max_resource, r), 2); }

std::uint64_t next_resource(std::uint64_t folds, std::uint64_t eta) {
  // The next rung grows from this rung's clamped folds, not from the raw resource.
  return saturating_u64(static_cast<double>(folds) * static_cast<double>(eta));
}

// Integer division, so at least one configuration always survives. Example: 9 then 3 then 1 with
// eta 3.
std::uint64_t kept(std::uint64_t m, std::uint64_t eta) { return std::max<std::uint64_t>(m / eta, 1); }

template <class Task>
Result<TuneResult> run_hyperband(const Hyperband& hb, const Task& task, const Measure& measure) {
  // eta 0 would divide by zero in saturating_power and kept, and eta 1 would make log(eta) zero.
  if (hb.eta < 2) return TorvoError::invalid_parameter("Hyperband eta must be >= 2, got " + std::to_string(hb.eta));
  TORVO_TRY(validate_param_space(hb.space));
  const bool maximize = measure.maximize();
  // Fold counts do not depend on the draws: a rung that needs more folds than there are rows is
  // refused before anything is drawn (so a huge R never draws its huge brackets).
  const std::size_t n_rows = task.x().rows();
  for (const auto& rung : hb.schedule()) TORVO_TRY(CrossValidation(rung.folds, hb.seed).check(n_rows));

  RandomStream stream = RandomStream::seeded(hb.seed);
  ScoredTrials history;
  for (const Bracket& bracket : brackets(hb.max_resource, hb.eta)) {
    std::vector<Configuration> rung;
    // The whole first rung is drawn before anything is scored, so the draws per bracket are fixed
    // in number and order.
    for (std::uint64_t k = 0; k < bracket.n; ++k) rung.push_back(sample_param_space(hb.space, stream));
    std::uint64_t r = bracket.r;
    for (std::uint64_t i = 0; i <= bracket.s; ++i) {
      // Example bracket s = 2 with R = 9 and eta = 3: 9 configurations on 2 folds, then 3 on 6,
      // then 1 on 18 clamped to 9.
      const std::uint64_t folds = rung_folds(hb.max_resource, r);
      const CrossValidation cv(folds, hb.seed);
      TORVO_TRY_ASSIGN(auto batch, score_batch(hb.factory, rung, task, cv, measure));
      std::vector<double> scores;
      for (const auto& result : batch.results) scores.push_back(result.second);
      history.append(batch);
      // NaN scores rank last, and tied scores keep their batch order.
      const auto order = rank_scores(scores, maximize);
      std::vector<Configuration> next;
      const std::uint64_t keep = kept(rung.size(), hb.eta);
      // The order.size() bound stops the loop when the batch holds fewer trials than keep.
      for (std::size_t k = 0; k < keep && k < order.size(); ++k)
        next.push_back(std::move(batch.results[order[k]].first));
      rung = std::move(next);
      r = next_resource(folds, hb.eta);
    }
  }
  return std::move(history).select_best(std::string(measure.id()), maximize);
}

}  // namespace

std::vector<std::size_t> rank_scores(const std::vector<double>& scores, bool maximize) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // stable_sort keeps equal scores in their original positions, which gives the ranking its tie
  // order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return maximize ? nan_last_greater(scores[a], scores[b]) : nan_last_less(scores[a], scores[b]);
  });
  return order;
}

std::vector<Hyperband::Rung> Hyperband::schedule() const {
  std::vector<Rung> out;
  for (const Bracket& bracket : brackets(max_resource, eta)) {
    std::uint64_t m = bracket.n;
    std::uint64_t r = bracket.r;
    for (std::uint64_t i = 0; i <= bracket.s; ++i) {
      const std::uint64_t folds = rung_folds(max_resource, r);
      out.push_back({m, folds});
      m = kept(m, eta);
      r = next_resource(folds, eta);
    }
  }
  return out;
}

Result<TuneResult> Hyperband::tune_classif(const ClassificationTask& task, const Measure& measure) const {
  return run_hyperband(*this, task, measure);
}

Result<TuneResult> Hyperband::tune_regress(const RegressionTask& task, const Measure& measure) const {
  return run_hyperband(*this, task, measure);
}

}  // namespace torvo
