// The batch Mondrian tree against a literal recursive grower: every box, split time, split, leaf
// statistic and draw, node by node, on small data sets with ties and repeated points, for several
// seeds and lifetimes, and across a second training that continues the generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "learner/mondrian/mondrian.hpp"

namespace torvo {
namespace {

// Used as the starting bounds of each box and as the infinite lifetime of the cases.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A node of the reference tree. tau holds the split time at a split and the lifetime at a leaf; a
// leaf uses counts for classes, or n, mean and m2 for targets; the children are owned.
struct RefNode {
  std::vector<double> lo, hi;
  double tau = 0.0;
  bool leaf = true;
  std::vector<std::uint64_t> counts;  // classification leaf
  std::uint64_t n = 0;                // regression leaf
  double mean = 0.0, m2 = 0.0;
  std::size_t feature = 0;
  double value = 0.0;
  std::unique_ptr<RefNode> left, right;
};

// Takes the top 53 bits of a 64-bit draw and scales by 2^-53, giving a uniform value in [0, 1)
// that can be exactly 0.
double draw(RandomStream& rng) { return static_cast<double>(rng.next_u64() >> 11) * 0x1p-53; }

// The growth of a block as written: box, statistics, time, then feature, value, partition, and the
// left subtree grown completely before the right one.
std::unique_ptr<RefNode> grow(const std::vector<std::size_t>& rows, const Matrix& x,
                              const std::vector<std::uint64_t>* labels, const std::vector<double>* targets,
                              double parent_time, double lifetime, std::uint64_t n_classes, RandomStream& rng) {
  // Each box starts at +inf for lo and -inf for hi, so the first row sets both bounds of every
  // side.
  const std::size_t d = x.cols();
  auto node = std::make_unique<RefNode>();
  node->lo.assign(d, kInf);
  node->hi.assign(d, -kInf);
  for (std::size_t r : rows)
    for (std::size_t j = 0; j < d; ++j) {
      if (x(r, j) < node->lo[j]) node->lo[j] = x(r, j);
      if (x(r, j) > node->hi[j]) node->hi[j] = x(r, j);
    }
  if (labels) {
    // Counts have one slot per class, at least one; a label beyond the end grows the vector.
    node->counts.assign(n_classes > 1 ? n_classes : 1, 0);
    for (std::size_t r : rows) {
      if ((*labels)[r] >= node->counts.size()) node->counts.resize((*labels)[r] + 1, 0);
      node->counts[(*labels)[r]] += 1;
    }
  } else {
    // Welford's update in the order of the arena, since statistics are compared bit for bit.
    // Targets 1 then 3 give mean 1 and m2 0, then delta 2, mean 2 and m2 (3 - 2) * 2 = 2.
    for (std::size_t r : rows) {
      const double y = (*targets)[r];
      node->n += 1;
      const double delta = y - node->mean;
      node->mean = delta / static_cast<double>(node->n) + node->mean;
      node->m2 = (y - node->mean) * delta + node->m2;
    }
  }
  // The rate is the sum of the box's side lengths.
  double rate = -0.0;
  for (std::size_t j = 0; j < d; ++j) rate += node->hi[j] - node->lo[j];
  // The exponential time is drawn only when the box has some size: identical rows, or no columns,
  // give an infinite time and take no draw. Clamping the uniform at 1e-300 keeps the log finite
  // when the draw is 0.
  const double e = (d == 0 || !(rate > 0.0)) ? kInf : -std::log(std::max(draw(rng), 1e-300)) / rate;
  const double t = parent_time + e;
  // A node that stays a leaf keeps the lifetime as its tau, which is infinite for the
  // infinite-lifetime cases.
  node->tau = lifetime;
  // A single row or a time past the lifetime ends the node before any split draws; with lifetime 0
  // every time is at least 0, so the root is the only node.
  if (rows.size() < 2 || t >= lifetime) return node;
  double total = -0.0;
  for (std::size_t j = 0; j < d; ++j) total += node->hi[j] - node->lo[j];
  // The feature is chosen with probability proportional to its side. For sides 2, 0, 3 and a draw
  // of 0.5, r starts at 2.5, stays 0.5 after the first two sides and falls to -2.5 at the third,
  // so f is 2. f starts at d - 1 in case rounding leaves r above 0 after the last side.
  double r = total * draw(rng);
  std::size_t f = d - 1;
  for (std::size_t j = 0; j < d; ++j) {
    r -= node->hi[j] - node->lo[j];
    if (!(r > 0.0)) {
      f = j;
      break;
    }
  }
  const double value = node->lo[f] + draw(rng) * (node->hi[f] - node->lo[f]);
  std::vector<std::size_t> left, right;
  // Rows at or below the cut value go left.
  for (std::size_t row : rows) (x(row, f) <= value ? left : right).push_back(row);
  // When the cut leaves one side empty, the node stays a leaf with the lifetime as tau, and the
  // draws already taken stay spent.
  if (left.empty() || right.empty()) return node;
  node->leaf = false;
  node->feature = f;
  node->value = value;
  // The split time becomes the parent time of both children, so times add up down each path.
  node->tau = t;
  // The left subtree is grown completely before the right one, so the draws follow the tree depth
  // first, left side first.
  node->left = grow(left, x, labels, targets, t, lifetime, n_classes, rng);
  node->right = grow(right, x, labels, targets, t, lifetime, n_classes, rng);
  return node;
}

// Compares bit patterns, so 0.0 and -0.0 count as different and infinite values count as equal.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same_bits(std::span<const double> a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t j = 0; j < a.size(); ++j)
    if (!same_bits(a[j], b[j])) return false;
  return true;
}

// The first difference between the arena's subtree at `at` and the reference node, or "".
std::string difference(const MondrianArena& tree, std::size_t at, const RefNode& ref, const std::string& path) {
  const MondrianNode& node = tree.nodes.at(at);
  if (!same_bits(tree.min_d(at), ref.lo) || !same_bits(tree.max_d(at), ref.hi)) return path + ": box";
  if (!same_bits(node.tau, ref.tau)) return path + ": tau";
  if (node.is_leaf() != ref.leaf) return path + ": leaf or split";
  if (ref.leaf) {
    if (node.counts != ref.counts || node.n != ref.n || !same_bits(node.mean, ref.mean) || !same_bits(node.m2, ref.m2))
      return path + ": statistics";
    return "";
  }
  if (node.feature != ref.feature || !same_bits(node.value, ref.value)) return path + ": split";
  const std::string left = difference(tree, node.left, *ref.left, path + "L");
  return left.empty() ? difference(tree, node.right, *ref.right, path + "R") : left;
}

struct Data {
  Matrix x;
  std::vector<std::uint64_t> labels;
  std::vector<double> targets;
};

// Columns on coarse grids (ties, drawn values that leave a side empty), repeated rows, and one
// constant column (a side of length 0).
Data make_data(std::size_t n, std::size_t p, std::uint64_t seed) {
  RandomStream rng = RandomStream::seeded(seed);
  Data d{Matrix(n, p), std::vector<std::uint64_t>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      if (j == p - 1) d.x(i, j) = 2.5;
      else if (j == 0) d.x(i, j) = static_cast<double>(rng.index_in(0, 4));
      else d.x(i, j) = rng.double_in(-2.0, 2.0) * static_cast<double>(j);
    }
    // The copy comes after the row's own draws, so the data generator advances the same way for
    // every row.
    if (i % 7 == 6) for (std::size_t j = 0; j < p; ++j) d.x(i, j) = d.x(i - 3, j);
    d.labels[i] = rng.index_in(0, 3);
    d.targets[i] = d.x(i, 0) * 1.5 - (p > 1 ? d.x(i, 1) : 0.0) + rng.double_in(-0.1, 0.1);
  }
  return d;
}

TEST(MondrianTreeGrowth, EqualsTheRecursiveGrowerDrawForDraw) {
  const struct {
    std::size_t n, p;
    std::uint64_t data_seed, seed;
    double lifetime;
  } cases[] = {{1, 2, 1, 0, kInf},  {2, 1, 2, 3, kInf},    {12, 2, 3, 42, kInf}, {40, 3, 4, 7, kInf},
               {40, 3, 4, 7, 0.6}, {90, 4, 5, 11, 2.0},    {90, 4, 5, 12, kInf}, {25, 3, 6, 1, 0.0},
               {60, 1, 7, 5, kInf}, {60, 5, 8, 9, 1e-3}};
  for (const auto& c : cases) {
    const Data d = make_data(c.n, c.p, c.data_seed);
    for (bool regress : {false, true}) {
      SCOPED_TRACE("n=" + std::to_string(c.n) + " p=" + std::to_string(c.p) + " seed=" + std::to_string(c.seed) +
                   " lifetime=" + std::to_string(c.lifetime) + (regress ? " regression" : " classification"));
      // The learner is built once, and its generator is matched by rng, seeded alike.
      const MondrianTree learner(c.lifetime, c.seed);
      RandomStream rng = RandomStream::seeded(c.seed);
      std::vector<std::size_t> rows(c.n);
      for (std::size_t i = 0; i < c.n; ++i) rows[i] = i;
      // Two trainings of one learner: the second continues the generator where the first stopped.
      for (int round = 0; round < 2; ++round) {
        const ClassificationTask classes = ClassificationTask::create("c", d.x, d.labels).value();
        Result<TrainedModelPtr> model = regress
                                            ? learner.train_regress(RegressionTask::create("r", d.x, d.targets).value())
                                            : learner.train_classif(classes);
        ASSERT_TRUE(model.ok()) << model.error().display();
        // The reference goes on drawing from rng after round 0, just as the learner's generator
        // goes on across the two trainings.
        const auto ref = grow(rows, d.x, regress ? nullptr : &d.labels, regress ? &d.targets : nullptr, 0.0,
                              c.lifetime, regress ? 0 : classes.n_classes(), rng);
        const MondrianArena& tree = dynamic_cast<const TrainedMondrianTree&>(*model.value()).tree;
        ASSERT_TRUE(tree.has_root());
        EXPECT_EQ(difference(tree, tree.root, *ref, "root"), "") << "round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace torvo
