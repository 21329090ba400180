// Sample indices grouped by a per-sample key (a label, a group id, a fold number): the distinct keys
// in ascending order and, for each, its members in ascending index order. Every splitter that turns
// a fold number per sample into (train, test) lists goes through this one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "resample/resample.hpp"

namespace torvo {

class IndexBuckets {
 public:
  // O(n) counting when the keys are small, O(n log n) otherwise; never proportional to the
  // largest key.
  static IndexBuckets by_key(std::span<const std::uint64_t> keys);

  std::size_t n_samples() const { return bucket_of_.size(); }
  std::size_t bucket_count() const { return keys_.size(); }
  // The key of bucket b (buckets are in ascending key order).
  std::uint64_t key(std::size_t b) const { return keys_[b]; }
  // Bucket b's members, ascending.
  std::span<const std::size_t> members(std::size_t b) const {
    return std::span<const std::size_t>(members_).subspan(offsets_[b], offsets_[b + 1] - offsets_[b]);
  }
  std::size_t bucket_of(std::size_t i) const { return bucket_of_[i]; }

  // Bucket b as a fold: its members test, every other sample trains (both ascending).
  Split split(std::size_t b) const;

  // Calls f(i) for every sample outside bucket b, ascending: the train side of fold b.
  template <class F>
  void for_each_outside(std::size_t b, F&& f) const {
    for (std::size_t i = 0; i < bucket_of_.size(); ++i)
      if (bucket_of_[i] != b) f(i);
  }

 private:
  std::vector<std::uint64_t> keys_;
  std::vector<std::size_t> offsets_;  // bucket_count() + 1 entries
  std::vector<std::size_t> members_;
  std::vector<std::size_t> bucket_of_;
};

// The splits of folds 0 to n_folds - 1 from a fold number per sample (each below n_folds): fold f
// tests its samples and trains on all others, both ascending. Every fold is kept, so without
// samples this is n_folds pairs of empty lists.
Result<std::vector<Split>> every_fold_splits(std::span<const std::uint64_t> fold_of, std::uint64_t n_folds);

}  // namespace torvo
