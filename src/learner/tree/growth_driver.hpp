// The growth driver of the CART growers: depth-first growth in pre-order (a node, its whole left
// subtree, then its right subtree), which fixes the order of random draws and of importance sums.
// The driver owns the pending-node stack and the links to parents; the grower decides what a node
// becomes.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "learner/tree/node.hpp"

namespace torvo {

inline constexpr std::uint32_t kNoParent = std::numeric_limits<std::uint32_t>::max();

// `Pending` has members `parent` (kNoParent for the root) and `is_right`. expand(tree, pending,
// stack) adds the node (a leaf, or a split whose children it pushes right first, so the left
// subtree grows first) and returns its position.
template <class Pending, class Expand>
Tree grow_depth_first(const Pending& root, Expand&& expand) {
  Tree tree;
  std::vector<Pending> stack;
  stack.push_back(root);
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    const std::uint32_t id = expand(tree, p, stack);
    if (p.parent != kNoParent) {
      if (p.is_right)
        tree.set_right(p.parent, id);
      else
        tree.set_left(p.parent, id);
    }
  }
  tree.release_spare_capacity();
  return tree;
}

}  // namespace torvo
