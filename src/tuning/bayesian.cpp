/*
 * Runs the tree-structured Parzen estimator search. run_bayesian scores trials one at a time: the
 * first max(n_initial, 4) configurations are random draws, and each later one comes from
 * sample_tpe over the history so far. sample_tpe ranks the past trials and splits them into a good
 * head and a bad rest. It builds one NameModel per space name, holding kernel values or choice
 * weights for each set, then keeps the best of n_candidates configurations generated around good
 * trials. A single RandomStream seeded from seed drives every draw, so a seed fixes the whole
 * sequence of trials.
 */
#include "tuning/bayesian.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "learner/setting_limits.hpp"
#include "platform/saturating.hpp"
#include "tuning/hyperband.hpp"

namespace torvo {

namespace {

constexpr double kSqrtTwoPi = 2.5066282746310002;
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// A range parameter's value as a double; configurations drawn from the space always hold one.
double numeric(const Configuration& config, const std::string& name) {
  // A missing name and a non-numeric value both throw InternalFailure rather than returning an
  // error result.
  const auto it = config.find(name);
  const auto number = it == config.end() ? std::nullopt : it->second.as_number();
  if (!number) throw InternalFailure("Uniform/LogUniform-distributed parameter must be numeric");
  return *number;
}

// One weight per choice: 1, plus 1 for each observation at its first equal choice.
std::vector<double> choice_weights(const std::vector<ParamValue>& choices, const std::vector<const ParamValue*>& seen) {
  // Starting each weight at 1 gives every choice a non-zero share, so its log in log_density stays
  // finite and the draw in candidate_value can still pick it. A null entry, for a trial without
  // the name, and a value outside the list add nothing. Example: choices {a, b, c} with seen {a,
  // a, c} give weights {3, 1, 2}, summing to 6.
  std::vector<double> weights(choices.size(), 1.0);
  for (const ParamValue* v : seen) {
    const auto it = v == nullptr ? choices.end() : std::find(choices.begin(), choices.end(), *v);
    if (it != choices.end()) weights[static_cast<std::size_t>(it - choices.begin())] += 1.0;
  }
  return weights;
}

double sum_in_order(const std::vector<double>& values) {
  double total = 0.0;
  for (double v : values) total += v;
  return total;
}

// What one set of observations (good or bad) says about one name, gathered once per proposal.
struct SetModel {
  std::vector<double> values;   // numeric names: the values (logarithms for LogUniform)
  double kde_bandwidth = 1.0;   // numeric names: the bandwidth with the range's floor
  std::vector<double> weights;  // Choice names
  // The divisor for each choice's probability in log_density, and the upper end of the draw in
  // candidate_value.
  double weight_sum = 0.0;
};

// One space name's view of both sets. name points into sample_tpe's local names vector and entry
// points into the space, so a NameModel is only valid inside that call.
struct NameModel {
  const std::string* name = nullptr;
  const ParamDistribution* entry = nullptr;
  bool logarithmic = false;
  double low = 0.0, high = 0.0;  // the range bounds, as given
  SetModel good, bad;
  double candidate_bandwidth = 1.0;  // of the good values, without the floor
};

SetModel set_model(const NameModel& m, const std::vector<TrialResult>& history, const std::vector<std::size_t>& set) {
  SetModel out;
  if (const auto* choice = std::get_if<ChoiceList>(m.entry)) {
    std::vector<const ParamValue*> seen;
    for (std::size_t p : set) {
      const auto it = history[p].first.find(*m.name);
      seen.push_back(it == history[p].first.end() ? nullptr : &it->second);
    }
    out.weights = choice_weights(choice->values, seen);
    out.weight_sum = sum_in_order(out.weights);
    return out;
  }
  for (std::size_t p : set) {
    const double v = numeric(history[p].first, *m.name);
    out.values.push_back(m.logarithmic ? std::log(v) : v);
  }
  // The floor is 1% of the range width, taken in log space for LogUniform. Example: Uniform [0,
  // 10] gives 0.1; LogUniform [0.001, 0.1] gives 0.01 * ln(100), about 0.046.
  const double floor = m.logarithmic ? 0.01 * (std::log(m.high) - std::log(m.low)) : 0.01 * (m.high - m.low);
  const double b = tpe_bandwidth(out.values);
  // A NaN on either side is replaced by the other. Otherwise the larger value wins, so good values
  // bunched together cannot shrink the kernels below 1% of the range.
  out.kde_bandwidth = std::isnan(b) ? floor : std::isnan(floor) ? b : std::max(b, floor);
  return out;
}

// The first choice equal to the value, or 0 when none is.
std::size_t choice_index_of(const std::vector<ParamValue>& choices, const ParamValue& value) {
  // Candidates from candidate_value always hold a listed choice, so the fallback to 0 only matters
  // for values built elsewhere.
  const auto it = std::find(choices.begin(), choices.end(), value);
  return it == choices.end() ? 0 : static_cast<std::size_t>(it - choices.begin());
}

// The log density of one candidate under one set; minus infinity for an empty set.
double log_density(const Configuration& candidate, const std::vector<NameModel>& models, bool good,
                   std::size_t set_size) {
  // sample_tpe always has at least one good trial, so only the bad set can be empty. Then the
  // subtraction gives plus infinity for every candidate.
  if (set_size == 0) return kMinusInf;
  double total = 0.0;
  for (const NameModel& m : models) {
    const SetModel& s = good ? m.good : m.bad;
    const ParamValue& value = candidate.at(*m.name);
    if (const auto* choice = std::get_if<ChoiceList>(m.entry)) {
      const std::size_t j = choice_index_of(choice->values, value);
      // The candidate's choice probability under the smoothed counts, for example log(3/6) for
      // choice a in the weights above.
      total += std::log(s.weights[j] / s.weight_sum);
      continue;
    }
    const double x = m.logarithmic ? std::log(numeric(candidate, *m.name)) : numeric(candidate, *m.name);
    const double b = s.kde_bandwidth;
    double kernels = 0.0;
    for (double v : s.values) {
      const double z = (x - v) / b;
      // A standard Gaussian kernel, exp(-z^2 / 2) / sqrt(2 pi). For LogUniform names it works on
      // log values, so the density is over the log scale.
      kernels += std::exp((z * -0.5) * z) / kSqrtTwoPi;
    }
    const double density = kernels / (b * static_cast<double>(set_size));
    // A candidate far from every value makes each exp underflow to 0; the 1e-300 floor keeps the
    // log finite so candidates can still be compared.
    total += std::log(std::max(density, 1e-300));
  }
  return total;
}

double clamp_to(double v, double low, double high) {
  const double t = low > v ? low : v;
  return high < t ? high : t;
}

ParamValue candidate_value(const NameModel& m, const Configuration& centre, RandomStream& stream) {
  if (const auto* choice = std::get_if<ChoiceList>(m.entry)) {
    // Roulette draw over the good weights. Example: weights {3, 1, 2} and u = 3.5 give 0.5 after a
    // and -0.5 after b, so b is returned.
    double u = stream.double_in(0.0, m.good.weight_sum);
    for (std::size_t j = 0; j < choice->values.size(); ++j) {
      u -= m.good.weights[j];
      if (u <= 0.0) return choice->values[j];
    }
    // Reached only if rounding leaves u above zero after the last subtraction.
    return choice->values[0];
  }
  // The offset is uniform within plus or minus the good values' bandwidth without the floor. For
  // LogUniform it is added to log(centre), so it scales the value: centre 0.01 with d = 0.5 gives
  // 0.01 * e^0.5, about 0.0165, before clamping to the bounds.
  const double b = m.candidate_bandwidth;
  const double c = numeric(centre, *m.name);
  const double d = stream.double_in(-b, b);
  const double v = m.logarithmic ? std::exp(std::log(c) + d) : c + d;
  return ParamValue::from_float(clamp_to(v, m.low, m.high));
}

template <class Task>
Result<TuneResult> run_bayesian(const BayesianOptimizer& bo, const Task& task, const Resample& resample,
                                const Measure& measure) {
  // Runs before any draw. The storage check bounds the history by n_iter trials of at least
  // least_trial_bytes each.
  TORVO_TRY(validate_param_space(bo.space));
  // Every trial is held in the history until the search ends.
  TORVO_TRY(check_setting_storage("n_iter", bo.n_iter, bo.n_iter, least_trial_bytes(bo.space.size())));
  const bool maximize = measure.maximize();
  RandomStream stream = RandomStream::seeded(bo.seed);
  ScoredTrials history;
  for (std::uint64_t i = 0; i < bo.n_iter; ++i) {
    // Random draws continue while i < max(n_initial, 4), so sample_tpe always gets at least four
    // trials. Example: n_initial 5 makes trials 0 to 4 random; n_initial 0 still makes trials 0 to
    // 3 random.
    Configuration config = i < bo.n_initial || i < 4 ? sample_param_space(bo.space, stream)
                                                     : bo.sample_tpe(history.results, maximize, stream);
    // Any scoring error ends the whole search and discards the trials already held.
    TORVO_TRY_ASSIGN(TrialScore trial, score_trial(bo.factory, config, task, resample, measure));
    history.add(TrialResult{std::move(config), trial.score}, std::move(trial.refusal));
  }
  return std::move(history).select_best(std::string(measure.id()), maximize);
}

}  // namespace

double tpe_bandwidth(const std::vector<double>& values) {
  const std::size_t k = values.size();
  if (k < 2) return 1.0;
  const double n = static_cast<double>(k);
  const double mean = sum_in_order(values) / n;
  double squares = 0.0;
  for (double v : values) squares += (v - mean) * (v - mean);
  // The 1e-10 floor keeps identical values from giving a zero bandwidth, which would divide by
  // zero when z is computed. Example: {0, 2} has mean 1 and deviation 1, giving 2^-0.2, about
  // 0.871.
  const double s = std::max(std::sqrt(squares / n), 1e-10);
  return s * std::pow(n, -0.2);
}

Configuration BayesianOptimizer::sample_tpe(const std::vector<TrialResult>& history, bool maximize,
                                            RandomStream& stream) const {
  // Rank (NaN after every number), then split into the good head and the bad rest.
  std::vector<double> scores;
  for (const auto& trial : history) scores.push_back(trial.second);
  const std::vector<std::size_t> ranked = rank_scores(scores, maximize);
  const std::size_t n = history.size();
  // ceil(n * gamma) is clamped to [1, n]. Example: n = 10 and gamma 0.25 give 3 good and 7 bad
  // trials; n = 1 gives 1 good and none bad.
  const std::size_t n_good = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(saturating_ceil_u64(static_cast<double>(n) * gamma), 1), n));
  const std::vector<std::size_t> good(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n_good));
  const std::vector<std::size_t> bad(ranked.begin() + static_cast<std::ptrdiff_t>(n_good), ranked.end());

  // Visiting names in sorted order makes each candidate draw its values from the stream in a fixed
  // order. The vector must outlive models, whose name pointers refer to it.
  const std::vector<std::string> names = sorted_names(space);
  std::vector<NameModel> models;
  for (const auto& name : names) {
    NameModel m;
    m.name = &name;
    m.entry = &space.at(name);
    // Choice entries keep low, high and logarithmic at their defaults; set_model never reads them
    // for those entries.
    if (const auto* u = std::get_if<UniformRange>(m.entry)) {
      m.low = u->low;
      m.high = u->high;
    } else if (const auto* l = std::get_if<LogUniformRange>(m.entry)) {
      m.logarithmic = true;
      m.low = l->low;
      m.high = l->high;
    }
    m.good = set_model(m, history, good);
    m.bad = set_model(m, history, bad);
    // With fewer than two good values this is 1.0, in log units for LogUniform names.
    m.candidate_bandwidth = tpe_bandwidth(m.good.values);
    models.push_back(std::move(m));
  }

  // The fallback is drawn even when a candidate replaces it, so every call takes the same draws
  // for it. It is returned only when no candidate scores above minus infinity, for example when
  // n_candidates is 0.
  Configuration result = sample_param_space(space, stream);  // the fallback, drawn on every call
  double best = kMinusInf;
  for (std::uint64_t c = 0; c < n_candidates; ++c) {
    // Each candidate is centred on one good trial picked by the stream; bad trials never serve as
    // centres.
    const Configuration& centre = history[good[static_cast<std::size_t>(stream.index_in(0, n_good))]].first;
    Configuration candidate;
    for (const NameModel& m : models) candidate.emplace(*m.name, candidate_value(m, centre, stream));
    // The score is log l(x) - log g(x), which favours regions dense in good trials and sparse in
    // bad ones. When the bad set is empty, every score is plus infinity and the strict comparison
    // keeps the first candidate.
    const double score = log_density(candidate, models, true, good.size()) -
                         log_density(candidate, models, false, bad.size());
    if (score > best) {
      best = score;
      result = std::move(candidate);
    }
  }
  return result;
}

Result<TuneResult> BayesianOptimizer::tune_classif(const ClassificationTask& task, const Resample& resample,
                                                   const Measure& measure) const {
  return run_bayesian(*this, task, resample, measure);
}

Result<TuneResult> BayesianOptimizer::tune_regress(const RegressionTask& task, const Resample& resample,
                                                   const Measure& measure) const {
  return run_bayesian(*this, task, resample, measure);
}

}  // namespace torvo
