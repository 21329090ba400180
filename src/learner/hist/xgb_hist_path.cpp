// The histogram road of the XGBoost tree builder: nodes search split points between bins of the
// binned matrix. Only the smaller child of a split accumulates its own histograms, the larger one
// gets the parent's minus the smaller's.
//
// Every node's decision depends only on its own rows (in row-list order) and its parent's
// histograms, so the subtrees of a node grow in parallel; the tree is then numbered, and the gains
// added, in the order of the serial walk (depth-first, the smaller child's subtree first).
#include <algorithm>
#include <cmath>
#include <limits>

#include "learner/hist/hist_pool.hpp"
#include "learner/hist/split_search.hpp"
#include "learner/hist/sum_estimate.hpp"
#include "learner/hist/xgb_tree_builder.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
// Below this many (row, column) cells a node's column tasks run inline, and its children's subtrees
// grow on the calling thread.
constexpr std::size_t kParallelCells = 16384;
// Bins searched (columns times bins walked) from which a lone small node searches its columns in
// parallel.
constexpr std::size_t kParallelSearchBins = 2048;
// The fewest (row, column) cells a histogram group of a node takes.
constexpr std::size_t kGroupCells = 8192;
// Rows per block when a large node gathers its (g, h) pairs, or estimates its children's hessian
// sums, in parallel.
constexpr std::size_t kGatherBlock = 8192;
// Histogram groups of at most this many columns sum from the column-major codes.
constexpr std::size_t kColumnWiseWidth = 4;
// Nodes of fewer rows sum their two children on the calling thread.
constexpr std::size_t kParallelChildSumRows = 32768;
// Subtrees deeper than this grow on their parent's thread (bounds the nesting on a chain of splits).
constexpr std::size_t kMaxParallelDepth = 24;
}  // namespace

std::unique_ptr<XGBTreeBuilder::HistBuffer> XGBTreeBuilder::take_hist() {
  std::unique_ptr<HistBuffer> buf = hists_.take();
  // Bins past a column's own count are never read: whatever a reused buffer holds there is fine.
  buf->resize(hist_size_);
  return buf;
}

void XGBTreeBuilder::child_sums(std::size_t first, std::size_t k, std::size_t end, double& gl, double& hl,
                                double& gr, double& hr) const {
  if (end - first < kParallelChildSumRows) {
    sums(first, k, gl, hl);
    sums(k, end, gr, hr);
    return;
  }
  parallel_run(
      2, [&](std::size_t side) { side == 0 ? sums(first, k, gl, hl) : sums(k, end, gr, hr); }, Grain::Fine);
}

void XGBTreeBuilder::hessian_estimate(std::size_t first, std::size_t end, double* out) const {
  if (unit_hessians_) {
    out[0] = out[1] = static_cast<double>(end - first);
    return;
  }
  double h = 0.0;
  double a = 0.0;
  for (std::size_t i = first; i < end; ++i) {
    const double v = hess_[rows_[i]];
    h += v;
    a += std::abs(v);
  }
  out[0] = h;
  out[1] = a;
}

void XGBTreeBuilder::sum_exactly(HistWork& w) const {
  sums(w.first, w.end, w.g, w.h);
  w.summed = true;
  w.node->g = w.g;
  w.node->h = w.h;
  w.node->summed = true;
}

bool XGBTreeBuilder::below_min_weight(HistWork& w) const {
  if (!w.summed) {
    if (auto below = estimate_below(w.h_est, w.h_abs, w.end - w.first, s_.min_child_weight)) return *below;
    sum_exactly(w);
  }
  return w.h < s_.min_child_weight;
}

bool XGBTreeBuilder::at_least_min_weight(HistWork& w) const {
  if (!w.summed) {
    // A settled estimate implies a finite sum, for which this is the negation.
    if (auto below = estimate_below(w.h_est, w.h_abs, w.end - w.first, s_.min_child_weight)) return !*below;
    sum_exactly(w);
  }
  return w.h >= s_.min_child_weight;
}

void XGBTreeBuilder::finish_leaves(HistNode& root) {
  std::vector<HistNode*> leaves;
  std::size_t unsummed_rows = 0;
  std::vector<HistNode*> stack{&root};
  while (!stack.empty()) {
    HistNode* n = stack.back();
    stack.pop_back();
    if (n->left) {
      stack.push_back(n->left.get());
      stack.push_back(n->right.get());
    } else if (!n->summed) {
      leaves.push_back(n);
      unsummed_rows += n->end - n->first;
    } else if (score_target_.scores != nullptr) {
      leaves.push_back(n);
    }
  }
  const bool scores = score_target_.scores != nullptr;
  const bool parallel =
      unsummed_rows * features_.size() >= kParallelCells || (scores && rows_.size() >= kScoreSerialRows);
  // A leaf's value, as number_hist_tree gives it, added to the scores of its rows [lo, hi).
  auto add_scores = [&](const HistNode& n, std::size_t lo, std::size_t hi) {
    const double w = xgb_leaf_weight(n.g, n.h, s_.lambda, s_.alpha, n.lo, n.hi);
    const double lr = score_target_.lr;
    double* out = score_target_.scores->data() + score_target_.offset;
    const std::size_t stride = score_target_.stride;
    for (std::size_t j = lo; j < hi; ++j) {
      double& v = out[rows_[j] * stride];
      v = w * lr + v;
    }
  };
  auto leaf_scores = [&](const HistNode& n) {
    const std::size_t rows = n.end - n.first;
    if (!parallel || rows <= kScoreBlock) {
      add_scores(n, n.first, n.end);
      return;
    }
    parallel_run(
        (rows + kScoreBlock - 1) / kScoreBlock,
        [&](std::size_t b) {
          const std::size_t lo = n.first + b * kScoreBlock;
          add_scores(n, lo, std::min(n.end, lo + kScoreBlock));
        },
        Grain::Fine);
  };
  auto one = [&](std::size_t i) {
    HistNode& n = *leaves[i];
    if (!n.summed) {
      sums(n.first, n.end, n.g, n.h);
      n.summed = true;
    }
    if (scores) leaf_scores(n);
  };
  if (!parallel) {
    for (std::size_t i = 0; i < leaves.size(); ++i) one(i);
  } else {
    parallel_run(leaves.size(), one, Grain::Fine);
  }
  scores_added_ = scores;
}

void XGBTreeBuilder::build_hist() {
  gh_.resize(2 * rows_.size());
  HistNode root;
  HistWork w;
  w.node = &root;
  w.first = 0;
  w.end = rows_.size();
  w.lo = -kInf;
  w.hi = kInf;
  if (w.end >= 2 && s_.max_depth > 0 && w.end * features_.size() >= kParallelCells) {
    // The root's sums in row order are a long serial chain that only a leaf needs: its stop rule takes
    // the hessians summed in blocks beside its search, and a root found too light drops that search
    // (the stop rule below never reads it).
    const std::size_t blocks = (w.end + kGatherBlock - 1) / kGatherBlock;
    std::vector<double> partials(2 * blocks, 0.0);
    parallel_run(
        1 + blocks,
        [&](std::size_t task) {
          if (task > 0) {
            const std::size_t lo = (task - 1) * kGatherBlock;
            hessian_estimate(lo, std::min(w.end, lo + kGatherBlock), partials.data() + 2 * (task - 1));
            return;
          }
          std::unique_ptr<NodeScratch> scratch = scratch_.take();
          w.hist = take_hist();
          w.best = find_best_hist_own(w.first, w.end, w.depth, *w.hist, *scratch);
          scratch_.give(std::move(scratch));
        },
        Grain::Fine);
    w.summed = false;
    for (std::size_t b = 0; b < blocks; ++b) {
      w.h_est += partials[2 * b];
      w.h_abs += partials[2 * b + 1];
    }
    w.searched = true;
  } else {
    sums(w.first, w.end, w.g, w.h);
  }
  grow_hist_subtree(std::move(w));
  finish_leaves(root);
  number_hist_tree(root);
}

void XGBTreeBuilder::grow_hist_subtree(HistWork root) {
  std::vector<HistWork> stack;
  stack.push_back(std::move(root));
  while (!stack.empty()) {
    HistWork w = std::move(stack.back());
    stack.pop_back();
    std::vector<HistWork> children = grow_hist_node(w);
    if (children.empty()) continue;
    if ((w.end - w.first) * features_.size() >= kParallelCells && w.depth < kMaxParallelDepth) {
      parallel_run(2, [&](std::size_t i) { grow_hist_subtree(std::move(children[i])); }, Grain::Fine);
    } else {
      for (HistWork& c : children) stack.push_back(std::move(c));
    }
  }
}

std::vector<XGBTreeBuilder::HistWork> XGBTreeBuilder::grow_hist_node(HistWork& w) {
  HistNode& node = *w.node;
  node.first = w.first;
  node.end = w.end;
  node.g = w.g;
  node.h = w.h;
  node.summed = w.summed;
  node.lo = w.lo;
  node.hi = w.hi;
  std::vector<HistWork> children;
  if (w.end - w.first < 2 || w.depth >= s_.max_depth || below_min_weight(w)) {
    hists_.give(std::move(w.hist));
    return children;
  }
  std::unique_ptr<NodeScratch> scratch = scratch_.take();
  std::optional<BestSplit> best;
  if (w.searched) {
    best = std::move(w.best);
  } else if (w.derived) {
    if (auto c = find_best_split_in(*w.hist, hist_bins_, features_, bins_, s_.lambda, s_.gamma, s_.monotone,
                                    s_.min_child_weight, (w.end - w.first) * features_.size() >= kParallelCells,
                                    w.end - w.first)) {
      best.emplace();
      best->feature = c->feature;
      best->threshold = c->threshold;
      best->gain = c->gain;
      best->bin = c->bin;
      best->nan_goes_left = c->nan_left;
      best->left_cats = std::move(c->left_cats);
    }
  } else {
    w.hist = take_hist();
    best = find_best_hist_own(w.first, w.end, w.depth, *w.hist, *scratch);
  }
  if (!best || !(best->gain > 0.0)) {
    hists_.give(std::move(w.hist));
    scratch_.give(std::move(scratch));
    return children;
  }
  node.split = std::move(best);
  const BestSplit& split = *node.split;
  // Category splits route rows by the value's own code, as prediction does (codes past the last
  // bin share it in the histogram but not in routing).
  const std::size_t k = split.left_cats ? partition_raw(w.first, w.end, split) : partition_binned(w.first, w.end, split);
  if (k == w.first || k == w.end) {
    if (!w.summed) sum_exactly(w);
    double g_after = 0.0;
    for (std::size_t i = w.first; i < w.end; ++i) g_after += grad_[rows_[i]];
    node.g = g_after;
    hists_.give(std::move(w.hist));
    scratch_.give(std::move(scratch));
    return children;
  }
  const bool children_are_leaves = w.depth + 1 >= s_.max_depth;
  const bool left_smaller = (k - w.first) <= (w.end - k);
  const std::size_t small_first = left_smaller ? w.first : k;
  const std::size_t small_end = left_smaller ? k : w.end;
  // The smaller child searches its own histograms exactly when it passes the stop rule. In a large
  // node the children's sums in row order (long serial chains) wait for the leaf values unless a
  // monotone bound needs them: the stop rules take estimates summed in row blocks beside that
  // search, which is dropped when the child turns out too light.
  const bool small_may_search = !children_are_leaves && small_end - small_first >= 2;
  const bool estimated = (w.end - w.first) * features_.size() >= kParallelCells && constraint(split.feature) == 0;
  std::unique_ptr<HistBuffer> small_hist;
  std::optional<BestSplit> small_best;
  double gl = 0.0, hl = 0.0, gr = 0.0, hr = 0.0;
  // Per block of the node's rows: hessian sum, magnitude sum; the left child's blocks first.
  std::vector<double> partials;
  const std::size_t left_blocks = (k - w.first + kGatherBlock - 1) / kGatherBlock;
  const std::size_t right_blocks = (w.end - k + kGatherBlock - 1) / kGatherBlock;
  if (estimated) {
    const std::size_t blocks = children_are_leaves ? 0 : left_blocks + right_blocks;
    partials.assign(2 * blocks, 0.0);
    auto estimate = [&](std::size_t b) {
      const std::size_t lo = b < left_blocks ? w.first + b * kGatherBlock : k + (b - left_blocks) * kGatherBlock;
      const std::size_t hi = std::min(b < left_blocks ? k : w.end, lo + kGatherBlock);
      hessian_estimate(lo, hi, partials.data() + 2 * b);
    };
    const std::size_t search_tasks = small_may_search ? 1 : 0;
    parallel_run(
        search_tasks + blocks,
        [&](std::size_t task) {
          if (task >= search_tasks) {
            estimate(task - search_tasks);
            return;
          }
          small_hist = take_hist();
          small_best = find_best_hist_own(small_first, small_end, w.depth + 1, *small_hist, *scratch);
        },
        Grain::Fine);
  } else {
    child_sums(w.first, k, w.end, gl, hl, gr, hr);
  }
  const ChildBounds b = child_bounds_gh(s_, split.feature, w.lo, w.hi, gl, hl, gr, hr);
  node.left = std::make_unique<HistNode>();
  node.right = std::make_unique<HistNode>();
  children.resize(2);
  HistWork& lw = children[0];
  HistWork& rw = children[1];
  lw.node = node.left.get();
  lw.first = w.first;
  lw.end = k;
  lw.lo = b.left_lo;
  lw.hi = b.left_hi;
  lw.g = gl;
  lw.h = hl;
  rw.node = node.right.get();
  rw.first = k;
  rw.end = w.end;
  rw.lo = b.right_lo;
  rw.hi = b.right_hi;
  rw.g = gr;
  rw.h = hr;
  lw.depth = rw.depth = w.depth + 1;
  if (estimated) {
    lw.summed = rw.summed = false;
    for (std::size_t j = 0; j < partials.size() / 2; ++j) {
      HistWork& c = j < left_blocks ? lw : rw;
      c.h_est += partials[2 * j];
      c.h_abs += partials[2 * j + 1];
    }
  }
  HistWork& small = left_smaller ? lw : rw;
  HistWork& large = left_smaller ? rw : lw;
  // Then the larger one takes the parent's minus the smaller's histograms.
  if (small_may_search && at_least_min_weight(small)) {
    if (small_hist) {
      small.hist = std::move(small_hist);
      small.best = std::move(small_best);
    } else {
      small.hist = take_hist();
      small.best = find_best_hist_own(small.first, small.end, small.depth, *small.hist, *scratch);
    }
    small.searched = true;
    HistBuffer& parent = *w.hist;
    const HistBuffer& own = *small.hist;
    for (std::size_t j = 0; j < parent.size(); ++j) parent[j] = parent[j] - own[j];
    large.hist = std::move(w.hist);
    large.derived = true;
  } else {
    hists_.give(std::move(w.hist));
    if (small_hist) hists_.give(std::move(small_hist));
  }
  scratch_.give(std::move(scratch));
  // The larger child first on a stack: the smaller subtree is grown first, keeping fewer buffers.
  if (left_smaller) std::swap(lw, rw);
  return children;
}

void XGBTreeBuilder::number_hist_tree(const HistNode& root) {
  std::vector<std::pair<const HistNode*, std::uint32_t>> stack;
  stack.emplace_back(&root, 0);
  while (!stack.empty()) {
    const auto [node, slot] = stack.back();
    stack.pop_back();
    if (node->split) (*importance_)[node->split->feature] += node->split->gain;
    if (!node->left) {
      make_leaf(slot, node->first, node->end, node->g, node->h, node->lo, node->hi);
      continue;
    }
    const auto [left, right] = make_split(slot, *node->split);
    const HistNode* l = node->left.get();
    const HistNode* r = node->right.get();
    const bool left_smaller = (l->end - l->first) <= (r->end - r->first);
    if (left_smaller) {
      stack.emplace_back(r, right);
      stack.emplace_back(l, left);
    } else {
      stack.emplace_back(l, left);
      stack.emplace_back(r, right);
    }
  }
}

std::optional<BestSplit> XGBTreeBuilder::find_best_hist_own(std::size_t first, std::size_t end, std::size_t depth,
                                                            std::span<double> level, NodeScratch& scratch) {
  const std::size_t n = end - first;
  double* gh = gh_.data() + 2 * first;
  const std::size_t* node_rows = rows_.data() + first;
  auto gather = [&](std::size_t lo, std::size_t hi) {
    if (unit_hessians_) {
      for (std::size_t i = lo; i < hi; ++i) {
        gh[2 * i] = grad_[node_rows[i]];
        gh[2 * i + 1] = 1.0;
      }
      return;
    }
    for (std::size_t i = lo; i < hi; ++i) {
      const std::size_t r = node_rows[i];
      gh[2 * i] = grad_[r];
      gh[2 * i + 1] = hess_[r];
    }
  };
  if (n < 2 * kGatherBlock) {
    gather(0, n);
  } else {
    parallel_run(
        (n + kGatherBlock - 1) / kGatherBlock,
        [&](std::size_t b) { gather(b * kGatherBlock, std::min(n, (b + 1) * kGatherBlock)); }, Grain::Fine);
  }
  const std::size_t nb_max = hist_bins_;
  const std::size_t stride = 2 * nb_max + 2;
  const std::size_t m = features_.size();
  std::vector<std::optional<BestSplit>>& candidates = scratch.candidates;
  candidates.assign(m, std::nullopt);
  auto column = [&](std::size_t i) {
    const std::size_t f = features_[i];
    const std::size_t nb = bins_.n_bins(f);
    double* block = level.data() + i * stride;
    double* gs = block;
    double* hs = block + nb_max;
    const double mg = block[2 * nb_max];
    const double mh = block[2 * nb_max + 1];
    std::span<const double> g(gs, nb);
    std::span<const double> h(hs, nb);
    auto gain_of = [&](double gl, double hl, double gr, double hr) {
      return regularized_gain(gl, hl, gr, hr, s_.lambda, s_.gamma);
    };
    if (bins_.is_categorical(f)) {
      thread_local std::vector<std::size_t> order;
      auto split = best_categorical_split(g, h, mg, mh, s_.min_child_weight, gain_of, order);
      if (!split) return;
      BestSplit out;
      out.feature = f;
      out.gain = split->gain;
      out.nan_goes_left = split->nan_left;
      out.left_cats = std::move(split->left_cats);
      candidates[i] = std::move(out);
      return;
    }
    const bool constrained = constraint(f) != 0;
    auto split = best_numeric_split(g, h, mg, mh, s_.min_child_weight, [&](double gl, double hl, double gr, double hr) {
      if (constrained && monotone_rejects(f, gl, hl, gr, hr)) return std::numeric_limits<double>::quiet_NaN();
      return gain_of(gl, hl, gr, hr);
    }, n);
    if (!split) return;
    BestSplit out;
    out.feature = f;
    out.threshold = bins_.edges[f][split->bin];
    out.gain = split->gain;
    out.bin = split->bin;
    out.nan_goes_left = split->nan_left;
    candidates[i] = std::move(out);
  };
  // Each group of columns is summed over the node's rows (in row-list order), then searched column
  // by column.
  // Deeper levels have more nodes summing at once: fewer, wider groups then read each scattered row
  // once for more columns. Near the root a node sums alone: groups as narrow as one column keep the
  // threads busy (a narrow group sums about twice as slowly per cell, but all of them at once).
  const std::size_t nodes_at_once = depth >= 16 ? std::size_t{1} << 15 : (std::size_t{1} << depth) / 2 + 1;
  const std::size_t wanted = (2 * pool_concurrency() + nodes_at_once - 1) / nodes_at_once;
  std::size_t groups = 1;
  if (n * m >= kParallelCells) {
    // A group of fewer cells costs more to hand to a thread than it saves.
    const std::size_t most = std::max<std::size_t>(1, std::min({m, pool_concurrency(), wanted, n * m / kGroupCells}));
    const std::size_t width = (m + most - 1) / most;
    groups = (m + width - 1) / width;
  }
  // A root of every row in order reads its codes straight along, without the row list.
  const bool in_order = rows_in_order_ && first == 0 && end == rows_.size();
  auto group = [&](std::size_t k) {
    const std::size_t lo = k * m / groups;
    const std::size_t hi = (k + 1) * m / groups;
    const std::span<const std::size_t> list(node_rows, n);
    const HistLayout layout{level.data(), stride, nb_max};
    if (hi - lo <= kColumnWiseWidth) {
      accumulate_columns(bins_, features_, lo, hi, list, gh, layout, in_order);
    } else {
      accumulate_rows(bins_, features_, lo, hi, list, gh, layout);
    }
    for (std::size_t i = lo; i < hi; ++i) column(i);
  };
  if (groups == 1 && wanted > 1 && m > 1 && m * std::min(n, nb_max) >= kParallelSearchBins) {
    // A small node near the root sums its few rows at once, but searches every bin of every column:
    // the searches are the work here, and no other node's share the threads.
    accumulate_rows(bins_, features_, 0, m, std::span<const std::size_t>(node_rows, n), gh,
                    HistLayout{level.data(), stride, nb_max});
    parallel_run(m, column, Grain::Fine);
  } else if (groups == 1) {
    group(0);
  } else {
    parallel_run(groups, group, Grain::Fine);
  }
  // Among equal gains the earlier column wins here.
  std::optional<BestSplit> best;
  for (auto& c : candidates) {
    if (!c) continue;
    if (!best || c->gain > best->gain) best = std::move(c);
  }
  return best;
}

std::size_t XGBTreeBuilder::partition_binned(std::size_t first, std::size_t end, const BestSplit& best) {
  const std::uint8_t* codes = bins_.bins[best.feature].data();
  const std::size_t last_left = best.bin;
  const bool nan_left = best.nan_goes_left;
  auto goes_left = [codes, last_left, nan_left](std::size_t r) {
    const std::uint8_t c = codes[r];
    return c == kMissingBin ? nan_left : c <= last_left;
  };
  return first + swap_walk_partition(rows_.subspan(first, end - first), goes_left);
}

}  // namespace torvo
