// The row partition: a split by threshold keeps both sides in their order, a reorder follows the
// given order, the column, target and weight copies move with the rows, and the children's value
// ranges are those of their rows; segments outside the split stay untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "learner/tree/row_partition.hpp"

namespace torvo {
namespace {

struct Fixture {
  Matrix x{12, 2};
  std::vector<double> y = std::vector<double>(12), w = std::vector<double>(12);
  std::vector<std::size_t> rows{11, 3, 7, 0, 5, 9, 2, 8, 1, 10};  // a row list, not all rows

  Fixture() {
    for (std::size_t r = 0; r < 12; ++r) {
      x(r, 0) = static_cast<double>((r * 7) % 5);  // ties
      x(r, 1) = -static_cast<double>(r);
      y[r] = 100.0 + static_cast<double>(r);
      w[r] = 0.5 * static_cast<double>(r);
    }
  }

  // Every copy at every position holds the values of the row at that position.
  void expect_copies_follow(const RowPartition& part) const {
    for (std::size_t i = 0; i < part.size(); ++i) {
      const std::size_t r = part.segment(i, i + 1)[0];
      EXPECT_EQ(part.column(0, i)[0], x(r, 0)) << "position " << i;
      EXPECT_EQ(part.column(1, i)[0], x(r, 1)) << "position " << i;
    }
  }
};

std::vector<std::size_t> as_vector(std::span<const std::size_t> s) { return {s.begin(), s.end()}; }

TEST(RowPartition, SplitByThresholdIsStableAndCopiesFollow) {
  const Fixture f;
  RowPartition part;
  part.reset(f.rows);
  ASSERT_TRUE(part.copy_columns(0, 10, MatrixView(f.x), 2, {}, {}));
  // Segment [2, 9): rows 7 0 5 9 2 8 1 with column-0 values 4 0 0 3 4 1 2.
  part.partition(2, 7, part.column(0, 2), 2.0, true);
  EXPECT_EQ(as_vector(part.segment(0, 10)), (std::vector<std::size_t>{11, 3, 0, 5, 8, 1, 7, 9, 2, 10}));
  f.expect_copies_follow(part);
}

TEST(RowPartition, ReorderFollowsTheOrderWithCopiesAndChildRanges) {
  const Fixture f;
  RowPartition part;
  part.reset(f.rows);
  ASSERT_TRUE(part.copy_columns(0, 10, MatrixView(f.x), 2, f.y, f.w));
  // Segment [1, 6): rows 3 7 0 5 9; new order by position: 4 2 0 3 1 (rows 9 0 3 5 7), 2 go left.
  const std::uint32_t order[] = {4, 2, 0, 3, 1};
  double left[4], right[4];
  part.reorder(1, 5, 2, order, true, left, right);
  EXPECT_EQ(as_vector(part.segment(0, 10)), (std::vector<std::size_t>{11, 9, 0, 3, 5, 7, 2, 8, 1, 10}));
  f.expect_copies_follow(part);
  for (std::size_t i = 0; i < part.size(); ++i) {
    const std::size_t r = part.segment(i, i + 1)[0];
    EXPECT_EQ(part.targets(i)[0], f.y[r]);
    EXPECT_EQ(part.weights(i)[0], f.w[r]);
  }
  // Left rows 9, 0: column 0 values 3, 0; column 1 values -9, 0. Right rows 3 5 7: 1 0 4; -3 -5 -7.
  EXPECT_EQ(std::vector<double>(left, left + 4), (std::vector<double>{0.0, 3.0, -9.0, 0.0}));
  EXPECT_EQ(std::vector<double>(right, right + 4), (std::vector<double>{0.0, 4.0, -7.0, -3.0}));
}

TEST(RowPartition, CopiesOverTheBudgetAreRefused) {
  // A view that claims more columns than the budget allows for this row list is never read.
  const Fixture f;
  RowPartition part;
  part.reset(f.rows);
  const std::size_t too_many = RowPartition::kColumnBudget / sizeof(double) / f.rows.size() + 1;
  EXPECT_FALSE(part.copy_columns(0, 10, MatrixView(f.x.data(), 12, too_many, 2, 1), too_many, {}, {}));
  EXPECT_FALSE(part.covers(0, 10));
  EXPECT_EQ(part.targets(0), nullptr);
}

TEST(RowPartition, CopiesOfOneSegmentFollowItsSplitsOnly) {
  const Fixture f;
  RowPartition part;
  part.reset(f.rows);
  ASSERT_TRUE(part.copy_columns(0, 10, MatrixView(f.x), 2, f.y, {}));
  // A later segment replaces the copies: they then cover [4, 9) (rows 5 9 2 8 1) and nothing else.
  ASSERT_TRUE(part.copy_columns(4, 9, MatrixView(f.x), 2, f.y, {}));
  EXPECT_TRUE(part.covers(4, 9));
  EXPECT_TRUE(part.covers(5, 7));
  EXPECT_FALSE(part.covers(0, 10));
  EXPECT_FALSE(part.covers(3, 6));
  EXPECT_EQ(part.targets(3), nullptr);
  EXPECT_EQ(part.targets(9), nullptr);
  EXPECT_EQ(part.weights(4), nullptr);
  // Split [5, 9) (rows 9 2 8 1, column-1 values -9 -2 -8 -1) by position order 0 2 1 3: rows 9 8 | 2 1.
  const std::uint32_t order[] = {0, 2, 1, 3};
  double left[4], right[4];
  part.reorder(5, 4, 2, order, true, left, right);
  EXPECT_EQ(as_vector(part.segment(0, 10)), (std::vector<std::size_t>{11, 3, 7, 0, 5, 9, 8, 2, 1, 10}));
  for (std::size_t i = 4; i < 9; ++i) {
    const std::size_t r = part.segment(i, i + 1)[0];
    EXPECT_EQ(part.column(0, i)[0], f.x(r, 0)) << "position " << i;
    EXPECT_EQ(part.column(1, i)[0], f.x(r, 1)) << "position " << i;
    EXPECT_EQ(part.targets(i)[0], f.y[r]) << "position " << i;
  }
  EXPECT_EQ(std::vector<double>(left, left + 4), (std::vector<double>{1.0, 3.0, -9.0, -8.0}));
  EXPECT_EQ(std::vector<double>(right, right + 4), (std::vector<double>{2.0, 4.0, -2.0, -1.0}));
}

}  // namespace
}  // namespace torvo
