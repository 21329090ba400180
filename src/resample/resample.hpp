// Splitters: a sample count becomes a list of (train, test) row-index splits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"

namespace torvo {

struct Split {
  std::vector<std::size_t> train;
  std::vector<std::size_t> test;
  bool operator==(const Split&) const = default;
};

class Resample {
 public:
  virtual ~Resample() = default;
  virtual Result<std::vector<Split>> splits(std::size_t n_samples) const = 0;
};

// 0, 1, ..., n - 1 shuffled by a stream seeded from `seed` (nothing drawn for n < 2).
std::vector<std::size_t> seeded_permutation(std::size_t n, std::uint64_t seed);

// The permutation positions [begin, end) that fold i of k tests: floor(n / k) each, the last fold
// also taking the n mod k left over.
struct FoldSlice {
  std::size_t begin, end;
};
inline FoldSlice fold_slice(std::size_t n, std::size_t k, std::size_t i) {
  const std::size_t size = n / k;
  return {i * size, i + 1 == k ? n : (i + 1) * size};
}

// k folds over one seeded permutation; the last fold also takes the n mod k left-over rows. Fold i
// tests its slice of the permutation and trains on the entries before it, then after it.
class CrossValidation final : public Resample {
 public:
  CrossValidation(std::size_t n_folds, std::uint64_t seed) : n_folds(n_folds), seed(seed) {}
  // The refusals of splits: fewer than 2 folds, fewer samples than folds.
  Status check(std::size_t n_samples) const;
  Result<std::vector<Split>> splits(std::size_t n_samples) const override;

  std::size_t n_folds;
  std::uint64_t seed;
};

// One split: the first trunc(ratio * n) permuted rows train, the rest test.
class Holdout final : public Resample {
 public:
  Holdout(double ratio, std::uint64_t seed) : ratio(ratio), seed(seed) {}
  Result<std::vector<Split>> splits(std::size_t n_samples) const override;

  double ratio;  // the fraction of rows that train
  std::uint64_t seed;
};

// The fold step of spatial block splitting: fold f tests the samples whose fold number is f and
// trains on all others, both ascending; folds with an empty side are left out.
std::vector<Split> spatial_block_splits(std::span<const std::size_t> fold_of, std::size_t n_folds);

}  // namespace torvo
