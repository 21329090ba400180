// The NaN guard of the learners without missing-value support.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "learner/nan_guard.hpp"

namespace torvo {
namespace {

// Large matrices are scanned in parallel blocks: the reported cell is still the first NaN in row
// order, whichever block finds one first, and infinities are never reported.
TEST(FindNan, ReportsTheFirstNanInRowOrderAtAnySize) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::size_t rows, cols;
    std::vector<std::size_t> nan_cells;  // flat row-major indices
  };
  const std::vector<Case> cases = {
      {3, 2, {}},
      {3, 2, {5}},
      {3, 2, {4, 1}},
      {70'000, 9, {}},
      {70'000, 9, {629'999}},                  // last cell, in the last (partial) block
      {70'000, 9, {600'000, 300'000, 262'144}},  // several blocks; the first sits on a block's start
      {70'000, 9, {262'143, 262'144}},         // the last cell of one block and the first of the next
  };
  for (const Case& c : cases) {
    Matrix x(c.rows, c.cols, 1.0);
    x.values_mut()[c.rows * c.cols / 2] = inf;
    for (std::size_t cell : c.nan_cells) x.values_mut()[cell] = nan;
    const auto found = find_nan(x);
    if (c.nan_cells.empty()) {
      EXPECT_FALSE(found.has_value()) << c.rows;
      continue;
    }
    const std::size_t first = *std::min_element(c.nan_cells.begin(), c.nan_cells.end());
    ASSERT_TRUE(found.has_value()) << c.rows;
    EXPECT_EQ(found->text(), "NaN found at row " + std::to_string(first / c.cols) + ", column " +
                                 std::to_string(first % c.cols));
  }
}

}  // namespace
}  // namespace torvo
