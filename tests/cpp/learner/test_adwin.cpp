// The forest's change detector against a literal reading of its rules (a deque, prefix sums rebuilt
// on every pass, the bound computed in place).
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <vector>

#include "learner/streaming/adwin.hpp"
#include "platform/random_stream.hpp"

using namespace torvo;

namespace {

struct LiteralAdwin {
  double delta;
  std::deque<double> window;
  // The cut points tested by the last add, for the edge-case checks.
  std::vector<std::size_t> tested;

  bool add(double v) {
    tested.clear();
    window.push_back(v);
    if (window.size() > 200) window.pop_front();
    if (window.size() < 10) return false;
    bool cut = false;
    while (true) {
      const std::size_t n = window.size();
      std::vector<double> p(n + 1, 0.0);
      for (std::size_t i = 1; i <= n; ++i) p[i] = p[i - 1] + window[i - 1];
      const double e = std::log(4.0 / (delta / static_cast<double>(n)));
      bool found = false;
      for (std::size_t j = 5; j + 5 <= n; ++j) {
        tested.push_back(j);
        const double mu0 = p[j] / static_cast<double>(j);
        const double mu1 = (p[n] - p[j]) / static_cast<double>(n - j);
        const double m = 1.0 / (1.0 / static_cast<double>(j) + 1.0 / static_cast<double>(n - j));
        const double eps = std::sqrt((1.0 / (m + m)) * e);
        if (std::fabs(mu0 - mu1) > eps) {
          window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(j));
          cut = true;
          found = true;
          break;
        }
      }
      if (!found) return cut;
      if (window.size() < 10) return true;
    }
  }
};

}  // namespace

TEST(Adwin, MatchesTheLiteralRulesOnLongStreams) {
  for (double delta : {0.01, 0.001, 0.3}) {
    for (int kind = 0; kind < 3; ++kind) {
      auto rng = RandomStream::seeded(static_cast<std::uint64_t>(kind) + 7);
      Adwin fast(std::make_shared<const AdwinBounds>(delta));
      LiteralAdwin slow{delta, {}, {}};
      std::size_t cuts = 0;
      for (int i = 0; i < 3000; ++i) {
        // Error rates that shift every few hundred values; kind 2 mixes in values other than 0 and 1.
        const double rate = (i / 400) % 2 == 0 ? 0.1 : 0.6;
        double v = rng.unit_double() < rate ? 1.0 : 0.0;
        if (kind == 2 && i % 7 == 0) v = rng.unit_double();
        if (kind == 1 && i > 1500) v = 1.0;
        const bool a = fast.add(v), b = slow.add(v);
        ASSERT_EQ(a, b) << "value " << i;
        cuts += a ? 1 : 0;
        ASSERT_EQ(fast.window(), std::vector<double>(slow.window.begin(), slow.window.end())) << "value " << i;
      }
      EXPECT_GT(cuts, 0u);
    }
  }
}

TEST(Adwin, EdgeCases) {
  auto bounds = std::make_shared<const AdwinBounds>(0.5);
  // Nothing is tested below 10 values; exactly 10 values test only j = 5.
  Adwin a(bounds);
  LiteralAdwin literal{0.5, {}, {}};
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(a.add(0.0));
    literal.add(0.0);
    EXPECT_TRUE(literal.tested.empty());
  }
  literal.add(1.0);
  EXPECT_EQ(literal.tested, std::vector<std::size_t>{5});
  // Five zeros then five ones cut at j = 5 with a loose delta.
  Adwin step(bounds);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(step.add(0.0));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(step.add(1.0));
  EXPECT_TRUE(step.add(1.0));
  EXPECT_EQ(step.window(), std::vector<double>(5, 1.0));
  // A run of identical values never cuts, and the window stops at 200, dropping the oldest.
  for (double v : {0.0, 1.0, 0.25}) {
    Adwin same(bounds);
    for (int i = 0; i < 500; ++i) EXPECT_FALSE(same.add(v));
    EXPECT_EQ(same.size(), 200u);
  }
  Adwin capped(std::make_shared<const AdwinBounds>(1e-300));
  for (int i = 0; i < 260; ++i) capped.add(i % 2 == 0 ? 1.0 : 0.0);
  const auto w = capped.window();
  ASSERT_EQ(w.size(), 200u);
  EXPECT_EQ(w.front(), 1.0);  // value 60 is now the oldest
}
