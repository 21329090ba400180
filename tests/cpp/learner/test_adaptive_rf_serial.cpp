// The forest's block-wise parallel training against a literal serial walk of the rows (one generator,
// shuffles on the first row, then per row and member a Poisson draw followed by that member's step).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "learner/streaming/adaptive_rf.hpp"
#include "serialize/json_writer.hpp"

using namespace torvo;

namespace {

// Writes every tree as one learner record inside a single JSON array, so two lists of trees
// compare as one string and any difference in a tree's settings or nodes shows up as unequal text.
std::string text_of(const std::vector<HoeffdingTree>& trees) {
  JsonWriter w;
  w.begin_array();
  for (const auto& t : trees) write_hoeffding_learner(w, t);
  w.end_array();
  return w.take_text();
}

// Rebuilds the expected foreground trees by walking the rows in order with one generator seeded
// from settings.seed; k is passed as the third argument of every learn_one, and the test passes 2
// for its two labels.
std::vector<HoeffdingTree> serial_walk(const AdaptiveRandomForest& settings, const Matrix& x,
                                       const std::vector<std::uint64_t>& y, std::uint64_t k) {
  auto rng = RandomStream::seeded(settings.seed);
  const std::size_t p = x.cols();
  // Both bound objects are shared: each detector made below, including the replacements after a
  // drift, points at one of these two.
  auto warn = std::make_shared<const AdwinBounds>(settings.delta_warning);
  auto drift = std::make_shared<const AdwinBounds>(settings.delta_drift);
  // Builds an untrained tree from the forest's settings and a given subset; it serves for the
  // first members, for background trees started on a warning, and for replacements when a drift
  // finds no background.
  auto fresh = [&](const std::vector<std::uint64_t>& subset) {
    HoeffdingTree t;
    t.delta = settings.split_confidence;
    t.grace_period = settings.grace_period;
    t.max_depth = settings.max_depth;
    t.feature_subset = subset;
    return t;
  };
  std::vector<ForestMember> members;
  // The loop below multiplies uniform draws until the product is at or below e^-lambda, and w
  // counts the draws that stayed above it. For lambda 1 the limit is about 0.368; draws 0.9, 0.5,
  // 0.5 give 0.9 and 0.45, both above, then 0.225, so w is 2.
  const double limit = std::exp(-settings.lambda_);
  for (std::size_t r = 0; r < x.rows(); ++r) {
    // Members are made at the first row, so all subset shuffles come from the generator before any
    // Poisson draw; with no rows the walk returns no trees.
    if (r == 0) {
      for (std::uint64_t t = 0; t < settings.n_trees; ++t) {
        std::vector<std::uint64_t> cols(p);
        std::iota(cols.begin(), cols.end(), std::uint64_t{0});
        // With one column no shuffle is drawn, so the generator stays in step with the forest.
        if (p >= 2) rng.permute(cols);
        // The subset keeps ceil(sqrt(p)) columns, clamped to at least 1 and at most p; p = 6 gives
        // ceil(2.449) = 3 of the shuffled columns.
        cols.resize(std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(std::sqrt(double(p)))), 1, p));
        members.push_back(ForestMember{fresh(cols), Adwin(warn), Adwin(drift), std::nullopt, cols});
      }
    }
    const auto row = x.row(r);
    for (ForestMember& m : members) {
      // The error is taken before training on the row; a tree without a root counts as correct,
      // giving 0.
      const double err = m.tree.tree.has_root() && m.tree.tree.predict_label(row.data()) != y[r] ? 1.0 : 0.0;
      // Both detectors see the same error, and their answers are kept until after training.
      const bool warning = m.warning.add(err);
      const bool drifted = m.drift.add(err);
      std::uint64_t w = 0;
      double prod = 1.0;
      while (true) {
        prod *= rng.unit_double();
        if (limit >= prod) break;
        ++w;
      }
      // The row is learned w times; when w is 0 the member skips the row but its draws were still
      // taken.
      for (std::uint64_t i = 0; i < w; ++i) m.tree.learn_one(row, y[r], k);
      // A background tree learns the same w copies only if it existed before this row; one started
      // just below first learns on the next row.
      if (m.background)
        for (std::uint64_t i = 0; i < w; ++i) m.background->learn_one(row, y[r], k);
      // A warning starts a background tree only when none exists, so repeated warnings keep the
      // one already growing.
      if (warning && !m.background) m.background = fresh(m.feature_subset);
      if (drifted) {
        // On drift the background tree, if any, becomes the foreground tree; then both detectors
        // restart empty with the shared bounds.
        m.tree = m.background ? std::move(*m.background) : fresh(m.feature_subset);
        m.background.reset();
        m.warning = Adwin(warn);
        m.drift = Adwin(drift);
      }
    }
  }
  // Only foreground trees are compared; background trees still growing are dropped.
  std::vector<HoeffdingTree> trees;
  for (auto& m : members) trees.push_back(std::move(m.tree));
  return trees;
}

}  // namespace

TEST(AdaptiveRandomForest, BlockwiseTrainingEqualsTheSerialWalk) {
  // A concept that flips twice, so members warn, grow background trees and get replaced.
  const std::size_t n = 3000, p = 6;
  auto data = RandomStream::seeded(3);
  Matrix x(n, p);
  std::vector<std::uint64_t> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = data.unit_double() < 0.5 ? 1 : 0;
    // Rows 1000 to 1999 invert the relation between label and signal; rows from 2000 on follow it
    // again.
    const bool flipped = (i / 1000) % 2 == 1;
    const double signal = static_cast<double>(flipped ? 1 - y[i] : y[i]);
    // The noise widens with the column: column 0 adds up to ±0.5, column 5 up to ±1.25.
    for (std::size_t j = 0; j < p; ++j) x(i, j) = signal + (data.unit_double() - 0.5) * (1.0 + 0.3 * double(j));
  }
  auto task = ClassificationTask::create("t", x, y);
  ASSERT_TRUE(task.ok());
  AdaptiveRandomForest forest;
  forest.n_trees = 7;
  forest.grace_period = 25;
  forest.max_depth = 8;
  forest.with_seed(11);
  auto trained = forest.train_classif(task.value());
  ASSERT_TRUE(trained.ok()) << trained.error().display();
  const auto& model = dynamic_cast<const TrainedAdaptiveRandomForest&>(*trained.value());
  // The serial walk reads the seed set by with_seed and is given 2 as k.
  EXPECT_EQ(text_of(model.trees), text_of(serial_walk(forest, x, y, 2)));
  // The learner's generator goes on: a second training draws later subsets.
  auto second = forest.train_classif(task.value());
  ASSERT_TRUE(second.ok());
  // A second training on the same learner must give different trees.
  EXPECT_NE(text_of(dynamic_cast<const TrainedAdaptiveRandomForest&>(*second.value()).trees), text_of(model.trees));
}
