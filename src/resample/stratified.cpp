/*
 * Gives every sample a fold number for stratified and grouped k-fold, then turns those numbers
 * into splits through every_fold_splits. Both fold_of methods check n_folds and the key vector's
 * length, bucket sample indices by key with IndexBuckets, and draw a single permutation stream
 * from the seed, so the same seed and keys give the same folds. Each splits method only passes on
 * a fold_of error or hands over the fold vector.
 */
#include "resample/stratified.hpp"

#include <string>

#include "platform/random_stream.hpp"
#include "resample/index_buckets.hpp"

namespace torvo {

Result<std::vector<std::uint64_t>> StratifiedCV::fold_of(std::size_t n) const {
  const std::string k = std::to_string(n_folds);
  if (n_folds < 2) return TorvoError::invalid_parameter("StratifiedCV requires at least 2 folds, got " + k);
  if (labels.size() != n) return TorvoError::dimension_mismatch(n, labels.size());
  const auto classes = IndexBuckets::by_key(labels);
  for (std::size_t c = 0; c < classes.bucket_count(); ++c) {
    const std::size_t count = classes.members(c).size();
    // Each class needs at least n_folds members so that dealing by p % n_folds puts it in every
    // fold; for example, a class of 3 samples with n_folds=5 is refused.
    if (count < n_folds) {
      return TorvoError::invalid_parameter("StratifiedCV: class " + std::to_string(classes.key(c)) + " has only " +
                                           std::to_string(count) + " samples, fewer than n_folds=" + k +
                                           "; reduce n_folds or merge rare classes");
    }
  }
  auto stream = RandomStream::seeded(seed);
  std::vector<std::uint64_t> folds(n);
  std::vector<std::size_t> shuffled;
  for (std::size_t c = 0; c < classes.bucket_count(); ++c) {
    const auto members = classes.members(c);
    shuffled.assign(members.begin(), members.end());
    // The stream carries on from one class to the next, so a class's shuffle depends on all the
    // classes before it in key order.
    stream.permute(shuffled);
    // Dealing restarts at fold 0 for each class: 7 members over 3 folds go to folds 0,1,2,0,1,2,0,
    // so lower folds can gain one extra sample per class.
    for (std::size_t p = 0; p < shuffled.size(); ++p) folds[shuffled[p]] = p % n_folds;
  }
  return folds;
}

Result<std::vector<Split>> StratifiedCV::splits(std::size_t n) const {
  auto folds = fold_of(n);
  if (!folds.ok()) return folds.error();
  return every_fold_splits(folds.value(), n_folds);
}

Result<std::vector<std::uint64_t>> GroupCV::fold_of(std::size_t n) const {
  const std::string k = std::to_string(n_folds);
  if (n_folds < 2) return TorvoError::invalid_parameter("GroupCV requires at least 2 folds, got " + k);
  if (groups.size() != n) return TorvoError::dimension_mismatch(n, groups.size());
  const auto by_group = IndexBuckets::by_key(groups);
  const std::size_t distinct = by_group.bucket_count();
  if (distinct < n_folds) {
    return TorvoError::invalid_parameter("GroupCV: only " + std::to_string(distinct) +
                                         " distinct groups, fewer than n_folds=" + k);
  }
  // Shuffle the ascending distinct ids; positions stand for the buckets, which are in id order.
  std::vector<std::size_t> order(distinct);
  for (std::size_t b = 0; b < distinct; ++b) order[b] = b;
  auto stream = RandomStream::seeded(seed);
  stream.permute(order);
  std::vector<std::uint64_t> group_fold(distinct);
  // order[p] is the bucket at shuffled position p; with 5 groups and 2 folds, fold 0 gets 3 groups
  // and fold 1 gets 2.
  for (std::size_t p = 0; p < distinct; ++p) group_fold[order[p]] = p % n_folds;
  std::vector<std::uint64_t> folds(n);
  for (std::size_t i = 0; i < n; ++i) folds[i] = group_fold[by_group.bucket_of(i)];
  return folds;
}

Result<std::vector<Split>> GroupCV::splits(std::size_t n) const {
  auto folds = fold_of(n);
  if (!folds.ok()) return folds.error();
  return every_fold_splits(folds.value(), n_folds);
}

}  // namespace torvo
