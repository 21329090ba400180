#include "learner/hist/flat_tree.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "learner/hist/boost_rows.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {

// Rows advanced together: enough independent walks to hide each load's latency, few enough that
// their node indices stay in registers.
constexpr std::size_t kLanes = 8;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

}  // namespace

FlatTree::FlatTree(const XGBTree& tree) : source_(&tree) {
  const std::size_t n = tree.nodes.size();
  if (n == 0 || n >= (std::size_t{1} << 31)) return;
  // Breadth-first renumbering puts each split's children side by side; a category split, a shared
  // node or an out-of-range feature leaves the tree to the node-by-node walk.
  std::vector<std::uint32_t> order{0};
  std::vector<std::uint32_t> depth{0};
  std::vector<char> seen(n, 0);
  seen[0] = 1;
  nodes_.reserve(n);
  leaf_.reserve(n);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const XGBNode& node = tree.nodes[order[i]];
    steps_ = std::max<std::size_t>(steps_, depth[i]);
    if (node.kind == XGBNode::Kind::Leaf) {
      nodes_.push_back(Node{std::numeric_limits<double>::quiet_NaN(), 0, static_cast<std::uint32_t>(i) << 1});
      leaf_.push_back(node.value);
      continue;
    }
    if (node.kind != XGBNode::Kind::Split || node.feature > std::numeric_limits<std::uint32_t>::max() ||
        node.left >= n || node.right >= n || seen[node.left] || seen[node.right] || node.left == node.right) {
      nodes_.clear();
      leaf_.clear();
      return;
    }
    seen[node.left] = seen[node.right] = 1;
    const auto left = static_cast<std::uint32_t>(order.size());
    order.push_back(node.left);
    order.push_back(node.right);
    depth.push_back(depth[i] + 1);
    depth.push_back(depth[i] + 1);
    // A NaN threshold sends every present value right, as `v < NaN` does.
    const double t = node.value == node.value ? node.value : kNegInf;
    nodes_.push_back(Node{t, static_cast<std::uint32_t>(node.feature), left << 1 | (node.nan_goes_left ? 0u : 1u)});
    leaf_.push_back(0.0);
  }
}

// One level down for the row at `row`: v >= threshold is false for a missing v, which then takes
// the node's own bit.
inline std::uint32_t FlatTree::step(const Node* nodes, std::uint32_t at, const double* row) {
  const Node& node = nodes[at];
  const double v = row[node.feature];
  const std::uint32_t right =
      static_cast<std::uint32_t>(v >= node.threshold) | (static_cast<std::uint32_t>(v != v) & node.link);
  return (node.link >> 1) + right;
}

template <std::size_t... L>
void FlatTree::walk_lanes(const double* rows, std::size_t p, double* out, std::index_sequence<L...>) const {
  // The lanes' node indices stay in registers for the whole walk: kept in memory, each step's load
  // of an index waits on the previous step's store.
  std::uint32_t at[sizeof...(L)] = {};
  const Node* nodes = nodes_.data();
  for (std::size_t s = 0; s < steps_; ++s) ((at[L] = step(nodes, at[L], rows + L * p)), ...);
  ((out[L] = leaf_[at[L]]), ...);
}

void FlatTree::leaf_values(const double* x, std::size_t p, std::size_t lo, std::size_t hi, double* out) const {
  if (nodes_.empty()) {
    for (std::size_t r = lo; r < hi; ++r) out[r - lo] = source_->find_leaf(x + r * p);
    return;
  }
  std::size_t r = lo;
  for (; r + kLanes <= hi; r += kLanes) walk_lanes(x + r * p, p, out + (r - lo), std::make_index_sequence<kLanes>{});
  for (; r < hi; ++r) {
    std::uint32_t at = 0;
    for (std::size_t s = 0; s < steps_; ++s) at = step(nodes_.data(), at, x + r * p);
    out[r - lo] = leaf_[at];
  }
}

std::vector<FlatTree> flatten_trees(const std::vector<XGBTree>& trees) {
  std::vector<FlatTree> out;
  out.reserve(trees.size());
  for (const XGBTree& t : trees) out.emplace_back(t);
  return out;
}

void add_tree_scores(const FlatTree& tree, const Matrix& x, double lr, std::vector<double>& scores,
                     std::size_t stride, std::size_t offset) {
  const std::size_t n = x.rows();
  const std::size_t p = x.cols();
  const double* data = x.data();
  auto block = [&](std::size_t b) {
    const std::size_t lo = b * kBoostRowBlock;
    const std::size_t hi = std::min(n, lo + kBoostRowBlock);
    std::array<double, kBoostRowBlock> leaves;
    tree.leaf_values(data, p, lo, hi, leaves.data());
    for (std::size_t r = lo; r < hi; ++r) {
      double& s = scores[r * stride + offset];
      s = leaves[r - lo] * lr + s;
    }
  };
  const std::size_t n_blocks = (n + kBoostRowBlock - 1) / kBoostRowBlock;
  if (n_blocks == 1) {
    block(0);
  } else {
    parallel_run(n_blocks, block, Grain::Fine);
  }
}

}  // namespace torvo
