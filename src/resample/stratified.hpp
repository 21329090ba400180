// k-fold splitters that respect a per-sample key: stratified (every class in every fold) and grouped
// (a group never on both sides of a split).
#pragma once

#include <cstdint>
#include <vector>

#include "error.hpp"
#include "resample/resample.hpp"

namespace torvo {

// Each class's members are shuffled with one stream (classes in ascending label order) and dealt
// to folds 0, 1, ... in turn, restarting at fold 0 for every class.
class StratifiedCV final : public Resample {
 public:
  StratifiedCV(std::uint64_t n_folds, std::vector<std::uint64_t> labels, std::uint64_t seed)
      : n_folds(n_folds), labels(std::move(labels)), seed(seed) {}
  // The fold number of every sample, after the checks on the settings.
  Result<std::vector<std::uint64_t>> fold_of(std::size_t n_samples) const;
  Result<std::vector<Split>> splits(std::size_t n_samples) const override;

  std::uint64_t n_folds;
  std::vector<std::uint64_t> labels;
  std::uint64_t seed;
};

// The distinct group ids, ascending, are shuffled and dealt to folds 0, 1, ... in turn.
class GroupCV final : public Resample {
 public:
  GroupCV(std::uint64_t n_folds, std::vector<std::uint64_t> groups, std::uint64_t seed)
      : n_folds(n_folds), groups(std::move(groups)), seed(seed) {}
  Result<std::vector<std::uint64_t>> fold_of(std::size_t n_samples) const;
  Result<std::vector<Split>> splits(std::size_t n_samples) const override;

  std::uint64_t n_folds;
  std::vector<std::uint64_t> groups;
  std::uint64_t seed;
};

}  // namespace torvo
