#include "learner/tree/forest_router.hpp"

#include <algorithm>

namespace torvo {

ForestRouter::ForestRouter(std::span<const Tree> trees) {
  std::size_t total = 0;
  for (const Tree& tree : trees) total += tree.size();
  nodes_.reserve(total);
  first_.reserve(trees.size());
  depth_.reserve(trees.size());
  for (const Tree& tree : trees) {
    first_.push_back(nodes_.size());
    depth_.push_back(tree.depth());
    for (std::size_t i = 0; i < tree.size(); ++i) {
      const Node& n = tree.node(i);
      const auto self = static_cast<std::uint32_t>(i);
      if (n.kind == NodeKind::Split) {
        nodes_.push_back({n.threshold, static_cast<std::uint32_t>(n.feature), n.left, n.right});
      } else {
        nodes_.push_back({n.kind == NodeKind::ValueLeaf ? n.value : 0.0, 0, self, self});
      }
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
  const std::size_t depth = depth_[t];
  for (std::size_t r0 = 0; r0 < n; r0 += kLanes) {
    const std::size_t m = std::min(kLanes, n - r0);
    std::uint32_t cur[kLanes] = {};
    const double* base = x + r0 * row_stride;
    auto step = [&] {
      for (std::size_t j = 0; j < m; ++j) {
        const PackedNode& nd = nodes[cur[j]];
        const std::uint32_t go_right = !(base[j * row_stride + nd.feature] <= nd.threshold);
        cur[j] = nd.left ^ ((nd.left ^ nd.right) & (0u - go_right));
      }
    };
    std::size_t done_steps = std::min(depth, kFirstStretch);
    for (std::size_t s = 0; s < done_steps; ++s) step();
    while (done_steps < depth) {
      bool all_leaves = true;
      for (std::size_t j = 0; j < m; ++j) all_leaves &= nodes[cur[j]].left == cur[j];
      if (all_leaves) break;
      const std::size_t chunk = std::min(kStepsPerCheck, depth - done_steps);
      for (std::size_t s = 0; s < chunk; ++s) step();
      done_steps += chunk;
    }
    std::copy(cur, cur + m, out + r0);
  }
}

}  // namespace torvo
