// Growing one oblique tree. A node is a segment of the row list; nodes are grown in pre-order with
// an explicit stack (a node, its left subtree, then its right subtree), which is also the order of
// the generator's draws and of the importance additions. A split rewrites its segment as the left
// child's rows then the right child's, in the winning projection's sorted order.
//
// At a node every projection is drawn first (the draws depend on no data), then each is evaluated:
// project the rows, sort (value, list position) pairs, sweep with running class counts or deviation
// sums. The best gain carries across projections and only a strictly larger one replaces it, so
// evaluating the projections in parallel and reducing them in draw order gives the serial answer.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numeric>
#include <utility>

#include "learner/oblique/oblique.hpp"
#include "learner/tree/split_record.hpp"
#include "platform/parallel.hpp"

namespace torvo {

std::vector<ProjectionTerm> random_projection(std::size_t k, std::size_t p, RandomStream& rng) {
  std::vector<std::size_t> scratch, features;
  rng.distinct_indices_into(p, k, scratch, features);
  std::vector<ProjectionTerm> out;
  out.reserve(features.size());
  for (std::size_t f : features) out.push_back({f, 0.0});
  for (ProjectionTerm& t : out) t.weight = rng.coin() ? 1.0 : -1.0;
  return out;
}

namespace {

// A sort key whose unsigned order is the numeric order with NaN last and -0 equal to +0; ties are
// broken by list position, so sorting (key, position) gives the stable ascending order.
std::uint64_t order_key(double v) {
  if (std::isnan(v)) return ~std::uint64_t{0};
  if (v == 0.0) v = 0.0;
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

struct SortItem {
  std::uint64_t key;
  std::uint32_t pos;
};

struct ProjectionBest {
  double gain = 0.0;
  std::size_t left = 0;  // rows going left: the first `left` of the sorted order
  double threshold = 0.0;
  bool found = false;
};

// Per-evaluation working memory (one per thread of a parallel search).
struct Scratch {
  std::vector<double> values;  // projected values in list order
  std::vector<SortItem> items, spare;
  std::vector<double> left_counts, right_counts;
  std::vector<double> sorted_dev;
};

// The node being split, read-only during its search.
struct NodeView {
  const std::uint32_t* rows = nullptr;
  std::size_t n = 0;
};

// One LSD radix pass set over digits of `Bits` bits (stable), skipping the digits every key shares.
template <unsigned Bits>
void radix_sort_items(std::vector<SortItem>& items, std::vector<SortItem>& spare) {
  constexpr unsigned kPasses = (64 + Bits - 1) / Bits;
  constexpr std::size_t kBuckets = std::size_t{1} << Bits;
  constexpr std::uint64_t kMask = kBuckets - 1;
  const std::size_t n = items.size();
  std::vector<std::array<std::uint32_t, kBuckets>> counts(kPasses);
  for (const SortItem& item : items) {
    for (unsigned d = 0; d < kPasses; ++d) ++counts[d][(item.key >> (Bits * d)) & kMask];
  }
  spare.resize(n);
  for (unsigned d = 0; d < kPasses; ++d) {
    std::array<std::uint32_t, kBuckets>& c = counts[d];
    if (c[(items[0].key >> (Bits * d)) & kMask] == n) continue;  // every key shares this digit
    std::uint32_t offset = 0;
    for (std::uint32_t& slot : c) {
      const std::uint32_t here = slot;
      slot = offset;
      offset += here;
    }
    for (const SortItem& item : items) spare[c[(item.key >> (Bits * d)) & kMask]++] = item;
    items.swap(spare);
  }
}

// Sorts items built in position order by key, keeping position order among equal keys: a stable
// radix sort for large lists, a comparison sort on (key, position) for small ones.
void sort_items(std::vector<SortItem>& items, std::vector<SortItem>& spare) {
  const std::size_t n = items.size();
  if (n < 256) {
    std::sort(items.begin(), items.end(),
              [](const SortItem& a, const SortItem& b) { return a.key != b.key ? a.key < b.key : a.pos < b.pos; });
  } else if (n < 4096) {
    radix_sort_items<8>(items, spare);
  } else {
    radix_sort_items<11>(items, spare);
  }
}

void project_and_sort(const Matrix& x, std::span<const ProjectionTerm> projection, const NodeView& node,
                      Scratch& s) {
  s.values.resize(node.n);
  s.items.resize(node.n);
  const double* base = x.data();
  const std::size_t p = x.cols();
  for (std::size_t i = 0; i < node.n; ++i) {
    const double v = project_row(projection, base + static_cast<std::size_t>(node.rows[i]) * p);
    s.values[i] = v;
    s.items[i] = {order_key(v), static_cast<std::uint32_t>(i)};
  }
  sort_items(s.items, s.spare);
}

// Gini impurity search state of a node.
struct GiniNode {
  std::vector<std::uint32_t> labels;  // per list position
  std::vector<double> counts;         // per class
  double impurity = 0.0;
};

double gini(const std::vector<double>& counts, double total) {
  double sum = 0.0;
  for (double c : counts) {
    const double r = c / total;
    sum += r * r;
  }
  return 1.0 - sum;
}

class GiniCriterion {
 public:
  using Leaf = ObliqueTreeNodes::Kind;
  GiniCriterion(std::span<const std::uint64_t> labels, std::uint64_t n_classes)
      : labels_(labels), n_classes_(n_classes) {}

  bool constant(const NodeView& node) const {
    const std::uint64_t first = labels_[node.rows[0]];
    for (std::size_t i = 1; i < node.n; ++i)
      if (labels_[node.rows[i]] != first) return false;
    return true;
  }

  void prepare(const NodeView& node) {
    state_.labels.resize(node.n);
    state_.counts.assign(n_classes_, 0.0);
    for (std::size_t i = 0; i < node.n; ++i) {
      const auto c = static_cast<std::uint32_t>(labels_[node.rows[i]]);
      state_.labels[i] = c;
      state_.counts[c] += 1.0;
    }
    state_.impurity = gini(state_.counts, static_cast<double>(node.n));
  }

  ProjectionBest sweep(const NodeView& node, Scratch& s) const {
    s.left_counts.assign(n_classes_, 0.0);
    s.right_counts = state_.counts;
    const double n = static_cast<double>(node.n);
    ProjectionBest best;
    for (std::size_t i = 1; i < node.n; ++i) {
      const std::uint32_t c = state_.labels[s.items[i - 1].pos];
      s.left_counts[c] += 1.0;
      s.right_counts[c] -= 1.0;
      const double lo = s.values[s.items[i - 1].pos];
      const double hi = s.values[s.items[i].pos];
      if (!separable(lo, hi)) continue;
      const double nl = static_cast<double>(i);
      const double nr = n - nl;
      const double gl = gini(s.left_counts, nl);
      const double gr = gini(s.right_counts, nr);
      const double gain = state_.impurity - (nl / n) * gl - (nr / n) * gr;
      if (gain > best.gain) best = {gain, i, split_threshold(lo, hi), true};
    }
    return best;
  }

  void leaf(const NodeView& node, ObliqueTreeNodes& tree, ObliqueTreeNodes::Node& out) const {
    std::vector<double> counts(n_classes_, 0.0);
    for (std::size_t i = 0; i < node.n; ++i) counts[labels_[node.rows[i]]] += 1.0;
    out.kind = ObliqueTreeNodes::Kind::ClassLeaf;
    out.begin = tree.probabilities.size();
    out.count = counts.size();
    std::size_t label = 0;
    for (std::size_t c = 0; c < counts.size(); ++c) {
      if (counts[c] >= counts[label]) label = c;
      tree.probabilities.push_back(counts[c] / static_cast<double>(node.n));
    }
    out.label = label;
  }

 private:
  std::span<const std::uint64_t> labels_;
  std::uint64_t n_classes_;
  GiniNode state_;
};

class VarianceCriterion {
 public:
  explicit VarianceCriterion(std::span<const double> targets) : targets_(targets) {}

  bool constant(const NodeView& node) const {
    const double first = targets_[node.rows[0]];
    for (std::size_t i = 1; i < node.n; ++i)
      if (!(std::abs(targets_[node.rows[i]] - first) < kSplitEpsilon)) return false;
    return true;
  }

  void prepare(const NodeView& node) {
    const double n = static_cast<double>(node.n);
    double sum = 0.0;
    for (std::size_t i = 0; i < node.n; ++i) sum += targets_[node.rows[i]];
    const double mean = sum / n;
    dev_.resize(node.n);
    double squares = 0.0;
    for (std::size_t i = 0; i < node.n; ++i) {
      const double d = targets_[node.rows[i]] - mean;
      dev_[i] = d;
      squares += d * d;
    }
    impurity_ = squares / n;
  }

  ProjectionBest sweep(const NodeView& node, Scratch& s) const {
    s.sorted_dev.resize(node.n);
    double s2r = 0.0, s1r = 0.0;
    for (std::size_t i = 0; i < node.n; ++i) {
      const double d = dev_[s.items[i].pos];
      s.sorted_dev[i] = d;
      s2r += d * d;
      s1r += d;
    }
    double s2l = 0.0, s1l = 0.0;
    const double n = static_cast<double>(node.n);
    ProjectionBest best;
    for (std::size_t i = 1; i < node.n; ++i) {
      const double d = s.sorted_dev[i - 1];
      s2r -= d * d;
      s1r -= d;
      s2l += d * d;
      s1l += d;
      const double lo = s.values[s.items[i - 1].pos];
      const double hi = s.values[s.items[i].pos];
      if (!separable(lo, hi)) continue;
      const double nl = static_cast<double>(i);
      const double nr = n - nl;
      const double vl = std::max(s2l / nl - (s1l / nl) * (s1l / nl), 0.0);
      const double vr = std::max(s2r / nr - (s1r / nr) * (s1r / nr), 0.0);
      const double gain = impurity_ - vl * (nl / n) - (nr / n) * vr;
      if (gain > best.gain) best = {gain, i, split_threshold(lo, hi), true};
    }
    return best;
  }

  void leaf(const NodeView& node, ObliqueTreeNodes&, ObliqueTreeNodes::Node& out) const {
    double sum = 0.0;
    for (std::size_t i = 0; i < node.n; ++i) sum += targets_[node.rows[i]];
    out.kind = ObliqueTreeNodes::Kind::ValueLeaf;
    out.value = sum / static_cast<double>(node.n);
  }

 private:
  std::span<const double> targets_;
  std::vector<double> dev_;
  double impurity_ = 0.0;
};

template <class Criterion>
class ObliqueGrower {
 public:
  ObliqueGrower(const Matrix& x, Criterion criterion, const ObliqueGrowth& growth)
      : x_(x), criterion_(std::move(criterion)), growth_(growth) {}

  GrownObliqueTree grow(std::vector<std::uint32_t> rows, RandomStream& rng) {
    rows_ = std::move(rows);
    GrownObliqueTree out;
    out.importances.assign(x_.cols(), 0.0);
    ObliqueTreeNodes& tree = out.tree;

    struct Pending {
      std::size_t begin, end;
      std::uint64_t depth;
      std::size_t parent;
      bool is_right;
    };
    constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);
    std::vector<Pending> stack{{0, rows_.size(), 0, kNoParent, false}};
    while (!stack.empty()) {
      const Pending at = stack.back();
      stack.pop_back();
      const std::size_t id = tree.nodes.size();
      if (at.parent != kNoParent) (at.is_right ? tree.nodes[at.parent].right : tree.nodes[at.parent].left) = id;
      tree.nodes.emplace_back();
      const NodeView node{rows_.data() + at.begin, at.end - at.begin};
      const std::optional<Chosen> split = choose_split(node, at.depth, rng);
      if (!split) {
        criterion_.leaf(node, tree, tree.nodes[id]);
        continue;
      }
      ObliqueTreeNodes::Node& s = tree.nodes[id];
      s.kind = ObliqueTreeNodes::Kind::Split;
      s.begin = tree.terms.size();
      s.count = split->projection.size();
      s.threshold = split->best.threshold;
      tree.terms.insert(tree.terms.end(), split->projection.begin(), split->projection.end());
      const double amount = split->best.gain * static_cast<double>(node.n);
      for (const ProjectionTerm& t : split->projection) out.importances[t.feature] += amount;
      const std::size_t mid = at.begin + split->best.left;
      stack.push_back({mid, at.end, at.depth + 1, id, true});
      stack.push_back({at.begin, mid, at.depth + 1, id, false});
    }
    return out;
  }

 private:
  struct Chosen {
    std::vector<ProjectionTerm> projection;
    ProjectionBest best;
  };

  std::optional<Chosen> choose_split(const NodeView& node, std::uint64_t depth, RandomStream& rng) {
    if (node.n < growth_.min_samples_split || node.n == 0) return std::nullopt;
    if (growth_.max_depth && depth >= *growth_.max_depth) return std::nullopt;
    if (criterion_.constant(node)) return std::nullopt;
    criterion_.prepare(node);
    if (growth_.n_projections == 0) return std::nullopt;

    projections_.clear();
    for (std::uint64_t j = 0; j < growth_.n_projections; ++j)
      projections_.push_back(random_projection(growth_.features_per_projection, x_.cols(), rng));

    ProjectionBest best;
    std::size_t winner = 0;
    const bool parallel = growth_.parallel_rows != 0 && node.n >= growth_.parallel_rows && projections_.size() > 1;
    if (parallel) {
      auto results = parallel_map(projections_.size(), [&](std::size_t j) -> Result<ProjectionBest> {
        Scratch s;
        project_and_sort(x_, projections_[j], node, s);
        return criterion_.sweep(node, s);
      });
      const std::vector<ProjectionBest>& found = results.value();
      for (std::size_t j = 0; j < found.size(); ++j) {
        if (found[j].found && found[j].gain > best.gain) {
          best = found[j];
          winner = j;
        }
      }
      if (best.found) project_and_sort(x_, projections_[winner], node, best_scratch_);
    } else {
      for (std::size_t j = 0; j < projections_.size(); ++j) {
        project_and_sort(x_, projections_[j], node, scratch_);
        const ProjectionBest candidate = criterion_.sweep(node, scratch_);
        if (candidate.found && candidate.gain > best.gain) {
          best = candidate;
          winner = j;
          std::swap(scratch_.items, best_scratch_.items);  // keep the winner's order
        }
      }
    }
    if (!best.found) return std::nullopt;
    const std::uint64_t msl = growth_.min_samples_leaf;
    if (best.left < msl || node.n - best.left < msl) return std::nullopt;

    // The children take their rows in the winning projection's sorted order.
    reordered_.resize(node.n);
    for (std::size_t i = 0; i < node.n; ++i) reordered_[i] = node.rows[best_scratch_.items[i].pos];
    std::copy(reordered_.begin(), reordered_.end(), rows_.begin() + (node.rows - rows_.data()));
    return Chosen{std::move(projections_[winner]), best};
  }

  const Matrix& x_;
  Criterion criterion_;
  const ObliqueGrowth& growth_;
  std::vector<std::uint32_t> rows_, reordered_;
  std::vector<std::vector<ProjectionTerm>> projections_;
  Scratch scratch_, best_scratch_;
};

}  // namespace

GrownObliqueTree grow_oblique_classifier(const Matrix& x, std::span<const std::uint64_t> labels,
                                         std::vector<std::uint32_t> rows, std::uint64_t n_classes,
                                         const ObliqueGrowth& growth, RandomStream& rng) {
  ObliqueGrower<GiniCriterion> grower(x, GiniCriterion(labels, n_classes), growth);
  return grower.grow(std::move(rows), rng);
}

GrownObliqueTree grow_oblique_regressor(const Matrix& x, std::span<const double> targets,
                                        std::vector<std::uint32_t> rows, const ObliqueGrowth& growth,
                                        RandomStream& rng) {
  ObliqueGrower<VarianceCriterion> grower(x, VarianceCriterion(targets), growth);
  return grower.grow(std::move(rows), rng);
}

}  // namespace torvo
