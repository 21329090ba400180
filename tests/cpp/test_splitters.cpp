/*
 * Checks how sample indices are bucketed by key and split into folds, and how the cross-validation
 * splitters choose their test sets. Splitters covered are plain k-fold over a seeded permutation,
 * stratified, group and time-series, including their refusals and sums near the uint64 limit.
 * scan_splits is the reference result. every_fold_splits must equal it, and spatial_block_splits
 * must equal it once one-sided folds are removed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/random_stream.hpp"
#include "resample/index_buckets.hpp"
#include "resample/resample.hpp"
#include "resample/stratified.hpp"
#include "resample/time_series.hpp"

using namespace torvo;

namespace {

using Indices = std::vector<std::size_t>;

// The splits by the plain rule: fold f tests the samples of fold f, trains on the rest.
std::vector<Split> scan_splits(const std::vector<std::uint64_t>& fold_of, std::uint64_t k) {
  // One entry per fold id from 0 to k - 1, so a fold that no sample carries still appears, with an
  // empty test list and every sample in train.
  std::vector<Split> out(k);
  for (std::uint64_t f = 0; f < k; ++f)
    for (std::size_t i = 0; i < fold_of.size(); ++i) (fold_of[i] == f ? out[f].test : out[f].train).push_back(i);
  return out;
}

}  // namespace

// Multiplying each key by 2^60 keeps the order of the keys but makes them far larger than the 300
// samples. Equal buckets show that bucketing depends only on key order, not on key size.
TEST(IndexBuckets, SmallAndLargeKeysGiveTheSameBuckets) {
  RandomStream rng = RandomStream::seeded(3);
  std::vector<std::uint64_t> small(300), large(300);
  for (std::size_t i = 0; i < small.size(); ++i) {
    small[i] = rng.index_in(0, 7);
    large[i] = small[i] * (std::uint64_t{1} << 60);  // same order, far beyond the sample count
  }
  const auto a = IndexBuckets::by_key(small), b = IndexBuckets::by_key(large);
  ASSERT_EQ(a.bucket_count(), b.bucket_count());
  for (std::size_t k = 0; k < a.bucket_count(); ++k) {
    // Bucket k of one result corresponds to bucket k of the other, its key scaled by the same
    // factor.
    EXPECT_EQ(a.key(k) * (std::uint64_t{1} << 60), b.key(k));
    EXPECT_TRUE(std::ranges::equal(a.members(k), b.members(k)));
    // Members of each bucket come out in ascending sample order.
    EXPECT_TRUE(std::ranges::is_sorted(a.members(k)));
  }
}

TEST(IndexBuckets, FoldSplitsEqualThePlainScan) {
  const std::vector<std::uint64_t> fold_of = {2, 0, 0, 3, 2, 0, 3, 3, 0};
  EXPECT_EQ(every_fold_splits(fold_of, 5).value(), scan_splits(fold_of, 5));  // fold 1 and 4: empty test
  std::vector<Split> two_sided;
  for (auto& s : scan_splits(fold_of, 4))
    if (!s.test.empty() && !s.train.empty()) two_sided.push_back(s);
  // Spatial splits drop a fold whose test or train side would be empty. With k = 4 the ids present
  // are 0, 2 and 3, so only fold 1 is dropped.
  EXPECT_EQ(spatial_block_splits(fold_of, 4), two_sided);
  // All four samples carry fold 2. That fold has no training side and the other three have no test
  // side, so nothing is kept.
  EXPECT_TRUE(spatial_block_splits(std::vector<std::size_t>(4, 2), 4).empty());
  // A huge fold count visits only the folds that occur.
  EXPECT_EQ(spatial_block_splits(std::vector<std::size_t>{7, 0, 1'000'000'000'000'000, 7}, 1'000'000'000'000'001).size(), 3u);
  // With no samples, every_fold_splits still returns three folds, each with both sides empty.
  EXPECT_EQ(every_fold_splits({}, 3).value(), std::vector<Split>(3));
}

// Each fold's test set must be the fold_slice range of the permutation drawn with the same seed.
TEST(CrossValidation, SlicesOfTheSeededPermutation) {
  const auto perm = seeded_permutation(10, 42);
  const auto splits = CrossValidation(3, 42).splits(10).value();
  for (std::size_t i = 0; i < 3; ++i) {
    const auto [begin, end] = fold_slice(10, 3, i);
    EXPECT_EQ(splits[i].test, Indices(perm.begin() + begin, perm.begin() + end));
  }
  // Ten samples in three folds: the last slice holds 4 indices.
  EXPECT_EQ(fold_slice(10, 3, 2).end - fold_slice(10, 3, 2).begin, 4u);
}

// Dealing class 0's four samples to folds 0, 1, 2, 0 and class 1's three to 0, 1, 2 gives test
// sizes 3, 2, 2.
TEST(StratifiedCV, DealsEachClassFromFoldZero) {
  const std::vector<std::uint64_t> labels = {0, 0, 0, 0, 1, 1, 1};
  const auto splits = StratifiedCV(3, labels, 42).splits(7).value();
  ASSERT_EQ(splits.size(), 3u);
  EXPECT_EQ(splits[0].test.size(), 3u);
  EXPECT_EQ(splits[1].test.size(), 2u);
  EXPECT_EQ(splits[2].test.size(), 2u);
  // Class 3 has one sample and class 7 one, while class 5 has two. The error names class 3 against
  // n_folds = 2.
  const auto refused = StratifiedCV(2, {5, 5, 7, 3}, 1).splits(4);
  EXPECT_EQ(refused.error().display(),
            "invalid parameter: StratifiedCV: class 3 has only 1 samples, fewer than n_folds=2; reduce n_folds or "
            "merge rare classes");
}

TEST(GroupCV, GroupsStayWhole) {
  const std::vector<std::uint64_t> groups = {5, 5, 9, 9, 9};
  // Group 5 has two samples and group 9 three. With two folds, each test set is exactly one whole
  // group.
  const auto splits = GroupCV(2, groups, 8).splits(5).value();
  ASSERT_EQ(splits.size(), 2u);
  for (const auto& s : splits) EXPECT_TRUE(s.test == Indices({0, 1}) || s.test == Indices({2, 3, 4}));
  EXPECT_EQ(GroupCV(2, {}, 0).splits(0).error().display(),
            "invalid parameter: GroupCV: only 0 distinct groups, fewer than n_folds=2");
}

// Trace for n = 10: training ends after samples 4, 5, 6 and 7 (min_train_size 4, step 1), and
// max_window 3 keeps the last three of them. gap 1 skips one sample and horizon 2 takes the next
// two. The first split is therefore train 1..3, test 5..6, and the fourth is train 4..6, test
// 8..9.
TEST(TimeSeriesCV, WindowsAndSumsWithoutWrapping) {
  TimeSeriesCV cv;
  cv.horizon = 2;
  cv.min_train_size = 4;
  cv.step = 1;
  cv.max_window = 3;
  cv.gap = 1;
  const auto splits = cv.splits(10).value();
  ASSERT_EQ(splits.size(), 4u);
  EXPECT_EQ(splits[0], (Split{{1, 2, 3}, {5, 6}}));
  EXPECT_EQ(splits[3], (Split{{4, 5, 6}, {8, 9}}));

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  TimeSeriesCV wide;
  wide.gap = kMax;
  // With gap at the maximum, the required count 2^64 + 1 exceeds uint64 and is reported unwrapped
  // rather than as a small wrapped sum.
  EXPECT_EQ(wide.splits(10).error().display(),
            "invalid parameter: TimeSeriesCV needs at least min_train_size + gap + horizon = 18446744073709551617 "
            "samples for one split, got 10");
  TimeSeriesCV far;
  far.step = kMax;
  // A step of kMax over kMax samples leaves room for only one window, because the next training
  // end would pass the end.
  const auto once = far.windows(kMax).value();
  EXPECT_EQ(once.count(), 1u);
  far.step = kMax - 2;
  EXPECT_EQ(far.windows(kMax).value().count(), 2u);  // train ends 1 and kMax - 1
  // The second window's last bound equals kMax, the sample count itself, reached without wrapping.
  EXPECT_EQ(far.windows(kMax).value().at(1), (TimeWindow{0, kMax - 1, kMax - 1, kMax}));
}
