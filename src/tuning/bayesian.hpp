// Bayesian optimisation with a tree-structured Parzen estimator: trials run one after another; the
// first few are random draws from the space, every later one is the best of a fixed number of
// candidates generated around good trials, ranked by the ratio of two kernel density estimates (one
// over the good trials, one over the rest).
#pragma once

#include <cstdint>
#include <vector>

#include "tuning/trial.hpp"

namespace torvo {

struct BayesianOptimizer {
  ConfiguredLearnerFn factory;
  SearchSpace space;
  std::uint64_t n_iter = 30;
  std::uint64_t n_initial = 5;
  double gamma = 0.25;               // the share of trials counted as good
  std::uint64_t n_candidates = 24;   // candidates per model-guided trial
  std::uint64_t seed = 42;

  Result<TuneResult> tune_classif(const ClassificationTask& task, const Resample& resample,
                                  const Measure& measure) const;
  Result<TuneResult> tune_regress(const RegressionTask& task, const Resample& resample, const Measure& measure) const;

  // One model-guided configuration from a history of at least one trial (exposed for tests).
  Configuration sample_tpe(const std::vector<TrialResult>& history, bool maximize, RandomStream& stream) const;
};

// The kernel bandwidth of k values: 1 below two values, else the population standard deviation
// (at least 1e-10) times k^-0.2.
double tpe_bandwidth(const std::vector<double>& values);

}  // namespace torvo
