#include "learner/tree/tree_builder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>

#include "error.hpp"
#include "learner/tree/criteria.hpp"
#include "learner/tree/feature_scratch.hpp"
#include "learner/tree/growth_driver.hpp"
#include "learner/tree/random_search.hpp"
#include "learner/tree/row_order_gather.hpp"
#include "learner/tree/row_partition.hpp"
#include "learner/tree/row_sort.hpp"
#include "platform/parallel.hpp"
#include "platform/scratch_sets.hpp"

namespace torvo {

namespace {

struct Pending {
  std::size_t begin;
  std::size_t end;
  std::uint64_t depth;
  std::uint32_t parent;  // kNoParent for the root
  bool is_right;
  bool has_ranges;  // range_stack_ holds this node's per-feature value ranges
};

// Grows one tree with criterion C: the driver hands it pending nodes; for each it searches the
// candidate features (exhaustive sweeps over each feature's sorted order, or one random threshold
// per feature), and splits the node's segment of the row partition.
template <SplitCriterion C>
class Grower {
  using FeatureScratch = torvo::FeatureScratch<C>;

 public:
  Grower(TreeBuilder& builder, C criterion, MatrixView x, std::span<const std::uint64_t> labels,
         std::span<const double> targets, std::span<const double> weights, RandomStream& rng)
      : b_(builder), crit_(std::move(criterion)), x_(x), labels_(labels), targets_(targets), weights_(weights),
        rng_(rng) {}
  Grower(const Grower&) = delete;
  Grower& operator=(const Grower&) = delete;

  Tree grow(std::span<const std::size_t> rows, std::uint64_t depth) {
    partition_.reset(rows);
    if (rows.size() > std::numeric_limits<std::uint32_t>::max()) throw InternalFailure("row list too long");
    const std::size_t cap = rows.size();
    scratch_.open(1, [](FeatureScratch&) {});
    // Random thresholds on class counts only partition the rows: nothing is ever sorted.
    const bool sorting = !(C::kExactCounts && b_.random_thresholds);
    ranks_ = b_.ranks;
    ranking_ = nullptr;
    if (!ranks_ && b_.rank_at_root && !b_.random_thresholds && !b_.max_features &&
        x_.rows < std::numeric_limits<std::uint32_t>::max()) {
      own_ranks_.emplace(x_.rows, static_cast<std::size_t>(b_.n_features));
      ranking_ = &*own_ranks_;
    }
    // An exhaustive search over given ranks sorts by rank and sweeps the ranks' split keys: no
    // values are read but the chosen threshold's two.
    keyed_ = ranks_ && ranks_->has_split_keys() && !b_.random_thresholds;
    scratch_[0].size_for(cap, ranks_ || ranking_, !ranks_, sorting, !keyed_);
    if (sorting) best_order_.resize(cap);
    if constexpr (C::kClassification)
      node_lab_.resize(cap);
    else
      node_y_.resize(cap);
    if constexpr (C::kWeighted) node_w_.resize(cap);
    // Random-threshold trees read every searched feature of every node. Gathering those values
    // through row indices misses the cache once the rows are shuffled, so the first node of each
    // subtree small enough for the budget copies its columns in row-list order, reordered along
    // with each split's rows below it; larger nodes gather in row order. Sums of class counts need
    // no sorted order, so that criterion only partitions the rows.
    copying_ = b_.random_thresholds && !C::kExactCounts;

    range_stack_.assign(range_width(), 0.0);
    left_ranges_.assign(range_width(), 0.0);
    right_ranges_.assign(range_width(), 0.0);
    return grow_depth_first(Pending{0, cap, depth, kNoParent, false, false},
                            [&](Tree& tree, const Pending& p, std::vector<Pending>& stack) {
                              // The top entry of range_stack_ belongs to p; its children push their own.
                              const std::size_t rw = range_width();
                              node_ranges_.assign(range_stack_.end() - static_cast<std::ptrdiff_t>(rw),
                                                  range_stack_.end());
                              range_stack_.resize(range_stack_.size() - rw);
                              have_ranges_ = p.has_ranges;
                              return grow_node(tree, p, stack);
                            });
  }

 private:
  // A leaf, or a split whose children are pushed (right first, so the left subtree grows first).
  std::uint32_t grow_node(Tree& tree, const Pending& p, std::vector<Pending>& stack) {
    const std::span<const std::size_t> list = partition_.segment(p.begin, p.end);
    const std::size_t n = list.size();
    seg_begin_ = p.begin;

    if (n < b_.min_samples_split || (b_.max_depth && p.depth >= *b_.max_depth) || all_same_target(list))
      return crit_.leaf(tree, list);

    cols_here_ = partition_.covers(p.begin, p.end);
    if (copying_ && !cols_here_)
      cols_here_ = partition_.copy_columns(p.begin, p.end, x_, static_cast<std::size_t>(b_.n_features),
                                           C::kClassification ? std::span<const double>() : targets_,
                                           C::kWeighted ? weights_ : std::span<const double>(),
                                           b_.column_budget);
    candidates_for_node();
    load_node(list);
    scratch_[0].size_for(n, ranks_ || ranking_, !ranks_, !(C::kExactCounts && b_.random_thresholds), !keyed_);
    // Row-order gathers only where columns are read through row indices.
    if (cols_here_)
      by_row_.clear();
    else
      by_row_.prepare(list, x_.rows);
    const double node_size = node_size_;
    const double impurity = crit_.impurity(node_rows(n));

    SplitCandidate best;
    if (b_.random_thresholds && !C::kExactCounts)
      best = random_.search(SearchedNode{*this, list}, candidates_, n, impurity);
    else if (!b_.random_thresholds && search_in_parallel(n))
      best = parallel_sweeps(list, impurity);
    else
      for (std::size_t f : candidates_) {
        SplitCandidate prop = b_.random_thresholds ? random_.counts_search(SearchedNode{*this, list}, f, n, impurity)
                                                   : sweep(list, f, impurity, scratch_[0], crit_);
        prop.feature = f;
        if (prop.beats(best)) {
          best = prop;
          if (prop.sorted) std::swap(scratch_[0].order, best_order_);
        }
      }
    if (ranking_) {
      // The root has sorted every feature: later nodes sort by rank.
      ranks_ = ranking_;
      ranking_ = nullptr;
    }
    if (!best.found) return crit_.leaf(tree, list);
    if (keyed_) {
      // The sweep placed its threshold between keys; the same two neighbours' values place it here.
      const double below = x_(list[best_order_[best.k - 1]], best.feature);
      best.threshold = split_threshold(below, x_(list[best_order_[best.k]], best.feature));
    }
    if (best.k < b_.min_samples_leaf || n - best.k < b_.min_samples_leaf) return crit_.leaf(tree, list);
    b_.feature_importances[best.feature] += best.gain * node_size;

    const bool cols_needed = cols_here_ &&
                             (child_searched(best.k, p.depth + 1) || child_searched(n - best.k, p.depth + 1));
    const bool counts_only = C::kExactCounts && b_.random_thresholds;
    if (counts_only) {
      // Every sum of this criterion is a class count, exact in any row order, so the children
      // need only the right rows: a stable partition, without sorting.
      partition_.partition(p.begin, n, feature_values(list, best.feature, scratch_[0]), best.threshold,
                           cols_needed);
    } else {
      if (!best.sorted) {
        sort_by_feature(list, best.feature, scratch_[0]);
        std::swap(scratch_[0].order, best_order_);
      }
      // The children take the chosen feature's sorted order.
      partition_.reorder(p.begin, n, best.k, best_order_.data(), cols_needed, left_ranges_.data(),
                         right_ranges_.data());
    }

    const bool ranges = cols_needed && !counts_only;
    const std::uint32_t id = tree.add_split(best.feature, best.threshold);
    stack.push_back({p.begin + best.k, p.end, p.depth + 1, id, true, ranges});
    range_stack_.insert(range_stack_.end(), right_ranges_.begin(), right_ranges_.end());
    stack.push_back({p.begin, p.begin + best.k, p.depth + 1, id, false, ranges});
    range_stack_.insert(range_stack_.end(), left_ranges_.begin(), left_ranges_.end());
    return id;
  }

  // Nodes with fewer (rows x candidate features) are searched serially: the hand-off would cost
  // more than it saves.
  static constexpr std::size_t kMinParallelWork = std::size_t{1} << 12;

  bool search_in_parallel(std::size_t n) const {
    return b_.parallel_search && candidates_.size() > 1 && n * candidates_.size() >= kMinParallelWork &&
           pool_concurrency() > 1;
  }

  // The exhaustive search of every candidate feature over the shared pool, one task per feature:
  // a task borrows one set of buffers and a criterion copy (never more sets than tasks running at
  // once), so an idle thread takes the next feature even when another is held up. The proposals are
  // reduced in candidate order with the serial rule, so the split cannot depend on the thread count.
  // Each set keeps the sorted order of its best proposal (larger gain, then earlier candidate), and
  // the overall best is the best of the set that searched it, so the chosen feature is not sorted
  // again.
  SplitCandidate parallel_sweeps(std::span<const std::size_t> list, double impurity) {
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    const std::size_t m = candidates_.size();
    scratch_.open(std::min(m, pool_concurrency()), [&](FeatureScratch& s) {
      s.crit = crit_;
      s.best = kNone;
    });
    proposals_.assign(m, SplitCandidate{});
    const auto earlier_best = [&](std::size_t i, std::size_t held) {
      if (!proposals_[i].found) return false;
      if (held == kNone) return true;
      return proposals_[i].gain > proposals_[held].gain || (proposals_[i].gain == proposals_[held].gain && i < held);
    };
    parallel_run(m, [&](std::size_t i) {
      const auto loan = scratch_.borrow();
      FeatureScratch& s = *loan.set;
      s.size_for(list.size(), ranks_ || ranking_, !ranks_, true, !keyed_);
      proposals_[i] = sweep(list, candidates_[i], impurity, s, *s.crit);
      if (earlier_best(i, s.best)) {
        s.best = i;
        std::swap(s.order, s.kept_order);
      }
      scratch_.give_back(loan.index);
    }, Grain::Fine);
    SplitCandidate best;
    std::size_t best_at = 0;
    for (std::size_t i = 0; i < m; ++i) {
      SplitCandidate& prop = proposals_[i];
      prop.feature = candidates_[i];
      if (prop.beats(best)) {
        best = prop;
        best_at = i;
      }
    }
    if (!best.found) return best;
    std::size_t k = 0;
    while (k < scratch_.open_count() && scratch_[k].best != best_at) ++k;
    if (k == scratch_.open_count()) throw InternalFailure("parallel split search lost the best order");
    std::swap(scratch_[k].kept_order, best_order_);
    return best;
  }

  bool all_same_target(std::span<const std::size_t> list) const {
    if (list.empty()) return true;
    if constexpr (C::kClassification) {
      const std::uint64_t first = labels_[list[0]];
      for (std::size_t r : list)
        if (labels_[r] != first) return false;
      return true;
    } else {
      // Bit patterns: 0.0 and -0.0 are different targets.
      if (const double* y = partition_.targets(seg_begin_)) {
        // The node's targets are contiguous here (a node reaching this test was reordered).
        const auto first = std::bit_cast<std::uint64_t>(y[0]);
        for (std::size_t i = 1; i < list.size(); ++i)
          if (std::bit_cast<std::uint64_t>(y[i]) != first) return false;
        return true;
      }
      const auto first = std::bit_cast<std::uint64_t>(targets_[list[0]]);
      for (std::size_t r : list)
        if (std::bit_cast<std::uint64_t>(targets_[r]) != first) return false;
      return true;
    }
  }

  void candidates_for_node() {
    const std::uint64_t nf = b_.n_features;
    if (b_.max_features && *b_.max_features < nf) {
      rng_.distinct_indices_into(static_cast<std::size_t>(nf), static_cast<std::size_t>(*b_.max_features),
                                 draw_scratch_, candidates_);
    } else {
      candidates_.resize(static_cast<std::size_t>(nf));
      std::iota(candidates_.begin(), candidates_.end(), std::size_t{0});
    }
  }

  // Copies the node's targets and weights into contiguous node-order buffers; computes the node
  // size S (row count, or weight sum in list order).
  void load_node(std::span<const std::size_t> list) {
    const std::size_t n = list.size();
    if constexpr (C::kClassification) {
      for (std::size_t i = 0; i < n; ++i) node_lab_[i] = static_cast<std::uint32_t>(labels_[list[i]]);
    } else if (const double* y = partition_.targets(seg_begin_)) {
      std::memcpy(node_y_.data(), y, n * sizeof(double));
    } else {
      for (std::size_t i = 0; i < n; ++i) node_y_[i] = targets_[list[i]];
    }
    if constexpr (C::kWeighted) {
      if (const double* w = partition_.weights(seg_begin_))
        std::memcpy(node_w_.data(), w, n * sizeof(double));
      else
        for (std::size_t i = 0; i < n; ++i) node_w_[i] = weights_[list[i]];
      double w = 0.0;
      for (std::size_t i = 0; i < n; ++i) w += node_w_[i];
      node_size_ = w;
    } else {
      node_size_ = static_cast<double>(n);
    }
    crit_.start_node(node_rows(n));
  }

  NodeRows node_rows(std::size_t n) const {
    return {C::kClassification ? node_lab_.data() : nullptr, C::kClassification ? nullptr : node_y_.data(),
            C::kWeighted ? node_w_.data() : nullptr, n, node_size_};
  }

  // The values of feature f for the current node's rows (list), in list order (gathered into s
  // when the partition holds no column copies).
  const double* feature_values(std::span<const std::size_t> list, std::size_t f, FeatureScratch& s) const {
    if (cols_here_) return partition_.column(f, seg_begin_);
    const double* col = x_.column(f);
    const std::size_t stride = x_.row_stride;
    const std::size_t n = list.size();
    double* vals = s.vals.data();
    for (std::size_t i = 0; i < n; ++i) vals[i] = col[list[i] * stride];
    return vals;
  }

  // feature_values through by_row_; with column ranks also the node's rank items (in list order).
  const double* gather_by_row(std::size_t f, FeatureScratch& s) const {
    double* vals = s.vals.data();
    if (ranks_)
      by_row_.gather(x_.column(f), x_.row_stride, ranks_->column(f), vals, s.rank_items.data());
    else
      by_row_.gather(x_.column(f), x_.row_stride, vals);
    return vals;
  }

  // False when a child of this size at this depth becomes a leaf before any feature is read.
  bool child_searched(std::size_t size, std::uint64_t depth) const {
    return size >= b_.min_samples_split && !(b_.max_depth && depth >= *b_.max_depth);
  }

  // Per-feature (lo, hi) pairs of a node: 2 doubles per feature.
  std::size_t range_width() const { return 2 * static_cast<std::size_t>(b_.n_features); }

  // Sorts the node's rows by feature f (stable) into s.order, and fills the sorted values,
  // targets and weights of s. Reads only shared state, so blocks of features may sort at once.
  void sort_by_feature(std::span<const std::size_t> list, std::size_t f, FeatureScratch& s) const {
    const std::size_t n = list.size();
    if (keyed_) {
      sort_by_rank_keys(list, f, s);
      return;
    }
    const double* vals = by_row_.ready() ? gather_by_row(f, s) : feature_values(list, f, s);
    std::uint32_t* order = s.order.data();
    double* sv = s.sv.data();
    if (ranks_) {
      const std::uint32_t* rank = ranks_->column(f);
      RankItem* items = s.rank_items.data();
      if (!by_row_.ready())
        for (std::size_t i = 0; i < n; ++i) items[i] = {rank[list[i]], static_cast<std::uint32_t>(i)};
      stable_sort_ranks(std::span<RankItem>(items, n), std::span<RankItem>(s.rank_tmp.data(), n),
                        ranks_->bits(f));
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t pos = items[i].pos;
        order[i] = pos;
        sv[i] = vals[pos];
      }
    } else {
      SortItem* items = s.items.data();
      for (std::size_t i = 0; i < n; ++i) items[i] = {order_key(vals[i]), static_cast<std::uint32_t>(i)};
      stable_sort_items(std::span<SortItem>(items, n), std::span<SortItem>(s.tmp_items.data(), n));
      // Each feature is ranked by its own sort, so blocks of features may rank at once.
      if (ranking_) ranking_->set_column(f, std::span<const SortItem>(items, n), list);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t pos = items[i].pos;
        order[i] = pos;
        sv[i] = vals[pos];
      }
    }
    sort_node_rows(s, n);
  }

  // sort_by_feature through the ranks' split keys (keyed_): s.sv holds keys, not values.
  void sort_by_rank_keys(std::span<const std::size_t> list, std::size_t f, FeatureScratch& s) const {
    const std::size_t n = list.size();
    const std::uint32_t* rank = ranks_->column(f);
    RankItem* items = s.rank_items.data();
    if (by_row_.ready())
      by_row_.gather(rank, items);
    else
      for (std::size_t i = 0; i < n; ++i) items[i] = {rank[list[i]], static_cast<std::uint32_t>(i)};
    stable_sort_ranks(std::span<RankItem>(items, n), std::span<RankItem>(s.rank_tmp.data(), n), ranks_->bits(f));
    std::uint32_t* order = s.order.data();
    double* sv = s.sv.data();
    if (const double* values = ranks_->split_values(f)) {
      for (std::size_t i = 0; i < n; ++i) {
        order[i] = items[i].pos;
        sv[i] = values[items[i].key];
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        order[i] = items[i].pos;
        sv[i] = static_cast<double>(items[i].key);
      }
    }
    sort_node_rows(s, n);
  }

  // The node's labels or targets, and weights, in s.order.
  void sort_node_rows(FeatureScratch& s, std::size_t n) const {
    const std::uint32_t* order = s.order.data();
    if constexpr (C::kClassification)
      for (std::size_t i = 0; i < n; ++i) s.sorted_lab[i] = node_lab_[order[i]];
    else
      for (std::size_t i = 0; i < n; ++i) s.sorted_y[i] = node_y_[order[i]];
    if constexpr (C::kWeighted)
      for (std::size_t i = 0; i < n; ++i) s.sorted_w[i] = node_w_[order[i]];
  }

  static SortedRows sorted_rows(const FeatureScratch& s, std::size_t n) {
    return {s.sv.data(), C::kClassification ? s.sorted_lab.data() : nullptr,
            C::kClassification ? nullptr : s.sorted_y.data(), C::kWeighted ? s.sorted_w.data() : nullptr, n};
  }

  // The current node as the random search reads it, through set 0's buffers.
  struct SearchedNode {
    Grower& g;
    std::span<const std::size_t> list;
    const double* values(std::size_t f) const {
      return g.by_row_.ready() ? g.gather_by_row(f, g.scratch_[0]) : g.feature_values(list, f, g.scratch_[0]);
    }
    const double* unsorted_values(std::size_t f) const { return g.feature_values(list, f, g.scratch_[0]); }
    SortedRows sort(std::size_t f) const {
      g.sort_by_feature(list, f, g.scratch_[0]);
      return sorted_rows(g.scratch_[0], list.size());
    }
    void keep_sorted() const { std::swap(g.scratch_[0].order, g.best_order_); }
    NodeRows rows() const { return g.node_rows(list.size()); }
    const double* ranges() const { return g.have_ranges_ ? g.node_ranges_.data() : nullptr; }
  };

  // Exhaustive sweep: the first best proposal of feature f, with buffers s and criterion crit.
  SplitCandidate sweep(std::span<const std::size_t> list, std::size_t f, double impurity, FeatureScratch& s,
                       C& crit) const {
    sort_by_feature(list, f, s);
    const std::size_t n = list.size();
    return crit.sweep(sorted_rows(s, n), node_rows(n), impurity);
  }

  TreeBuilder& b_;
  C crit_;
  MatrixView x_;
  std::span<const std::uint64_t> labels_;
  std::span<const double> targets_;
  std::span<const double> weights_;
  RandomStream& rng_;
  RandomSearch<C> random_{crit_, rng_};

  // Working memory of one build, sized once and reused by every node and feature.
  RowPartition partition_;
  bool copying_ = false;    // random-threshold searches that sort: copy columns where they fit
  bool cols_here_ = false;  // the partition holds the current node's column copies
  std::size_t seg_begin_ = 0;  // the current node's first position in the partition
  std::vector<std::size_t> candidates_, draw_scratch_;
  // Sets of per-feature buffers: set 0 serves the serial search; a parallel one borrows any.
  ScratchSets<FeatureScratch> scratch_;
  std::vector<SplitCandidate> proposals_;   // per candidate feature of a parallel search
  std::vector<std::uint32_t> best_order_;   // the chosen feature's sorted order (positions in the node)
  RowOrderGather by_row_;                     // the current node's rows in row order, for large nodes
  const ColumnRanks* ranks_ = nullptr;        // sort by these ranks when set
  bool keyed_ = false;                        // sweep ranks_'s split keys instead of values
  std::optional<ColumnRanks> own_ranks_;      // ranks made from the root's sorts (rank_at_root)
  ColumnRanks* ranking_ = nullptr;            // set while the root's sorts fill own_ranks_
  std::vector<std::uint32_t> node_lab_;
  std::vector<double> node_y_, node_w_;
  double node_size_ = 0.0;
  // Value ranges per feature: of the current node, of the last split's children, and of every
  // pending node (one range_width() entry per stack entry, in stack order).
  std::vector<double> node_ranges_, left_ranges_, right_ranges_, range_stack_;
  bool have_ranges_ = false;
};

}  // namespace

Tree TreeBuilder::build_classifier(MatrixView x, std::span<const std::uint64_t> labels,
                                   std::span<const std::size_t> rows, std::size_t n_classes, std::uint64_t depth,
                                   RandomStream& rng) {
  return Grower<GiniCriterion>(*this, GiniCriterion(labels, n_classes), x, labels, {}, {}, rng).grow(rows, depth);
}

Tree TreeBuilder::build_classifier_weighted(MatrixView x, std::span<const std::uint64_t> labels,
                                            std::span<const double> weights, std::span<const std::size_t> rows,
                                            std::size_t n_classes, std::uint64_t depth, RandomStream& rng) {
  return Grower<WeightedGiniCriterion>(*this, WeightedGiniCriterion(labels, weights, n_classes), x, labels, {},
                                       weights, rng)
      .grow(rows, depth);
}

Tree TreeBuilder::build_regressor(MatrixView x, std::span<const double> targets, std::span<const std::size_t> rows,
                                  std::uint64_t depth, RandomStream& rng) {
  return Grower<VarianceCriterion>(*this, VarianceCriterion(targets), x, {}, targets, {}, rng).grow(rows, depth);
}

Tree TreeBuilder::build_regressor_weighted(MatrixView x, std::span<const double> targets,
                                           std::span<const double> weights, std::span<const std::size_t> rows,
                                           std::uint64_t depth, RandomStream& rng) {
  return Grower<WeightedVarianceCriterion>(*this, WeightedVarianceCriterion(targets, weights), x, {}, targets,
                                           weights, rng)
      .grow(rows, depth);
}

std::vector<std::size_t> TreeBuilder::candidate_features(RandomStream& rng) const {
  if (max_features && *max_features < n_features)
    return rng.distinct_indices(static_cast<std::size_t>(n_features), static_cast<std::size_t>(*max_features));
  std::vector<std::size_t> all(static_cast<std::size_t>(n_features));
  std::iota(all.begin(), all.end(), std::size_t{0});
  return all;
}

double gini(std::span<const std::uint64_t> labels, std::span<const std::size_t> rows, std::size_t n_classes) {
  std::vector<double> counts(n_classes, 0.0);
  for (std::size_t r : rows) counts[labels[r]] += 1.0;
  const double size = static_cast<double>(rows.size());
  double s = 0.0;
  for (double c : counts) {
    const double q = c / size;
    s += q * q;
  }
  return 1.0 - s;
}

double gini_weighted(std::span<const std::uint64_t> labels, std::span<const double> weights,
                     std::span<const std::size_t> rows, std::size_t n_classes) {
  std::vector<double> sums(n_classes, 0.0);
  double v = 0.0;
  for (std::size_t r : rows) {
    sums[labels[r]] += weights[r];
    v += weights[r];
  }
  if (v <= 0.0) return 0.0;
  double s = 0.0;
  for (double c : sums) {
    const double q = c / v;
    s += q * q;
  }
  return 1.0 - s;
}

double wmse(std::span<const double> targets, std::span<const double> weights, std::span<const std::size_t> rows) {
  if (rows.empty()) return std::numeric_limits<double>::quiet_NaN();
  double sw = 0.0, swy = 0.0;
  for (std::size_t r : rows) {
    sw += weights[r];
    swy += weights[r] * targets[r];
  }
  const double mean = swy / sw;
  double ss = 0.0;
  for (std::size_t r : rows) {
    const double d = targets[r] - mean;
    ss += (d * d) * weights[r];
  }
  return ss / sw;
}

namespace {
LeafValue class_leaf_from_totals(std::vector<double> totals, double size) {
  std::size_t cls = 0;
  double best = -std::numeric_limits<double>::infinity();
  for (std::size_t c = 0; c < totals.size(); ++c) {
    if (totals[c] >= best) {
      best = totals[c];
      cls = c;
    }
  }
  for (double& p : totals) p /= size;
  return LeafValue::make_class(cls, std::move(totals));
}
}  // namespace

LeafValue classification_leaf(std::span<const std::uint64_t> labels, std::span<const std::size_t> rows,
                              std::size_t n_classes) {
  std::vector<double> counts(n_classes, 0.0);
  for (std::size_t r : rows) counts[labels[r]] += 1.0;
  return class_leaf_from_totals(std::move(counts), static_cast<double>(rows.size()));
}

LeafValue classification_leaf_weighted(std::span<const std::uint64_t> labels, std::span<const double> weights,
                                       std::span<const std::size_t> rows, std::size_t n_classes) {
  std::vector<double> sums(n_classes, 0.0);
  double w = 0.0;
  for (std::size_t r : rows) {
    sums[labels[r]] += weights[r];
    w += weights[r];
  }
  return class_leaf_from_totals(std::move(sums), w);
}

std::vector<std::size_t> retain_positive_weight(std::vector<std::size_t> rows, std::span<const double> weights,
                                                std::size_t n) {
  std::vector<std::size_t> kept;
  kept.reserve(rows.size());
  for (std::size_t r : rows)
    if (weights[r] > 0.0) kept.push_back(r);
  if (!kept.empty()) return kept;
  for (std::size_t r = 0; r < n; ++r)
    if (weights[r] > 0.0) kept.push_back(r);
  return kept;
}

}  // namespace torvo
