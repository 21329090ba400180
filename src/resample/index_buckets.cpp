/*
 * Groups sample indices by a per-sample key. by_key ranks the distinct keys, records each sample's
 * bucket, then lays out all members contiguously behind offsets. split and every_fold_splits read
 * those buckets to build (train, test) index lists.
 */
#include "resample/index_buckets.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

namespace torvo {

IndexBuckets IndexBuckets::by_key(std::span<const std::uint64_t> keys) {
  IndexBuckets out;
  const std::size_t n = keys.size();
  out.bucket_of_.resize(n);
  out.offsets_.push_back(0);
  if (n == 0) return out;
  const std::uint64_t max_key = *std::max_element(keys.begin(), keys.end());
  // Dense ranks are used only while the largest key stays below 2n + 64, so the rank table is
  // never much larger than the input. Keys {5, 2, 5} give rank[2] = 0, rank[5] = 1, keys_ {2, 5}
  // and bucket_of {1, 0, 1}.
  if (max_key < 2 * static_cast<std::uint64_t>(n) + 64) {
    // Small keys: a rank per key value.
    std::vector<std::size_t> rank(static_cast<std::size_t>(max_key) + 1, 0);
    for (std::uint64_t k : keys) rank[k] = 1;
    for (std::size_t v = 0; v < rank.size(); ++v) {
      if (rank[v] == 0) continue;
      rank[v] = out.keys_.size();
      out.keys_.push_back(v);
    }
    for (std::size_t i = 0; i < n; ++i) out.bucket_of_[i] = rank[keys[i]];
  } else {
    // Large keys: the sorted distinct keys, and each sample's bucket is its key's position found
    // by binary search.
    out.keys_.assign(keys.begin(), keys.end());
    std::sort(out.keys_.begin(), out.keys_.end());
    out.keys_.erase(std::unique(out.keys_.begin(), out.keys_.end()), out.keys_.end());
    for (std::size_t i = 0; i < n; ++i) {
      out.bucket_of_[i] = static_cast<std::size_t>(
          std::lower_bound(out.keys_.begin(), out.keys_.end(), keys[i]) - out.keys_.begin());
    }
  }
  // Counting scatter in index order keeps every bucket ascending.
  const std::size_t buckets = out.keys_.size();
  out.offsets_.assign(buckets + 1, 0);
  for (std::size_t b : out.bucket_of_) ++out.offsets_[b + 1];
  for (std::size_t b = 0; b < buckets; ++b) out.offsets_[b + 1] += out.offsets_[b];
  out.members_.resize(n);
  std::vector<std::size_t> next(out.offsets_.begin(), out.offsets_.end() - 1);
  // For bucket_of {1, 0, 1}, offsets become [0, 1, 3] and members [1, 0, 2]: bucket 0 holds sample
  // 1, and bucket 1 holds samples 0 and 2.
  for (std::size_t i = 0; i < n; ++i) out.members_[next[out.bucket_of_[i]]++] = i;
  return out;
}

Split IndexBuckets::split(std::size_t b) const {
  Split out;
  const auto test = members(b);
  out.test.assign(test.begin(), test.end());
  out.train.reserve(n_samples() - test.size());
  for_each_outside(b, [&](std::size_t i) { out.train.push_back(i); });
  return out;
}

Result<std::vector<Split>> every_fold_splits(std::span<const std::uint64_t> fold_of, std::uint64_t n_folds) {
  const auto buckets = IndexBuckets::by_key(fold_of);
  std::vector<Split> out;
  try {
    // Sized by n_folds rather than by the buckets, so folds that no sample falls in still get a
    // slot; every key must be below n_folds because it indexes out directly.
    out.resize(static_cast<std::size_t>(n_folds));
  } catch (const std::exception&) {  // bad_alloc or length_error: an absurd fold count
    return TorvoError::other("not enough memory for " + std::to_string(n_folds) + " splits");
  }
  for (std::size_t b = 0; b < buckets.bucket_count(); ++b) out[buckets.key(b)] = buckets.split(b);
  // A fold without members tests nothing and trains on every sample.
  for (Split& split : out) {
    if (split.test.empty() && split.train.empty()) {
      for (std::size_t i = 0; i < buckets.n_samples(); ++i) split.train.push_back(i);
    }
  }
  return out;
}

}  // namespace torvo
