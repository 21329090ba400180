#include "learner/tree/tree_builder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "error.hpp"
#include "platform/parallel.hpp"

namespace torvo {

ColumnMajorCopy::ColumnMajorCopy(const Matrix& x) : data_(x.rows() * x.cols()), rows_(x.rows()), cols_(x.cols()) {
  // Blocked transpose: keeps both sides' cache lines warm.
  constexpr std::size_t kBlock = 64;
  const double* src = x.data();
  for (std::size_t r0 = 0; r0 < rows_; r0 += kBlock) {
    const std::size_t r1 = std::min(rows_, r0 + kBlock);
    for (std::size_t c0 = 0; c0 < cols_; c0 += kBlock) {
      const std::size_t c1 = std::min(cols_, c0 + kBlock);
      for (std::size_t r = r0; r < r1; ++r)
        for (std::size_t c = c0; c < c1; ++c) data_[c * rows_ + r] = src[r * cols_ + c];
    }
  }
}

ColumnRanks::ColumnRanks(MatrixView x, std::size_t n_features)
    : data_(x.rows * n_features), bits_(n_features, 0), rows_(x.rows) {
  if (x.rows >= std::numeric_limits<std::uint32_t>::max()) throw InternalFailure("ColumnRanks: too many rows");
  parallel_run(n_features, [&](std::size_t f) {
    const double* col = x.column(f);
    const std::size_t stride = x.row_stride;
    std::vector<std::uint32_t> by_value(rows_);
    std::iota(by_value.begin(), by_value.end(), std::uint32_t{0});
    std::sort(by_value.begin(), by_value.end(),
              [&](std::uint32_t a, std::uint32_t b) { return col[a * stride] < col[b * stride]; });
    std::uint32_t* out = data_.data() + f * rows_;
    std::uint32_t rank = 0;
    for (std::size_t i = 0; i < rows_; ++i) {
      if (i > 0 && col[by_value[i - 1] * stride] < col[by_value[i] * stride]) ++rank;
      out[by_value[i]] = rank;
    }
    bits_[f] = static_cast<unsigned>(std::bit_width(rank));
  }, Grain::Fine);
}

double split_threshold(double lo, double hi) {
  const double mid = (lo + hi) * 0.5;
  if (std::isfinite(mid) && mid < hi) return mid;
  // Below a finite value, -inf is better stored as the lowest finite double: the same partition,
  // and a threshold the model file can hold.
  constexpr double kLowest = std::numeric_limits<double>::lowest();
  if (lo == -std::numeric_limits<double>::infinity() && hi > kLowest) return kLowest;
  return lo;
}

namespace {

// ---- sorting -------------------------------------------------------------------------------

// An unsigned key whose order is the numeric order of the doubles, -0.0 and 0.0 equal, every NaN
// last: a total order, so the sort is well defined for any input.
inline std::uint64_t order_key(double v) {
  if (std::isnan(v)) return std::numeric_limits<std::uint64_t>::max();
  if (v == 0.0) v = 0.0;
  const auto bits = std::bit_cast<std::uint64_t>(v);
  constexpr std::uint64_t kSign = 0x8000000000000000ull;
  return (bits & kSign) ? ~bits : (bits | kSign);
}

struct SortItem {
  std::uint64_t key;
  std::uint32_t pos;
};

// Stable ascending sort by key (ties keep their order). `tmp` has at least items.size() slots.
void stable_sort_items(std::span<SortItem> items, std::span<SortItem> tmp) {
  const std::size_t n = items.size();
  if (n <= 48) {
    for (std::size_t i = 1; i < n; ++i) {
      const SortItem it = items[i];
      std::size_t j = i;
      while (j > 0 && items[j - 1].key > it.key) {
        items[j] = items[j - 1];
        --j;
      }
      items[j] = it;
    }
    return;
  }
  // Least-significant-digit radix sort, one byte per pass; passes where every key shares the
  // digit are skipped.
  std::array<std::array<std::uint32_t, 256>, 8> hist{};
  for (const SortItem& it : items) {
    std::uint64_t k = it.key;
    for (int b = 0; b < 8; ++b) {
      ++hist[b][k & 0xFF];
      k >>= 8;
    }
  }
  SortItem* src = items.data();
  SortItem* dst = tmp.data();
  for (int b = 0; b < 8; ++b) {
    auto& h = hist[b];
    const unsigned first_digit = static_cast<unsigned>((src[0].key >> (8 * b)) & 0xFF);
    if (h[first_digit] == n) continue;
    std::uint32_t sum = 0;
    for (auto& c : h) {
      const std::uint32_t cnt = c;
      c = sum;
      sum += cnt;
    }
    const int shift = 8 * b;
    for (std::size_t i = 0; i < n; ++i) {
      const SortItem it = src[i];
      dst[h[(it.key >> shift) & 0xFF]++] = it;
    }
    std::swap(src, dst);
  }
  if (src != items.data()) std::memcpy(items.data(), src, n * sizeof(SortItem));
}

struct RankItem {
  std::uint32_t key;
  std::uint32_t pos;
};

// Stable ascending sort by key, every key below 2^bits: radix passes of at most 11 bits.
void stable_sort_ranks(std::span<RankItem> items, std::span<RankItem> tmp, unsigned bits) {
  const std::size_t n = items.size();
  if (n <= 48) {
    for (std::size_t i = 1; i < n; ++i) {
      const RankItem it = items[i];
      std::size_t j = i;
      while (j > 0 && items[j - 1].key > it.key) {
        items[j] = items[j - 1];
        --j;
      }
      items[j] = it;
    }
    return;
  }
  if (bits == 0) return;
  const unsigned passes = (bits + 10) / 11;
  const unsigned width = (bits + passes - 1) / passes;
  const std::uint32_t mask = (std::uint32_t{1} << width) - 1;
  std::array<std::uint32_t, 2048> hist;
  RankItem* src = items.data();
  RankItem* dst = tmp.data();
  for (unsigned pass = 0; pass < passes; ++pass) {
    const unsigned shift = pass * width;
    std::fill(hist.begin(), hist.begin() + (mask + 1), 0u);
    for (std::size_t i = 0; i < n; ++i) ++hist[(src[i].key >> shift) & mask];
    if (hist[(src[0].key >> shift) & mask] == n) continue;
    std::uint32_t sum = 0;
    for (std::uint32_t d = 0; d <= mask; ++d) {
      const std::uint32_t cnt = hist[d];
      hist[d] = sum;
      sum += cnt;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const RankItem it = src[i];
      dst[hist[(it.key >> shift) & mask]++] = it;
    }
    std::swap(src, dst);
  }
  if (src != items.data()) std::memcpy(items.data(), src, n * sizeof(RankItem));
}

// ---- growing -------------------------------------------------------------------------------

// v when c, else 0.0; by bit masks, so the compiler emits no branch.
inline double keep_if(bool c, double v) {
  const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(c);
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & mask);
}
// a when c, else b, without a branch.
inline double pick(bool c, double a, double b) {
  const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(c);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) | (std::bit_cast<std::uint64_t>(b) & ~mask));
}

// Two-wide double vectors (baseline SSE2) for the screening sums.
typedef double V2 __attribute__((vector_size(16)));
typedef long long V2I __attribute__((vector_size(16)));
inline V2 load2(const double* p) {
  V2 r;
  std::memcpy(&r, p, sizeof r);
  return r;
}

enum class Mode { Classif, ClassifWeighted, Regress, RegressWeighted };

struct Pending {
  std::size_t begin;
  std::size_t end;
  std::uint64_t depth;
  std::uint32_t parent;  // kNoParent for the root
  bool is_right;
  bool has_ranges;  // range_stack_ holds this node's per-feature value ranges
};
constexpr std::uint32_t kNoParent = std::numeric_limits<std::uint32_t>::max();

struct Proposal {
  double gain = 0.0;
  std::size_t k = 0;
  double threshold = 0.0;
  bool found = false;
  bool sorted = true;  // cur_order_ holds this feature's sorted order
};

class Grower {
 public:
  Grower(TreeBuilder& builder, Mode mode, MatrixView x, std::span<const std::uint64_t> labels,
         std::span<const double> targets, std::span<const double> weights, std::size_t n_classes, RandomStream& rng)
      : b_(builder), mode_(mode), x_(x), labels_(labels), targets_(targets), weights_(weights),
        n_classes_(n_classes), rng_(rng) {}

  Tree grow(std::span<const std::size_t> rows, std::uint64_t depth) {
    rows_.assign(rows.begin(), rows.end());
    if (rows_.size() > std::numeric_limits<std::uint32_t>::max()) throw InternalFailure("row list too long");
    const std::size_t cap = rows_.size();
    vals_.resize(cap);
    sv_.resize(cap);
    if (b_.ranks) {
      rank_items_.resize(cap);
      rank_tmp_.resize(cap);
    } else {
      items_.resize(cap);
      tmp_items_.resize(cap);
    }
    cur_order_.resize(cap);
    best_order_.resize(cap);
    row_tmp_.resize(cap);
    if (classif()) {
      node_lab_.resize(cap);
      sorted_lab_.resize(cap);
      left_.assign(n_classes_, 0.0);
      right_.assign(n_classes_, 0.0);
      seen_.assign(n_classes_, 0);
    } else {
      node_y_.resize(cap);
      sorted_y_.resize(cap);
    }
    if (weighted()) {
      node_w_.resize(cap);
      sorted_w_.resize(cap);
    }
    leaf_proba_.assign(n_classes_, 0.0);
    load_node_columns();

    Tree tree;
    std::vector<Pending> stack;
    stack.push_back({0, rows_.size(), depth, kNoParent, false, false});
    range_stack_.assign(range_width(), 0.0);
    left_ranges_.assign(range_width(), 0.0);
    right_ranges_.assign(range_width(), 0.0);
    while (!stack.empty()) {
      const Pending p = stack.back();
      stack.pop_back();
      // The top entry of range_stack_ belongs to p; the node's children push their own.
      const std::size_t rw = range_width();
      node_ranges_.assign(range_stack_.end() - static_cast<std::ptrdiff_t>(rw), range_stack_.end());
      range_stack_.resize(range_stack_.size() - rw);
      have_ranges_ = p.has_ranges;
      const std::uint32_t id = grow_node(tree, p, stack);
      if (p.parent != kNoParent) {
        if (p.is_right)
          tree.set_right(p.parent, id);
        else
          tree.set_left(p.parent, id);
      }
    }
    return tree;
  }

 private:
  bool classif() const { return mode_ == Mode::Classif || mode_ == Mode::ClassifWeighted; }
  bool weighted() const { return mode_ == Mode::ClassifWeighted || mode_ == Mode::RegressWeighted; }

  // Grows the node of one pending segment: a leaf, or a split whose children are pushed (right
  // first, so the left subtree is grown first). Returns the node's position.
  std::uint32_t grow_node(Tree& tree, const Pending& p, std::vector<Pending>& stack) {
    std::size_t* seg = rows_.data() + p.begin;
    const std::size_t n = p.end - p.begin;
    const std::span<const std::size_t> list(seg, n);
    seg_begin_ = p.begin;

    if (n < b_.min_samples_split || (b_.max_depth && p.depth >= *b_.max_depth) || all_same_target(list))
      return make_leaf(tree, list);

    candidates_for_node();
    load_node(list);
    const double node_size = node_size_;
    const double impurity = node_impurity(n);

    Proposal best;
    std::size_t best_feature = 0;
    if (b_.random_thresholds && mode_ != Mode::Classif) {
      // Two passes: first every feature's draw and screened gain in node order (the draws keep
      // their order), then the exact sorted-order proposal only of features whose gain could
      // reach the largest lower bound; any other feature's gain is below some feature's.
      screens_.clear();
      double floor = 0.0;
      defer_exact_ = true;
      for (std::size_t f : candidates_) {
        const Proposal prop = random_search(list, f, impurity, -std::numeric_limits<double>::infinity());
        screens_.push_back({prop.found, t_draw_, screen_lower_, screen_upper_});
        if (prop.found) floor = std::max(floor, screen_lower_);
      }
      defer_exact_ = false;
      for (std::size_t i = 0; i < candidates_.size(); ++i) {
        const Screen& sc = screens_[i];
        if (!sc.open || sc.upper < floor) continue;
        const std::size_t f = candidates_[i];
        Proposal prop = random_exact(list, f, impurity, sc.t_draw);
        if (prop.found && prop.gain > best.gain) {
          best = prop;
          best_feature = f;
          std::swap(cur_order_, best_order_);
        }
      }
    } else
    for (std::size_t f : candidates_) {
      Proposal prop =
          b_.random_thresholds ? random_search(list, f, impurity, best.gain) : sweep(list, f, impurity);
      if (prop.found && prop.gain > best.gain) {
        best = prop;
        best_feature = f;
        if (prop.sorted) std::swap(cur_order_, best_order_);
      }
    }
    if (!best.found) return make_leaf(tree, list);
    if (best.k < b_.min_samples_leaf || n - best.k < b_.min_samples_leaf) return make_leaf(tree, list);
    b_.feature_importances[best_feature] += best.gain * node_size;

    const bool cols_needed =
        !node_cols_.empty() && (child_searched(best.k, p.depth + 1) || child_searched(n - best.k, p.depth + 1));
    if (mode_ == Mode::Classif && b_.random_thresholds) {
      // Every sum of this mode is a class count, exact in any row order, so the children need
      // only the right rows: a stable partition, without sorting.
      partition_node(list, best_feature, best.threshold, cols_needed);
    } else {
      if (!best.sorted) {
        sort_by_feature(list, best_feature);
        std::swap(cur_order_, best_order_);
      }
      // The children take the chosen feature's sorted order.
      for (std::size_t i = 0; i < n; ++i) row_tmp_[i] = seg[best_order_[i]];
      std::copy(row_tmp_.begin(), row_tmp_.begin() + static_cast<std::ptrdiff_t>(n), seg);
      if (cols_needed) reorder_node_columns(p.begin, n, best.k);
    }

    const bool ranges = cols_needed && !(mode_ == Mode::Classif && b_.random_thresholds);
    const std::uint32_t id = tree.add_split(best_feature, best.threshold);
    stack.push_back({p.begin + best.k, p.end, p.depth + 1, id, true, ranges});
    range_stack_.insert(range_stack_.end(), right_ranges_.begin(), right_ranges_.end());
    stack.push_back({p.begin, p.begin + best.k, p.depth + 1, id, false, ranges});
    range_stack_.insert(range_stack_.end(), left_ranges_.begin(), left_ranges_.end());
    return id;
  }

  bool all_same_target(std::span<const std::size_t> list) const {
    if (list.empty()) return true;
    if (classif()) {
      const std::uint64_t first = labels_[list[0]];
      for (std::size_t r : list)
        if (labels_[r] != first) return false;
      return true;
    }
    // Bit patterns: 0.0 and -0.0 are different targets.
    if (!y_col_.empty()) {
      // The node's targets are contiguous here (a node reaching this test was reordered).
      const double* y = y_col_.data() + seg_begin_;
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
    if (classif()) {
      // The classes present in the node, ascending: absent classes add exactly 0 to every Gini sum,
      // so the sweep visits only these.
      if (++stamp_ == 0) {
        std::fill(seen_.begin(), seen_.end(), 0u);
        stamp_ = 1;
      }
      present_.clear();
      for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::uint32_t>(labels_[list[i]]);
        node_lab_[i] = c;
        if (seen_[c] != stamp_) {
          seen_[c] = stamp_;
          present_.push_back(c);
        }
      }
      std::sort(present_.begin(), present_.end());
    } else if (!y_col_.empty())
      std::memcpy(node_y_.data(), y_col_.data() + seg_begin_, n * sizeof(double));
    else
      for (std::size_t i = 0; i < n; ++i) node_y_[i] = targets_[list[i]];
    if (weighted()) {
      if (!w_col_.empty())
        std::memcpy(node_w_.data(), w_col_.data() + seg_begin_, n * sizeof(double));
      else
        for (std::size_t i = 0; i < n; ++i) node_w_[i] = weights_[list[i]];
      double w = 0.0;
      for (std::size_t i = 0; i < n; ++i) w += node_w_[i];
      node_size_ = w;
    } else {
      node_size_ = static_cast<double>(n);
    }
  }

  // Impurity of positions [0, n) of the given contiguous buffers, summed in buffer order.
  double impurity_of(const std::uint32_t* lab, const double* y, const double* w, std::size_t n) {
    switch (mode_) {
      case Mode::Classif: {
        for (std::uint32_t c : present_) left_[c] = 0.0;
        for (std::size_t i = 0; i < n; ++i) left_[lab[i]] += 1.0;
        const double size = static_cast<double>(n);
        double s = 0.0;
        for (std::uint32_t c : present_) {
          const double q = left_[c] / size;
          s += q * q;
        }
        return 1.0 - s;
      }
      case Mode::ClassifWeighted: {
        for (std::uint32_t c : present_) left_[c] = 0.0;
        double v = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          left_[lab[i]] += w[i];
          v += w[i];
        }
        if (v <= 0.0) return 0.0;
        double s = 0.0;
        for (std::uint32_t c : present_) {
          const double q = left_[c] / v;
          s += q * q;
        }
        return 1.0 - s;
      }
      case Mode::Regress: {
        const double size = static_cast<double>(n);
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += y[i];
        const double mean = sum / size;
        double ss = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double d = y[i] - mean;
          ss += d * d;
        }
        return ss / size;
      }
      case Mode::RegressWeighted: {
        double sw = 0.0, swy = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          sw += w[i];
          swy += w[i] * y[i];
        }
        if (n == 0) return std::numeric_limits<double>::quiet_NaN();
        const double mean = swy / sw;
        double ss = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double d = y[i] - mean;
          ss += (d * d) * w[i];
        }
        return ss / sw;
      }
    }
    return 0.0;
  }

  // Random-threshold trees read every searched feature of every node. Gathering those values
  // through row indices misses the cache once the rows are shuffled, so the build keeps its own
  // copy of the columns in rows_ order (when it fits kNodeColumnsBudget), reordered along with each
  // split's rows: a node's values of a feature are then one contiguous run.
  static constexpr std::size_t kNodeColumnsBudget = std::size_t{64} << 20;  // bytes per build

  void load_node_columns() {
    node_cols_.clear();
    y_col_.clear();
    w_col_.clear();
    const std::size_t cap = rows_.size();
    const auto nf = static_cast<std::size_t>(b_.n_features);
    if (mode_ == Mode::Classif) return;
    if (!b_.random_thresholds || cap < 2 || nf == 0 || nf > kNodeColumnsBudget / sizeof(double) / cap) return;
    node_cols_.resize(nf * cap);
    col_tmp_.resize(cap);
    inverse_order_.resize(cap);
    for (std::size_t f = 0; f < nf; ++f) {
      const double* col = x_.column(f);
      const std::size_t stride = x_.row_stride;
      double* out = node_cols_.data() + f * cap;
      for (std::size_t i = 0; i < cap; ++i) out[i] = col[rows_[i] * stride];
    }
    // Targets and weights follow the rows the same way, so load_node reads them contiguously.
    if (!classif()) {
      y_col_.resize(cap);
      for (std::size_t i = 0; i < cap; ++i) y_col_[i] = targets_[rows_[i]];
    }
    if (weighted()) {
      w_col_.resize(cap);
      for (std::size_t i = 0; i < cap; ++i) w_col_[i] = weights_[rows_[i]];
    }
  }

  // The values of feature f for the current node's rows (list), in list order.
  const double* feature_values(std::span<const std::size_t> list, std::size_t f) {
    if (!node_cols_.empty()) return node_cols_.data() + f * rows_.size() + seg_begin_;
    const double* col = x_.column(f);
    const std::size_t stride = x_.row_stride;
    const std::size_t n = list.size();
    for (std::size_t i = 0; i < n; ++i) vals_[i] = col[list[i] * stride];
    return vals_.data();
  }

  // False when a child of this size at this depth becomes a leaf before any feature is read.
  bool child_searched(std::size_t size, std::uint64_t depth) const {
    return size >= b_.min_samples_split && !(b_.max_depth && depth >= *b_.max_depth);
  }

  // Per-feature (lo, hi) pairs of a node: 2 doubles per feature.
  std::size_t range_width() const { return 2 * static_cast<std::size_t>(b_.n_features); }

  // Applies the split's order (best_order_) to the node's segment of every column copy, and
  // records each child's value range per feature on the way (positions [0, k) and [k, n)).
  void reorder_node_columns(std::size_t begin, std::size_t n, std::size_t k) {
    const std::size_t cap = rows_.size();
    const std::uint32_t* order = best_order_.data();
    double* tmp = col_tmp_.data();
    const std::size_t nf = static_cast<std::size_t>(b_.n_features);
    left_ranges_.resize(2 * nf);
    right_ranges_.resize(2 * nf);
    // Scattered writes through the inverse order rather than gathered reads: the loads then
    // stream, and a missed store does not stall the loop.
    std::uint32_t* dest = inverse_order_.data();
    for (std::size_t i = 0; i < n; ++i) dest[order[i]] = static_cast<std::uint32_t>(i);
    for (std::size_t f = 0; f < nf; ++f) {
      double* seg = node_cols_.data() + f * cap + begin;
      for (std::size_t i = 0; i < n; ++i) tmp[dest[i]] = seg[i];
      std::memcpy(seg, tmp, n * sizeof(double));
      value_range(seg, k, left_ranges_[2 * f], left_ranges_[2 * f + 1]);
      value_range(seg + k, n - k, right_ranges_[2 * f], right_ranges_[2 * f + 1]);
    }
    for (std::vector<double>* col : {&y_col_, &w_col_}) {
      if (col->empty()) continue;
      double* seg = col->data() + begin;
      for (std::size_t i = 0; i < n; ++i) tmp[dest[i]] = seg[i];
      std::memcpy(seg, tmp, n * sizeof(double));
    }
  }

  // Moves the rows with feature f <= threshold to the front of the node's segment, both sides
  // keeping their order; the column copies follow when cols_needed.
  void partition_node(std::span<const std::size_t> list, std::size_t f, double threshold, bool cols_needed) {
    const std::size_t n = list.size();
    const double* v = feature_values(list, f);
    side_.resize(rows_.size());
    std::uint8_t* left = side_.data();
    for (std::size_t i = 0; i < n; ++i) left[i] = v[i] <= threshold;
    auto split = [&](auto* seg, auto* tmp) {
      std::size_t l = 0, r = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const auto x = seg[i];
        seg[l] = x;
        tmp[r] = x;
        l += left[i];
        r += 1u - left[i];
      }
      std::memcpy(seg + l, tmp, r * sizeof(*seg));
    };
    split(rows_.data() + seg_begin_, row_tmp_.data());
    if (!cols_needed) return;
    const std::size_t cap = rows_.size();
    for (std::size_t g = 0; g < static_cast<std::size_t>(b_.n_features); ++g)
      split(node_cols_.data() + g * cap + seg_begin_, col_tmp_.data());
  }

  double node_impurity(std::size_t n) {
    return impurity_of(node_lab_.data(), node_y_.data(), node_w_.data(), n);
  }

  // Sorts the node's rows by feature f (stable) into cur_order_, and fills the sorted values,
  // targets and weights.
  void sort_by_feature(std::span<const std::size_t> list, std::size_t f) {
    const std::size_t n = list.size();
    if (b_.ranks) {
      const std::uint32_t* rank = b_.ranks->column(f);
      const double* vals = feature_values(list, f);
      for (std::size_t i = 0; i < n; ++i) rank_items_[i] = {rank[list[i]], static_cast<std::uint32_t>(i)};
      stable_sort_ranks(std::span<RankItem>(rank_items_.data(), n), std::span<RankItem>(rank_tmp_.data(), n),
                        b_.ranks->bits(f));
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t pos = rank_items_[i].pos;
        cur_order_[i] = pos;
        sv_[i] = vals[pos];
      }
    } else {
      const double* vals = feature_values(list, f);
      for (std::size_t i = 0; i < n; ++i) items_[i] = {order_key(vals[i]), static_cast<std::uint32_t>(i)};
      stable_sort_items(std::span<SortItem>(items_.data(), n), std::span<SortItem>(tmp_items_.data(), n));
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t pos = items_[i].pos;
        cur_order_[i] = pos;
        sv_[i] = vals[pos];
      }
    }
    if (classif())
      for (std::size_t i = 0; i < n; ++i) sorted_lab_[i] = node_lab_[cur_order_[i]];
    else
      for (std::size_t i = 0; i < n; ++i) sorted_y_[i] = node_y_[cur_order_[i]];
    if (weighted())
      for (std::size_t i = 0; i < n; ++i) sorted_w_[i] = node_w_[cur_order_[i]];
  }

  // Exhaustive sweep: the first best proposal of feature f.
  Proposal sweep(std::span<const std::size_t> list, std::size_t f, double impurity) {
    sort_by_feature(list, f);
    const std::size_t n = list.size();
    switch (mode_) {
      case Mode::Classif: return sweep_classif(n, impurity);
      case Mode::ClassifWeighted: return sweep_classif_weighted(n, impurity);
      case Mode::Regress: return sweep_regress(n, impurity);
      case Mode::RegressWeighted: return sweep_regress_weighted(n, impurity);
    }
    return {};
  }

  static void offer(Proposal& best, double g, std::size_t k, const double* sv) {
    if (g > best.gain) {
      best.gain = g;
      best.k = k;
      best.threshold = split_threshold(sv[k - 1], sv[k]);
      best.found = true;
    }
  }

  // True where neighbouring sorted values are far enough apart to be separated (equal infinities
  // are not: their difference is NaN).
  static bool separable(double lo, double hi) { return hi - lo >= kSplitEpsilon; }

  Proposal sweep_classif(std::size_t n, double impurity) {
    double* left = left_.data();
    double* right = right_.data();
    for (std::uint32_t c : present_) left[c] = right[c] = 0.0;
    const std::uint32_t* lab = sorted_lab_.data();
    const double* sv = sv_.data();
    for (std::size_t i = 0; i < n; ++i) right[lab[i]] += 1.0;
    const double size = static_cast<double>(n);
    Proposal best;
    for (std::size_t k = 1; k < n; ++k) {
      const std::uint32_t c = lab[k - 1];
      left[c] += 1.0;
      right[c] -= 1.0;
      if (!separable(sv[k - 1], sv[k])) continue;
      const double nl = static_cast<double>(k);
      const double nr = static_cast<double>(n - k);
      double sl = 0.0, sr = 0.0;
      for (std::uint32_t j : present_) {
        const double ql = left[j] / nl;
        sl += ql * ql;
      }
      for (std::uint32_t j : present_) {
        const double qr = right[j] / nr;
        sr += qr * qr;
      }
      const double g = impurity - (nl / size) * (1.0 - sl) - (nr / size) * (1.0 - sr);
      offer(best, g, k, sv);
    }
    return best;
  }

  Proposal sweep_classif_weighted(std::size_t n, double impurity) {
    double* left = left_.data();
    double* right = right_.data();
    for (std::uint32_t c : present_) left[c] = right[c] = 0.0;
    const std::uint32_t* lab = sorted_lab_.data();
    const double* w = sorted_w_.data();
    const double* sv = sv_.data();
    for (std::size_t i = 0; i < n; ++i) right[lab[i]] += w[i];
    const double total = node_size_;
    double wl = 0.0;
    Proposal best;
    for (std::size_t k = 1; k < n; ++k) {
      const std::uint32_t c = lab[k - 1];
      left[c] += w[k - 1];
      right[c] -= w[k - 1];
      wl += w[k - 1];
      if (!separable(sv[k - 1], sv[k])) continue;
      const double wr = total - wl;
      double il = 0.0, ir = 0.0;
      if (wl > 0.0) {
        double s = 0.0;
        for (std::uint32_t j : present_) {
          const double q = left[j] / wl;
          s += q * q;
        }
        il = 1.0 - s;
      }
      if (wr > 0.0) {
        double s = 0.0;
        for (std::uint32_t j : present_) {
          const double q = right[j] / wr;
          s += q * q;
        }
        ir = 1.0 - s;
      }
      const double g = impurity - (wl / total) * il - (wr / total) * ir;
      offer(best, g, k, sv);
    }
    return best;
  }

  double node_mean(std::size_t n) const {
    if (mode_ == Mode::Regress) {
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) sum += node_y_[i];
      return sum / static_cast<double>(n);
    }
    double swy = 0.0;
    for (std::size_t i = 0; i < n; ++i) swy += node_w_[i] * node_y_[i];
    return swy / node_size_;
  }

  Proposal sweep_regress(std::size_t n, double impurity) {
    const double m = node_mean(n);
    const double* y = sorted_y_.data();
    const double* sv = sv_.data();
    double r_dd = 0.0, r_d = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = y[i] - m;
      r_dd += d * d;
      r_d += d;
    }
    double l_dd = 0.0, l_d = 0.0;
    const double size = static_cast<double>(n);
    Proposal best;
    for (std::size_t k = 1; k < n; ++k) {
      const double d = y[k - 1] - m;
      const double dd = d * d;
      l_dd += dd;
      l_d += d;
      r_dd -= dd;
      r_d -= d;
      if (!separable(sv[k - 1], sv[k])) continue;
      const double nl = static_cast<double>(k);
      const double nr = static_cast<double>(n - k);
      const double ml = l_d / nl;
      double il = l_dd / nl - ml * ml;
      if (!(il > 0.0)) il = 0.0;
      const double mr = r_d / nr;
      double ir = r_dd / nr - mr * mr;
      if (!(ir > 0.0)) ir = 0.0;
      const double g = impurity - (nl / size) * il - (nr / size) * ir;
      offer(best, g, k, sv);
    }
    return best;
  }

  Proposal sweep_regress_weighted(std::size_t n, double impurity) {
    const double m = node_mean(n);
    const double* y = sorted_y_.data();
    const double* w = sorted_w_.data();
    const double* sv = sv_.data();
    double r_dd = 0.0, r_d = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = y[i] - m;
      r_dd += (d * d) * w[i];
      r_d += d * w[i];
    }
    const double total = node_size_;
    double l_dd = 0.0, l_d = 0.0, wl = 0.0;
    Proposal best;
    for (std::size_t k = 1; k < n; ++k) {
      const double d = y[k - 1] - m;
      const double ddw = (d * d) * w[k - 1];
      const double dw = d * w[k - 1];
      l_dd += ddw;
      l_d += dw;
      r_dd -= ddw;
      r_d -= dw;
      wl += w[k - 1];
      if (!separable(sv[k - 1], sv[k])) continue;
      const double wr = total - wl;
      double il = 0.0, ir = 0.0;
      if (wl > 0.0) {
        const double ml = l_d / wl;
        il = l_dd / wl - ml * ml;
        if (!(il > 0.0)) il = 0.0;
      }
      if (wr > 0.0) {
        const double mr = r_d / wr;
        ir = r_dd / wr - mr * mr;
        if (!(ir > 0.0)) ir = 0.0;
      }
      const double g = impurity - (wl / total) * il - (wr / total) * ir;
      offer(best, g, k, sv);
    }
    return best;
  }

  // One random threshold for feature f. A feature whose node range is below epsilon or not
  // finite offers nothing and draws nothing. `best_gain` is the node's best gain so far: a
  // proposal that provably cannot beat it is dropped without sorting (see screen_regress).
  Proposal random_search(std::span<const std::size_t> list, std::size_t f, double impurity, double best_gain) {
    if (mode_ == Mode::Classif) return random_search_counts(list, f, impurity);
    screen_lower_ = -std::numeric_limits<double>::infinity();
    screen_upper_ = std::numeric_limits<double>::infinity();
    const std::size_t n = list.size();
    const double* vals = feature_values(list, f);
    fv_ = vals;
    double lo, hi;
    if (have_ranges_) {
      lo = node_ranges_[2 * f];
      hi = node_ranges_[2 * f + 1];
    } else
      value_range(vals, n, lo, hi);
    if (!std::isfinite(lo) || !std::isfinite(hi) || !separable(lo, hi)) return {};
    const double t_draw = rng_.double_in(lo, hi);
    t_draw_ = t_draw;
    std::size_t k_node = n;
    bool beaten = false;
    switch (mode_) {
      case Mode::Regress: beaten = screen_regress(n, t_draw, impurity, best_gain, k_node); break;
      case Mode::RegressWeighted: beaten = screen_regress_weighted(n, t_draw, impurity, best_gain, k_node); break;
      case Mode::ClassifWeighted: beaten = screen_classif_weighted(n, t_draw, impurity, best_gain, k_node); break;
      case Mode::Classif: break;
    }
    if (beaten || k_node == 0 || k_node >= n) return {};
    if (defer_exact_) {
      Proposal p;
      p.sorted = false;
      p.found = true;  // the exact proposal is still to be computed
      return p;
    }
    return random_exact(list, f, impurity, t_draw);
  }

  // The smallest and largest of v[0 .. n), in four independent lanes. Which zero (-0.0 or 0.0)
  // comes out may differ from a left-to-right scan, but neither the draw nor the range tests can
  // tell them apart.
  static void value_range(const double* v, std::size_t n, double& lo, double& hi) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Lane j takes positions j mod 4, as two-wide vectors; each step is std::min / std::max.
    V2 l01 = {kInf, kInf}, l23 = {kInf, kInf}, h01 = {-kInf, -kInf}, h23 = {-kInf, -kInf};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      const V2 a = load2(v + i), b = load2(v + i + 2);
      l01 = a < l01 ? a : l01;
      l23 = b < l23 ? b : l23;
      h01 = h01 < a ? a : h01;
      h23 = h23 < b ? b : h23;
    }
    double l[4] = {l01[0], l01[1], l23[0], l23[1]};
    double h[4] = {h01[0], h01[1], h23[0], h23[1]};
    for (; i < n; ++i) {
      l[0] = std::min(l[0], v[i]);
      h[0] = std::max(h[0], v[i]);
    }
    lo = std::min(std::min(l[0], l[1]), std::min(l[2], l[3]));
    hi = std::max(std::max(h[0], h[1]), std::max(h[2], h[3]));
  }

  // Upper bound of the unit roundoff accumulated by m rounded operations (gamma_m).
  static double gamma(std::size_t m) {
    constexpr double kUnit = 1.1102230246251565e-16;  // 2^-53
    const double mu = static_cast<double>(m) * kUnit;
    return mu / (1.0 - mu);
  }

  // The gain of a random threshold depends on the order of its sums (the sorted order), but only
  // within rounding. Computes the gain with sums in node order plus a rigorous bound on how far
  // the sorted-order gain can lie from it; true when even the bound cannot beat best_gain, so the
  // feature need not be sorted. Sets k_node to the left side's row count.
  bool screen_regress(std::size_t n, double t_draw, double impurity, double best_gain, std::size_t& k_node) {
    const double* v = fv_;
    const double* y = node_y_.data();
    // Two-wide vectors, two of them per step, branch-free (the sides are unpredictable). The sums
    // only screen: the bounds below hold for any summation order, and the exact gains of the
    // features that pass are computed in sorted order, so the lanes change no result.
    const V2 t2 = {t_draw, t_draw};
    const V2I abs_mask = {0x7FFFFFFFFFFFFFFFll, 0x7FFFFFFFFFFFFFFFll};
    V2 sl0 = {}, sl1 = {}, sr0 = {}, sr1 = {}, al0 = {}, al1 = {}, ar0 = {}, ar1 = {};
    V2I k0 = {}, k1 = {};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      const V2 va = load2(v + i), vb = load2(v + i + 2);
      const V2 ya = load2(y + i), yb = load2(y + i + 2);
      const V2I ma = va <= t2, mb = vb <= t2;
      const V2I yai = std::bit_cast<V2I>(ya), ybi = std::bit_cast<V2I>(yb);
      const V2I yla = yai & ma, ylb = ybi & mb, yra = yai & ~ma, yrb = ybi & ~mb;
      sl0 += std::bit_cast<V2>(yla);
      sl1 += std::bit_cast<V2>(ylb);
      sr0 += std::bit_cast<V2>(yra);
      sr1 += std::bit_cast<V2>(yrb);
      const V2I ala = yla & abs_mask, alb = ylb & abs_mask, ara = yra & abs_mask, arb = yrb & abs_mask;
      al0 += std::bit_cast<V2>(ala);
      al1 += std::bit_cast<V2>(alb);
      ar0 += std::bit_cast<V2>(ara);
      ar1 += std::bit_cast<V2>(arb);
      k0 -= ma;
      k1 -= mb;
    }
    double sum_l = (sl0[0] + sl0[1]) + (sl1[0] + sl1[1]);
    double sum_r = (sr0[0] + sr0[1]) + (sr1[0] + sr1[1]);
    double abs_l = (al0[0] + al0[1]) + (al1[0] + al1[1]);
    double abs_r = (ar0[0] + ar0[1]) + (ar1[0] + ar1[1]);
    std::size_t k = static_cast<std::size_t>((k0[0] + k0[1]) + (k1[0] + k1[1]));
    for (; i < n; ++i) {
      const bool l = v[i] <= t_draw;
      const double yl = keep_if(l, y[i]);
      const double yr = keep_if(!l, y[i]);
      sum_l += yl;
      sum_r += yr;
      abs_l += std::fabs(yl);
      abs_r += std::fabs(yr);
      k += l;
    }
    k_node = k;
    if (k == 0 || k >= n) return false;
    const double nl = static_cast<double>(k);
    const double nr = static_cast<double>(n - k);
    const double mean_l = sum_l / nl;
    const double mean_r = sum_r / nr;
    const V2 ml2 = {mean_l, mean_l}, mr2 = {mean_r, mean_r};
    V2 ql0 = {}, ql1 = {}, qr0 = {}, qr1 = {};
    i = 0;
    for (; i + 4 <= n; i += 4) {
      const V2 va = load2(v + i), vb = load2(v + i + 2);
      const V2I ma = va <= t2, mb = vb <= t2;
      const V2 da = load2(y + i) - (ma ? ml2 : mr2), db = load2(y + i + 2) - (mb ? ml2 : mr2);
      const V2 dda = da * da, ddb = db * db;
      const V2I ddai = std::bit_cast<V2I>(dda), ddbi = std::bit_cast<V2I>(ddb);
      const V2I la = ddai & ma, lb = ddbi & mb, ra = ddai & ~ma, rb = ddbi & ~mb;
      ql0 += std::bit_cast<V2>(la);
      ql1 += std::bit_cast<V2>(lb);
      qr0 += std::bit_cast<V2>(ra);
      qr1 += std::bit_cast<V2>(rb);
    }
    double ss_l = (ql0[0] + ql0[1]) + (ql1[0] + ql1[1]);
    double ss_r = (qr0[0] + qr0[1]) + (qr1[0] + qr1[1]);
    for (; i < n; ++i) {
      const bool l = v[i] <= t_draw;
      const double d = y[i] - pick(l, mean_l, mean_r);
      const double dd = d * d;
      ss_l += keep_if(l, dd);
      ss_r += keep_if(!l, dd);
    }
    const double il = ss_l / nl;
    const double ir = ss_r / nr;
    const double size = static_cast<double>(n);
    const double a = nl / size;
    const double b = nr / size;
    const double g = impurity - a * il - b * ir;
    // Any summation order gives (true variance + e^2)(1 + theta), |theta| <= gamma(L + 3), where
    // e, the error of the computed mean, is at most gamma(L + 1) times the mean absolute value.
    auto variance_bound = [](double var, double abs_sum, std::size_t len) {
      const double e = 1.02 * gamma(len + 1) * (abs_sum / static_cast<double>(len));
      return e * e + 1.02 * gamma(len + 3) * (std::fabs(var) + 2.0 * e * e) + 1e-300;
    };
    const double bl = variance_bound(il, abs_l, k);
    const double br = variance_bound(ir, abs_r, n - k);
    return cannot_beat(g, impurity, a, 0.0, il, bl, b, 0.0, ir, br, best_gain);
  }

  // g = impurity - a * il - b * ir was computed from inputs that the sorted-order computation
  // reproduces within da, bl, db, br (each of the two computations lies within these of the
  // exact values). True when the sorted-order gain cannot exceed best_gain.
  bool cannot_beat(double g, double impurity, double a, double da, double il, double bl, double b, double db,
                   double ir, double br, double best_gain) {
    constexpr double kUnit = 1.1102230246251565e-16;
    const double al = a + 2.0 * da, bh = b + 2.0 * db;
    const double il_hi = std::fabs(il) + 2.0 * bl, ir_hi = std::fabs(ir) + 2.0 * br;
    const double spread = 2.0 * da * il_hi + a * 2.0 * bl + 2.0 * db * ir_hi + b * 2.0 * br +
                          8.0 * kUnit * (std::fabs(impurity) + al * il_hi + bh * ir_hi);
    const double upper = g + 2.0 * spread;
    if (!std::isfinite(upper)) return false;
    screen_lower_ = g - 2.0 * spread;
    screen_upper_ = upper;
    return upper < best_gain;
  }

  // Side shares of the weighted gain: a = W_l / W, b = (W - W_l) / W, with their error bounds
  // given that W_l is a sum of len_l non-negative weights. False when they are not usable.
  bool weighted_shares(double wl, std::size_t len_l, double& a, double& da, double& b, double& db) const {
    constexpr double kUnit = 1.1102230246251565e-16;
    const double total = node_size_;
    if (!(total > 0.0) || !std::isfinite(total)) return false;
    const double err_wl = 1.02 * gamma(len_l) * wl;
    const double wr = total - wl;
    const double err_wr = err_wl + 4.0 * kUnit * (std::fabs(wr) + 2.0 * err_wl);
    a = wl / total;
    b = wr / total;
    da = err_wl / total + 4.0 * kUnit * std::fabs(a);
    db = err_wr / total + 4.0 * kUnit * std::fabs(b);
    return std::isfinite(a) && std::isfinite(b);
  }

  // The weighted-regression counterpart of screen_regress (non-negative weights only).
  bool screen_regress_weighted(std::size_t n, double t_draw, double impurity, double best_gain,
                               std::size_t& k_node) {
    const double* v = fv_;
    const double* y = node_y_.data();
    const double* w = node_w_.data();
    double sw_l = 0.0, sw_r = 0.0, swy_l = 0.0, swy_r = 0.0, abs_l = 0.0, abs_r = 0.0;
    bool negative = false;
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double wy = w[i] * y[i];
      negative |= w[i] < 0.0;
      if (v[i] <= t_draw) {
        sw_l += w[i];
        swy_l += wy;
        abs_l += std::fabs(wy);
        ++k;
      } else {
        sw_r += w[i];
        swy_r += wy;
        abs_r += std::fabs(wy);
      }
    }
    k_node = k;
    if (k == 0 || k >= n || negative || !(sw_l > 0.0) || !(sw_r > 0.0)) return false;
    const double mean_l = swy_l / sw_l;
    const double mean_r = swy_r / sw_r;
    double ss_l = 0.0, ss_r = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (v[i] <= t_draw) {
        const double d = y[i] - mean_l;
        ss_l += (d * d) * w[i];
      } else {
        const double d = y[i] - mean_r;
        ss_r += (d * d) * w[i];
      }
    }
    const double il = ss_l / sw_l;
    const double ir = ss_r / sw_r;
    double a, da, b, db;
    if (!weighted_shares(sw_l, k, a, da, b, db)) return false;
    const double g = impurity - a * il - b * ir;
    // As in screen_regress; the weighted mean's error is at most 3 gamma(L + 1) times
    // sum |w y| / sum w, and the final division adds the weight sum's own error.
    auto variance_bound = [](double var, double abs_sum, double sw, std::size_t len) {
      const double e = 1.02 * 3.0 * gamma(len + 1) * (abs_sum / sw);
      return e * e + 1.02 * gamma(2 * len + 6) * (std::fabs(var) + 2.0 * e * e) + 1e-300;
    };
    const double bl = variance_bound(il, abs_l, sw_l, k);
    const double br = variance_bound(ir, abs_r, sw_r, n - k);
    return cannot_beat(g, impurity, a, da, il, bl, b, db, ir, br, best_gain);
  }

  // The weighted-classification counterpart of screen_regress (non-negative weights only).
  bool screen_classif_weighted(std::size_t n, double t_draw, double impurity, double best_gain,
                               std::size_t& k_node) {
    const double* v = fv_;
    const std::uint32_t* lab = node_lab_.data();
    const double* w = node_w_.data();
    double* left = left_.data();
    double* right = right_.data();
    for (std::uint32_t c : present_) left[c] = right[c] = 0.0;
    double sw_l = 0.0, sw_r = 0.0;
    bool negative = false;
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
      negative |= w[i] < 0.0;
      if (v[i] <= t_draw) {
        left[lab[i]] += w[i];
        sw_l += w[i];
        ++k;
      } else {
        right[lab[i]] += w[i];
        sw_r += w[i];
      }
    }
    k_node = k;
    if (k == 0 || k >= n || negative || !(sw_l > 0.0) || !(sw_r > 0.0)) return false;
    double s_l = 0.0, s_r = 0.0;
    for (std::uint32_t c : present_) {
      const double q = left[c] / sw_l;
      s_l += q * q;
    }
    for (std::uint32_t c : present_) {
      const double q = right[c] / sw_r;
      s_r += q * q;
    }
    const double il = 1.0 - s_l;
    const double ir = 1.0 - s_r;
    double a, da, b, db;
    if (!weighted_shares(sw_l, k, a, da, b, db)) return false;
    const double g = impurity - a * il - b * ir;
    // Class sums and side weights carry relative error gamma(L) each, so every squared share, and
    // their sum over the K present classes, carries at most gamma(4 L + K + 3).
    constexpr double kUnit = 1.1102230246251565e-16;
    const std::size_t kc = present_.size();
    const double bl = 1.02 * gamma(4 * k + kc + 3) * (std::fabs(s_l) + 1.0) + kUnit + 1e-300;
    const double br = 1.02 * gamma(4 * (n - k) + kc + 3) * (std::fabs(s_r) + 1.0) + kUnit + 1e-300;
    return cannot_beat(g, impurity, a, da, il, bl, b, db, ir, br, best_gain);
  }

  // The random-threshold proposal of feature f for the draw t_draw, on the feature's sorted order.
  Proposal random_exact(std::span<const std::size_t> list, std::size_t f, double impurity, double t_draw) {
    sort_by_feature(list, f);
    const std::size_t n = list.size();
    const double* sv = sv_.data();
    const std::size_t k = static_cast<std::size_t>(std::upper_bound(sv, sv + n, t_draw) - sv);
    if (k == 0 || k >= n) return {};
    const std::uint32_t* lab = classif() ? sorted_lab_.data() : nullptr;
    const double* y = classif() ? nullptr : sorted_y_.data();
    const double* w = weighted() ? sorted_w_.data() : nullptr;
    const double il = impurity_of(lab, y, w, k);
    const double ir = impurity_of(lab ? lab + k : nullptr, y ? y + k : nullptr, w ? w + k : nullptr, n - k);
    double sl, sr, total;
    if (weighted()) {
      double wl = 0.0;
      for (std::size_t i = 0; i < k; ++i) wl += w[i];
      total = node_size_;
      sl = wl;
      sr = total - wl;
    } else {
      total = static_cast<double>(n);
      sl = static_cast<double>(k);
      sr = static_cast<double>(n - k);
    }
    Proposal p;
    p.gain = impurity - (sl / total) * il - (sr / total) * ir;
    p.k = k;
    p.threshold = split_threshold(sv[k - 1], sv[k]);
    p.found = true;
    return p;
  }

  // Random threshold for unweighted classification without sorting: class counts do not depend on
  // the order of the rows, so the proposal equals the one found on the sorted copy. The chosen
  // feature is sorted afterwards for the children's order.
  Proposal random_search_counts(std::span<const std::size_t> list, std::size_t f, double impurity) {
    const std::size_t n = list.size();
    const double* vals = feature_values(list, f);
    fv_ = vals;
    double lo, hi;
    value_range(vals, n, lo, hi);
    if (!std::isfinite(lo) || !std::isfinite(hi) || !separable(lo, hi)) return {};
    const double t_draw = rng_.double_in(lo, hi);
    double* left = left_.data();
    double* right = right_.data();
    for (std::uint32_t c : present_) left[c] = right[c] = 0.0;
    double below = -std::numeric_limits<double>::infinity();  // largest value <= t_draw
    double above = std::numeric_limits<double>::infinity();   // smallest value > t_draw
    std::size_t k = 0;
    // Branch-free, same sums and the same left-to-right max/min as the two-way loop.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    double* const sides[2] = {right, left};
    const std::uint32_t* lab = node_lab_.data();
    for (std::size_t i = 0; i < n; ++i) {
      const double v = vals[i];
      const bool l = v <= t_draw;
      k += l;
      sides[l][lab[i]] += 1.0;
      below = std::max(below, pick(l, v, -kInf));
      above = std::min(above, pick(l, kInf, v));
    }
    if (k == 0 || k >= n) return {};
    const double nl = static_cast<double>(k);
    const double nr = static_cast<double>(n - k);
    double sl = 0.0, sr = 0.0;
    for (std::uint32_t c : present_) {
      const double q = left[c] / nl;
      sl += q * q;
    }
    for (std::uint32_t c : present_) {
      const double q = right[c] / nr;
      sr += q * q;
    }
    const double size = static_cast<double>(n);
    Proposal p;
    p.gain = impurity - (nl / size) * (1.0 - sl) - (nr / size) * (1.0 - sr);
    p.k = k;
    p.threshold = split_threshold(below, above);
    p.found = true;
    p.sorted = false;
    return p;
  }

  std::uint32_t make_leaf(Tree& tree, std::span<const std::size_t> list) {
    const std::size_t n = list.size();
    switch (mode_) {
      case Mode::Classif: {
        std::fill(leaf_proba_.begin(), leaf_proba_.end(), 0.0);
        for (std::size_t r : list) leaf_proba_[labels_[r]] += 1.0;
        return add_class_leaf(tree, static_cast<double>(n));
      }
      case Mode::ClassifWeighted: {
        std::fill(leaf_proba_.begin(), leaf_proba_.end(), 0.0);
        double w = 0.0;
        for (std::size_t r : list) {
          leaf_proba_[labels_[r]] += weights_[r];
          w += weights_[r];
        }
        return add_class_leaf(tree, w);
      }
      case Mode::Regress: {
        double sum = 0.0;
        for (std::size_t r : list) sum += targets_[r];
        return tree.add_value_leaf(sum / static_cast<double>(n));
      }
      case Mode::RegressWeighted: {
        if (n == 0) return tree.add_value_leaf(std::numeric_limits<double>::quiet_NaN());
        double swy = 0.0, sw = 0.0;
        for (std::size_t r : list) {
          swy += weights_[r] * targets_[r];
          sw += weights_[r];
        }
        return tree.add_value_leaf(swy / sw);
      }
    }
    return 0;
  }

  // leaf_proba_ holds per-class totals; the class is the largest total, ties to the higher index.
  std::uint32_t add_class_leaf(Tree& tree, double total) {
    std::size_t cls = 0;
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < n_classes_; ++c) {
      if (leaf_proba_[c] >= best) {
        best = leaf_proba_[c];
        cls = c;
      }
    }
    for (double& p : leaf_proba_) p /= total;
    return tree.add_class_leaf(cls, leaf_proba_);
  }

  TreeBuilder& b_;
  Mode mode_;
  MatrixView x_;
  std::span<const std::uint64_t> labels_;
  std::span<const double> targets_;
  std::span<const double> weights_;
  std::size_t n_classes_;
  RandomStream& rng_;

  // Working memory of one build, sized once and reused by every node and feature.
  std::vector<std::size_t> rows_;  // every node's rows are one segment of this array
  std::vector<std::size_t> candidates_, draw_scratch_;
  std::vector<double> vals_, sv_;
  std::vector<double> node_cols_, col_tmp_, y_col_, w_col_;
  std::vector<std::uint8_t> side_;  // column copies in rows_ order (see load_node_columns)
  std::size_t seg_begin_ = 0;                // the current node's first position in rows_
  const double* fv_ = nullptr;               // the last random_search feature's node values
  std::vector<SortItem> items_, tmp_items_;
  std::vector<RankItem> rank_items_, rank_tmp_;
  std::vector<std::uint32_t> cur_order_, best_order_, inverse_order_;
  std::vector<std::size_t> row_tmp_;
  std::vector<std::uint32_t> node_lab_, sorted_lab_;
  std::vector<double> node_y_, sorted_y_, node_w_, sorted_w_;
  std::vector<double> left_, right_, leaf_proba_;
  std::vector<std::uint32_t> present_, seen_;
  std::uint32_t stamp_ = 0;
  double node_size_ = 0.0;
  // Random-threshold screening: the last feature's draw and gain bounds, and one entry per
  // candidate feature of the node.
  struct Screen {
    bool open;
    double t_draw, lower, upper;
  };
  std::vector<Screen> screens_;
  // Value ranges per feature: of the current node, of the last split's children, and of every
  // pending node (one range_width() entry per stack entry, in stack order).
  std::vector<double> node_ranges_, left_ranges_, right_ranges_, range_stack_;
  bool have_ranges_ = false;
  double t_draw_ = 0.0, screen_lower_ = 0.0, screen_upper_ = 0.0;
  bool defer_exact_ = false;
};

}  // namespace

Tree TreeBuilder::build_classifier(MatrixView x, std::span<const std::uint64_t> labels,
                                   std::span<const std::size_t> rows, std::size_t n_classes, std::uint64_t depth,
                                   RandomStream& rng) {
  return Grower(*this, Mode::Classif, x, labels, {}, {}, n_classes, rng).grow(rows, depth);
}

Tree TreeBuilder::build_classifier_weighted(MatrixView x, std::span<const std::uint64_t> labels,
                                            std::span<const double> weights, std::span<const std::size_t> rows,
                                            std::size_t n_classes, std::uint64_t depth, RandomStream& rng) {
  return Grower(*this, Mode::ClassifWeighted, x, labels, {}, weights, n_classes, rng).grow(rows, depth);
}

Tree TreeBuilder::build_regressor(MatrixView x, std::span<const double> targets, std::span<const std::size_t> rows,
                                  std::uint64_t depth, RandomStream& rng) {
  return Grower(*this, Mode::Regress, x, {}, targets, {}, 0, rng).grow(rows, depth);
}

Tree TreeBuilder::build_regressor_weighted(MatrixView x, std::span<const double> targets,
                                           std::span<const double> weights, std::span<const std::size_t> rows,
                                           std::uint64_t depth, RandomStream& rng) {
  return Grower(*this, Mode::RegressWeighted, x, {}, targets, weights, 0, rng).grow(rows, depth);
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
