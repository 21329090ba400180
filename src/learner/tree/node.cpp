/*
 * Builds and queries the flat node array of a CART tree. Every add_ method appends through push,
 * which makes each leaf point at itself, while class probabilities are packed into one shared
 * store that nodes address by offset and count. Routing follows child_for from position 0 until a
 * leaf, and batch routing advances blocks of rows in lockstep. in_preorder rebuilds a tree in
 * pre-order, and problem checks a loaded tree before a predictor uses it.
 */
#include "learner/tree/node.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "error.hpp"

namespace torvo {

LeafValue LeafValue::make_class(std::uint64_t class_index, std::vector<double> probabilities) {
  LeafValue leaf;
  leaf.kind = Kind::Class;
  leaf.class_index = class_index;
  leaf.probabilities = std::move(probabilities);
  return leaf;
}

LeafValue LeafValue::make_value(double value) {
  LeafValue leaf;
  leaf.kind = Kind::Value;
  leaf.value = value;
  return leaf;
}

std::uint32_t Tree::push(Node node) {
  // Positions are 32-bit, so the count must stay below kMaxNodes; the check comes before the push,
  // so a failed call leaves the tree unchanged.
  if (nodes_.size() >= kMaxNodes) throw InternalFailure("tree has too many nodes");
  const auto id = static_cast<std::uint32_t>(nodes_.size());
  // Self-links and feature 0 make child_for on a leaf return the leaf itself, reading only column
  // 0 of the row.
  if (node.kind != NodeKind::Split) {
    node.left = node.right = id;
    node.feature = 0;
  }
  nodes_.push_back(node);
  return id;
}

void Tree::leaf_indices(const double* x, std::size_t n, std::size_t row_stride, std::size_t row_length,
                        std::uint32_t* out) const {
  // Even column 0 cannot be read here, so the lockstep loop, which also steps rows that are
  // already at leaves, is skipped.
  if (row_length == 0) {
    // Only a single leaf can route rows without values.
    for (std::size_t r = 0; r < n; ++r) out[r] = static_cast<std::uint32_t>(leaf_index(x + r * row_stride));
    return;
  }
  // Example: a block whose rows end at depths 2 and 5 takes two rounds (8 steps), since rows at a
  // leaf just stay there; the last block is shorter, so n = 20 gives blocks of 16 and 4.
  constexpr std::size_t kBlock = 16;
  constexpr int kStepsPerCheck = 4;
  const Node* nodes = nodes_.data();
  for (std::size_t r0 = 0; r0 < n; r0 += kBlock) {
    const std::size_t m = std::min(kBlock, n - r0);
    // Every row of the block starts at the root, position 0.
    std::uint32_t cur[kBlock] = {};
    const double* base = x + r0 * row_stride;
    for (;;) {
      for (int step = 0; step < kStepsPerCheck; ++step) {
        for (std::size_t j = 0; j < m; ++j) {
          const Node& nd = nodes[cur[j]];
          cur[j] = nd.child_for(base[j * row_stride + nd.feature]);
        }
      }
      bool done = true;
      for (std::size_t j = 0; j < m; ++j) done &= nodes[cur[j]].kind != NodeKind::Split;
      if (done) break;
    }
    std::copy(cur, cur + m, out + r0);
  }
}

std::uint32_t Tree::add_split(std::uint64_t feature, double threshold) {
  Node n;
  n.kind = NodeKind::Split;
  n.feature = feature;
  n.threshold = threshold;
  return push(n);
}

// The span is copied into the shared store, so the caller's buffer need not outlive the call; the
// node keeps only the offset and count.
std::uint32_t Tree::add_class_leaf(std::uint64_t class_index, std::span<const double> probabilities) {
  Node n;
  n.kind = NodeKind::ClassLeaf;
  n.class_index = class_index;
  n.proba_offset = probability_store_.size();
  n.proba_count = probabilities.size();
  probability_store_.insert(probability_store_.end(), probabilities.begin(), probabilities.end());
  return push(n);
}

std::uint32_t Tree::add_value_leaf(double value) {
  Node n;
  n.kind = NodeKind::ValueLeaf;
  n.value = value;
  return push(n);
}

std::uint32_t Tree::add_leaf(const LeafValue& leaf) {
  return leaf.kind == LeafValue::Kind::Class ? add_class_leaf(leaf.class_index, leaf.probabilities)
                                             : add_value_leaf(leaf.value);
}

// Walks the old tree with an explicit stack, pushing the right child before the left so the left
// subtree is appended first; each new node's position is written into its parent's link once the
// node exists, and leaf probabilities are copied into a fresh store with new offsets.
Tree Tree::in_preorder() const {
  Tree out;
  if (nodes_.empty()) return out;
  out.nodes_.reserve(nodes_.size());
  out.probability_store_.reserve(probability_store_.size());
  struct Pending {
    std::uint32_t old;
    std::uint32_t parent;
    bool is_right;
  };
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::vector<Pending> stack{{0, kNone, false}};
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    const Node& n = nodes_[p.old];
    std::uint32_t id;
    if (n.kind == NodeKind::Split) {
      id = out.add_split(n.feature, n.threshold);
      stack.push_back({n.right, id, true});
      stack.push_back({n.left, id, false});
    } else if (n.kind == NodeKind::ClassLeaf) {
      id = out.add_class_leaf(n.class_index, probabilities(n));
    } else {
      id = out.add_value_leaf(n.value);
    }
    if (p.parent != kNone) (p.is_right ? out.nodes_[p.parent].right : out.nodes_[p.parent].left) = id;
  }
  return out;
}

LeafValue Tree::leaf_value(std::size_t i) const {
  const Node& n = nodes_[i];
  if (n.kind == NodeKind::ClassLeaf) {
    auto p = probabilities(n);
    return LeafValue::make_class(n.class_index, std::vector<double>(p.begin(), p.end()));
  }
  return LeafValue::make_value(n.value);
}

double Tree::largest_leaf_magnitude() const {
  double largest = 0.0;
  for (const Node& n : nodes_) {
    if (n.kind != NodeKind::ValueLeaf) continue;
    const double a = std::fabs(n.value);
    // A NaN ends the scan at once, because a later comparison against NaN would always be false.
    if (std::isnan(a)) return a;
    if (a > largest) largest = a;
  }
  return largest;
}

std::optional<std::string> Tree::problem(std::size_t n_features, NodeKind leaf_kind) const {
  if (nodes_.empty()) return "the tree has no nodes";
  // Taken from the first class leaf, so every other class leaf must hold the same count.
  const std::size_t classes = class_count();
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    if (n.kind == NodeKind::Split) {
      if (n.feature >= n_features)
        return "a split uses feature " + std::to_string(n.feature) + " but the model has " +
               std::to_string(n_features) + " features";
      // Requiring both children after the split means each routing step moves to a higher
      // position, so routing reaches a leaf within size() steps and no cycle can exist; the upper
      // bound keeps the child inside the array.
      if (n.left <= i || n.right <= i || n.left >= nodes_.size() || n.right >= nodes_.size())
        return "a split refers to a child that does not exist";
    } else if (n.kind != leaf_kind) {
      return leaf_kind == NodeKind::ClassLeaf ? "a classification tree holds a value leaf"
                                              : "a regression tree holds a class leaf";
    } else if (n.kind == NodeKind::ClassLeaf) {
      if (n.proba_count != classes) return "the class leaves hold probability lists of different lengths";
      if (n.proba_count == 0) return "a class leaf has no probabilities";
      if (n.class_index >= n.proba_count) return "a class leaf names a class beyond its probabilities";
    }
  }
  return std::nullopt;
}

std::size_t Tree::class_count() const {
  for (const Node& n : nodes_)
    if (n.kind == NodeKind::ClassLeaf) return static_cast<std::size_t>(n.proba_count);
  return 0;
}

std::size_t Tree::depth() const {
  // Pre-order with children after their parent: one forward pass fills every node's depth.
  std::vector<std::size_t> depth_of(nodes_.size(), 0);
  std::size_t deepest = 0;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    deepest = std::max(deepest, depth_of[i]);
    if (n.kind == NodeKind::Split) {
      // The bounds checks keep an unchecked tree from writing outside depth_of; the depths are
      // correct only when children follow their parent.
      if (n.left < depth_of.size()) depth_of[n.left] = depth_of[i] + 1;
      if (n.right < depth_of.size()) depth_of[n.right] = depth_of[i] + 1;
    }
  }
  return deepest;
}

bool Tree::operator==(const Tree& other) const {
  if (nodes_.size() != other.nodes_.size()) return false;
  // Doubles are compared by bit pattern, so a NaN equals a NaN with the same bits and -0.0 differs
  // from 0.0.
  auto same = [](double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); };
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const Node& a = nodes_[i];
    const Node& b = other.nodes_[i];
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case NodeKind::Split:
        if (a.feature != b.feature || !same(a.threshold, b.threshold) || a.left != b.left || a.right != b.right)
          return false;
        break;
      case NodeKind::ValueLeaf:
        if (!same(a.value, b.value)) return false;
        break;
      case NodeKind::ClassLeaf: {
        if (a.class_index != b.class_index) return false;
        // Class leaves compare probability contents rather than offsets, so two trees whose stores
        // are laid out differently can still be equal.
        auto pa = probabilities(a);
        auto pb = other.probabilities(b);
        if (pa.size() != pb.size()) return false;
        for (std::size_t k = 0; k < pa.size(); ++k)
          if (!same(pa[k], pb[k])) return false;
        break;
      }
    }
  }
  return true;
}

}  // namespace torvo
