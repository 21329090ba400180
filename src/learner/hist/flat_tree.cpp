#include "learner/hist/flat_tree.hpp"

#include <algorithm>
#include <array>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  bool fits_blocks = true;
  threshold_.reserve(n);
  right_.reserve(n);
  feature_.reserve(n);
  nan_right_.reserve(n);
  leaf_.reserve(n);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const XGBNode& node = tree.nodes[order[i]];
    steps_ = std::max<std::size_t>(steps_, depth[i]);
    if (node.kind == XGBNode::Kind::Leaf) {
      // Its own right child: the NaN threshold sends every row left, back to itself.
      threshold_.push_back(std::numeric_limits<double>::quiet_NaN());
      right_.push_back(static_cast<std::uint32_t>(i + 1));
      feature_.push_back(0);
      nan_right_.push_back(0);
      leaf_.push_back(node.value);
      continue;
    }
    if (node.kind != XGBNode::Kind::Split || node.feature > std::numeric_limits<std::uint32_t>::max() ||
        node.left >= n || node.right >= n || seen[node.left] || seen[node.right] || node.left == node.right) {
      threshold_.clear();
      right_.clear();
      feature_.clear();
      nan_right_.clear();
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
    threshold_.push_back(node.value == node.value ? node.value : kNegInf);
    right_.push_back(left + 1);
    feature_.push_back(static_cast<std::uint32_t>(node.feature));
    nan_right_.push_back(node.nan_goes_left ? 0 : 1);
    leaf_.push_back(0.0);
    fits_blocks = fits_blocks && node.feature < std::numeric_limits<std::uint32_t>::max() / kColumnStride;
  }
  if (!fits_blocks) return;
  cell_.reserve(n);
  for (const std::uint32_t f : feature_) cell_.push_back(f * static_cast<std::uint32_t>(kColumnStride));
}

// One level down from node `at` for a row whose cell there is v: v >= threshold is false for a
// missing v, which then goes right only when the node sends missing values right.
template <bool Missing>
inline std::uint32_t FlatTree::step(std::uint32_t at, double v) const {
  if constexpr (Missing) {
    return right_[at] - 1 +
           (static_cast<std::uint32_t>(v >= threshold_[at]) | (static_cast<std::uint32_t>(v != v) & nan_right_[at]));
  } else {
    // The left child is the right one less one: a subtract with borrow.
    return right_[at] - static_cast<std::uint32_t>(!(v >= threshold_[at]));
  }
}

// Rows advance kLanes at a time. A block's lanes are neighbouring cells of a column, fixed offsets
// from one base register; in the row-major matrix (p columns) they are p cells apart.
template <bool Block, bool Missing, std::size_t... L>
void FlatTree::walk_lanes(const double* cells, std::size_t p, double* out, std::index_sequence<L...>) const {
  // The lanes' node indices stay in registers for the whole walk: kept in memory, each step's load
  // of an index waits on the previous step's store.
  std::uint32_t at[sizeof...(L)] = {};
  for (std::size_t s = 0; s < steps_; ++s) {
    if constexpr (Block) {
      ((at[L] = step<Missing>(at[L], cells[cell_[at[L]] + L])), ...);
    } else {
      ((at[L] = step<Missing>(at[L], cells[L * p + feature_[at[L]]])), ...);
    }
  }
  ((out[L] = leaf_[at[L]]), ...);
}

template <bool Block, bool Missing>
void FlatTree::walk(const double* cells, std::size_t p, std::size_t count, double* out) const {
  const std::size_t apart = Block ? 1 : p;
  std::size_t r = 0;
  for (; r + kLanes <= count; r += kLanes)
    walk_lanes<Block, Missing>(cells + r * apart, p, out + r, std::make_index_sequence<kLanes>{});
  for (; r < count; ++r) {
    const double* row = cells + r * apart;
    std::uint32_t at = 0;
    for (std::size_t s = 0; s < steps_; ++s) at = step<Missing>(at, Block ? row[cell_[at]] : row[feature_[at]]);
    out[r] = leaf_[at];
  }
}

void FlatTree::leaf_values(const double* x, std::size_t p, std::size_t lo, std::size_t hi, double* out) const {
  if (threshold_.empty()) {
    for (std::size_t r = lo; r < hi; ++r) out[r - lo] = source_->find_leaf(x + r * p);
    return;
  }
  walk<false, true>(x + lo * p, p, hi - lo, out);
}

bool FlatTree::load_block(const double* x, std::size_t p, std::size_t lo, std::size_t count, double* columns) {
  const double* rows = x + lo * p;
  std::uint64_t missing = 0;
  for (std::size_t r = 0; r < count; ++r) {
    const double* row = rows + r * p;
    double* out = columns + r;
    std::size_t c = 0;
#if defined(__SSE2__)
    // Two cells a load, and the missing-cell test in the same pass (the compiler keeps a scalar
    // test scalar).
    __m128d unordered = _mm_setzero_pd();
    for (; c + 2 <= p; c += 2) {
      const __m128d v = _mm_loadu_pd(row + c);
      unordered = _mm_or_pd(unordered, _mm_cmpunord_pd(v, v));
      _mm_storel_pd(out + c * kColumnStride, v);
      _mm_storeh_pd(out + (c + 1) * kColumnStride, v);
    }
    missing |= static_cast<std::uint64_t>(_mm_movemask_pd(unordered));
#endif
    for (; c < p; ++c) {
      missing |= static_cast<std::uint64_t>(row[c] != row[c]);
      out[c * kColumnStride] = row[c];
    }
  }
  return missing != 0;
}

void FlatTree::block_leaf_values(const double* columns, std::size_t count, bool missing, double* out) const {
  if (missing) {
    walk<true, true>(columns, 0, count, out);
  } else {
    walk<true, false>(columns, 0, count, out);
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
