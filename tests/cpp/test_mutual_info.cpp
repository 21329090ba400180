/*
 * Checks the preprocessing helpers. equal_width_bins turns a column into codes 0 to 9.
 * mi_from_bins, joint_entropy and conditional_mi measure those codes in natural-log units.
 * encode_classes numbers class values by first appearance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "error.hpp"
#include "preprocess/filter.hpp"
#include "preprocess/mutual_info.hpp"

namespace torvo {
namespace {

TEST(EqualWidthBins, MaximumInBinNineNanAndConstantInBinZero) {
  const std::vector<double> v = {0.0, 0.5, 1.0, NAN, 0.05};
  // The range 0 to 1 splits into ten widths of 0.1. So 0.5 lands in bin 5 and 0.05 in bin 0, the
  // maximum 1.0 stays in bin 9 rather than opening a bin 10, and NaN takes bin 0.
  EXPECT_EQ(equal_width_bins(v), (BinCodes{0, 5, 9, 0, 0}));
  EXPECT_EQ(equal_width_bins(std::vector<double>{3.0, 3.0}), (BinCodes{0, 0}));
  EXPECT_EQ(equal_width_bins(std::vector<double>{NAN, NAN}), (BinCodes{0, 0}));
  EXPECT_EQ(equal_width_bins(std::vector<double>{-INFINITY, 0.0, INFINITY}), (BinCodes{0, 0, 0}));
}

TEST(MutualInfo, SeparatingCodesGiveLnTwoAndIndependenceZero) {
  const BinCodes a = {0, 0, 9, 9}, b = {1, 1, 2, 2}, c = {0, 9, 0, 9};
  EXPECT_DOUBLE_EQ(mi_from_bins(a, b), std::log(2.0));
  EXPECT_EQ(mi_from_bins(a, c), 0.0);
  EXPECT_DOUBLE_EQ(joint_entropy(a, c), std::log(4.0));
  // X = C given Z = A: X carries all of Y = C once A is known.
  EXPECT_DOUBLE_EQ(conditional_mi(c, c, a), std::log(2.0));
  EXPECT_EQ(conditional_mi(a, a, a), 0.0);
}

TEST(MutualInfo, CodesOfTenOrMoreAreABrokenInvariant) {
  const BinCodes bad = {0, 10};
  EXPECT_THROW(mi_from_bins(bad, bad), InternalFailure);
}

TEST(EncodeClasses, CodesInOrderOfFirstAppearance) {
  // 5.9 shares code 0 with 5.0, and NaN shares code 2 with 0.0, so here values group by their
  // integer part.
  const ClassCodes c = encode_classes(std::vector<double>{5.0, 2.0, 5.9, NAN, 0.0, 2.0});
  EXPECT_EQ(c.codes, (std::vector<std::size_t>{0, 1, 0, 2, 2, 1}));
  EXPECT_EQ(c.n_classes, 3u);
  EXPECT_EQ(encode_classes(std::vector<double>{}).n_classes, 0u);
}

}  // namespace
}  // namespace torvo
