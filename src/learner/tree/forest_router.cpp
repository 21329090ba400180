#include "learner/tree/forest_router.hpp"

#include <algorithm>
#include <limits>

#include "error.hpp"

namespace torvo {

ForestRouter::ForestRouter(std::span<const Tree> trees) {
  std::size_t total = 0;
  for (const Tree& tree : trees) total += tree.size();
  nodes_.reserve(total);
  place_.reserve(total);
  values_.reserve(total);
  first_.reserve(trees.size());
  depth_.reserve(trees.size());
  constexpr double kLeaf = std::numeric_limits<double>::quiet_NaN();
  for (const Tree& tree : trees) {
    const std::size_t first = nodes_.size();
    first_.push_back(first);
    depth_.push_back(tree.depth());
    for (std::size_t i = 0; i < tree.size(); ++i) {
      const Node& n = tree.node(i);
      values_.push_back(n.kind == NodeKind::ValueLeaf ? n.value : 0.0);
    }
    if (tree.size() == 0) continue;
    // Level order: place_ doubles as the queue of nodes to lay out. Every node of a tree has one
    // parent (children come after their parent, and a tree read from a file is nested), so the
    // queue never holds more than the tree's nodes.
    place_.push_back(0);
    for (std::size_t q = first; q < place_.size(); ++q) {
      if (place_.size() - first > tree.size()) throw InternalFailure("ForestRouter: a node has two parents");
      const Node& n = tree.node(place_[q]);
      const auto here = static_cast<std::uint32_t>(q - first);
      if (n.kind == NodeKind::Split) {
        nodes_.push_back({n.threshold, static_cast<std::uint32_t>(n.feature),
                          static_cast<std::uint32_t>(place_.size() - first)});
        place_.push_back(n.left);
        place_.push_back(n.right);
      } else {
        nodes_.push_back({kLeaf, 0, here - 1});
      }
    }
    // Nodes no path reaches keep the tree's count, so one offset serves nodes_ and values_.
    while (nodes_.size() - first < tree.size()) {
      nodes_.push_back({kLeaf, 0, static_cast<std::uint32_t>(nodes_.size() - first) - 1});
      place_.push_back(0);
    }
  }
}

void ForestRouter::leaf_indices(std::size_t t, const double* x, std::size_t n, std::size_t row_stride,
                                std::uint32_t* out) const {
  constexpr std::size_t kLanes = 16;
  // Balanced trees finish in exactly `depth` steps without a check; deep, lopsided trees are
  // checked every few steps after the first stretch so short paths stop early.
  constexpr std::size_t kFirstStretch = 24;
  constexpr std::size_t kStepsPerCheck = 8;
  const PackedNode* nodes = nodes_.data() + first_[t];
  const std::uint32_t* place = place_.data() + first_[t];
  const std::size_t depth = depth_[t];
  for (std::size_t r0 = 0; r0 < n; r0 += kLanes) {
    const std::size_t m = std::min(kLanes, n - r0);
    std::uint32_t cur[kLanes] = {};
    const double* base = x + r0 * row_stride;
    auto step = [&] {
      for (std::size_t j = 0; j < m; ++j) {
        const PackedNode& nd = nodes[cur[j]];
        cur[j] = nd.child + static_cast<std::uint32_t>(!(base[j * row_stride + nd.feature] <= nd.threshold));
      }
    };
    std::size_t done_steps = std::min(depth, kFirstStretch);
    for (std::size_t s = 0; s < done_steps; ++s) step();
    while (done_steps < depth) {
      bool all_leaves = true;
      for (std::size_t j = 0; j < m; ++j) all_leaves &= nodes[cur[j]].child + 1 == cur[j];
      if (all_leaves) break;
      const std::size_t chunk = std::min(kStepsPerCheck, depth - done_steps);
      for (std::size_t s = 0; s < chunk; ++s) step();
      done_steps += chunk;
    }
    for (std::size_t j = 0; j < m; ++j) out[r0 + j] = place[cur[j]];
  }
}

}  // namespace torvo
