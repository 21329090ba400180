/*
 * Implements the permutation-based splitters, cross-validation and holdout, plus the fold step for
 * spatial blocks. The first two draw their row order from one seeded stream through
 * seeded_permutation.
 */
#include "resample/resample.hpp"

#include <cmath>
#include <numeric>
#include <string>

#include "platform/number_text.hpp"
#include "platform/random_stream.hpp"
#include "resample/index_buckets.hpp"

namespace torvo {

std::vector<std::size_t> seeded_permutation(std::size_t n, std::uint64_t seed) {
  std::vector<std::size_t> perm(n);
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  auto stream = RandomStream::seeded(seed);
  stream.permute(perm);  // draws nothing for fewer than two rows
  return perm;
}

Status CrossValidation::check(std::size_t n) const {
  const std::size_t k = n_folds;
  if (k < 2) {
    return TorvoError::invalid_parameter("CrossValidation requires at least 2 folds, got " + std::to_string(k));
  }
  if (n < k) {
    return TorvoError::invalid_parameter("CrossValidation with " + std::to_string(k) + " folds requires at least " +
                                         std::to_string(k) + " samples, got " + std::to_string(n));
  }
  return ok_status();
}

Result<std::vector<Split>> CrossValidation::splits(std::size_t n) const {
  if (auto refused = check(n); !refused.ok()) return refused.error();
  const std::size_t k = n_folds;
  const auto perm = seeded_permutation(n, seed);
  std::vector<Split> out(k);
  for (std::size_t i = 0; i < k; ++i) {
    // With n = 10 and k = 3 the test slices are [0, 3), [3, 6) and [6, 10); train holds the
    // permutation entries before the slice, then those after it.
    const auto [start, end] = fold_slice(n, k, i);
    Split& split = out[i];
    split.test.assign(perm.begin() + static_cast<std::ptrdiff_t>(start), perm.begin() + static_cast<std::ptrdiff_t>(end));
    split.train.reserve(n - (end - start));
    split.train.insert(split.train.end(), perm.begin(), perm.begin() + static_cast<std::ptrdiff_t>(start));
    split.train.insert(split.train.end(), perm.begin() + static_cast<std::ptrdiff_t>(end), perm.end());
  }
  return out;
}

Result<std::vector<Split>> Holdout::splits(std::size_t n) const {
  // Written as a negated range test so that a NaN ratio is refused too.
  if (!(ratio > 0.0 && ratio < 1.0)) {
    return TorvoError::invalid_parameter("Holdout ratio must be in (0, 1), got " + number_text(ratio));
  }
  const auto perm = seeded_permutation(n, seed);
  const double scaled = std::trunc(ratio * static_cast<double>(n));
  // Clamped to [0, n] against rounding. Ratio 0.75 with n = 10 gives 7 training rows and 3 test
  // rows, and n = 0 gives two empty lists.
  const std::size_t t = scaled <= 0.0 ? 0 : scaled >= static_cast<double>(n) ? n : static_cast<std::size_t>(scaled);
  Split split;
  split.train.assign(perm.begin(), perm.begin() + static_cast<std::ptrdiff_t>(t));
  split.test.assign(perm.begin() + static_cast<std::ptrdiff_t>(t), perm.end());
  return std::vector<Split>{std::move(split)};
}

std::vector<Split> spatial_block_splits(std::span<const std::size_t> fold_of, std::size_t n_folds) {
  // Only the fold numbers that samples fall in are visited, in ascending order.
  const auto buckets = IndexBuckets::by_key(std::span<const std::uint64_t>(fold_of.data(), fold_of.size()));
  std::vector<Split> out;
  // Buckets come in ascending key order, so the loop stops at the first fold number at or above
  // n_folds. Those samples still count on the train side of every kept fold.
  for (std::size_t b = 0; b < buckets.bucket_count() && buckets.key(b) < n_folds; ++b) {
    if (buckets.members(b).size() == buckets.n_samples()) continue;  // nothing left to train on
    out.push_back(buckets.split(b));
  }
  return out;
}

}  // namespace torvo
