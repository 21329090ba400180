/*
 * Grows Mondrian forests online and predicts with them. Each tree is grown by
 * MondrianTreeState::learn one row at a time in row order: the row's path is walked through
 * routes_, then each box on it draws an exponential time from how far the point lies outside; a
 * time before the node's tau inserts a new split and leaf above that node via insert_parent,
 * otherwise the box is widened and, at the leaf, its statistics updated. train_forest grows one
 * tree per pool task and checks regression leaves for overflow; predict averages leaf means or
 * counts leaf votes per block of rows.
 */
#include "learner/mondrian/mondrian.hpp"

#include <algorithm>
#include <cmath>

#include "learner/finite_fit.hpp"
#include "learner/nan_guard.hpp"
#include "learner/setting_limits.hpp"
#include "platform/number_text.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {

// Rows per prediction task; each task writes only its own rows of the outputs.
constexpr std::size_t kPredictBlockRows = 512;

// An exponential time with rate `rate` > 0, from one draw.
double exponential(RandomStream& rng, double rate) { return -std::log(std::max(rng.unit_double(), 1e-300)) / rate; }

// The first j after which total·U, less e[0..j], is no longer positive (the last one as fallback).
std::size_t pick_feature(RandomStream& rng, std::span<const double> e) {
  double total = -0.0;
  for (double v : e) total += v;
  // Picks j with probability proportional to e[j]. Example: e = [0, 2, 1], total 3, U = 0.5 gives
  // r = 1.5; after j = 0 r is still 1.5, after j = 1 it is −0.5, so feature 1.
  double r = total * rng.unit_double();
  for (std::size_t j = 0; j < e.size(); ++j) {
    r -= e[j];
    if (!(r > 0.0)) return j;
  }
  return e.size() - 1;
}

// Asks for every cache line of node `at`'s box.
void prefetch_box(MondrianArena& tree, std::size_t at) {
  if (tree.dim == 0) return;
  // The box is 2·dim doubles from min_d, the minimums then the maximums (learn reads hi as lo +
  // p), touched in 64-byte steps plus its last byte.
  const char* first = reinterpret_cast<const char*>(tree.min_d(at));
  const char* last = first + 2 * tree.dim * sizeof(double) - 1;
  for (const char* line = first; line < last; line += 64) __builtin_prefetch(line, 1);
  __builtin_prefetch(last, 1);
}

void count_label(std::vector<std::uint64_t>& counts, std::uint64_t label) {
  // Labels past the current size grow the counts, so a label above n_classes − 1 still gets
  // counted.
  if (label >= counts.size()) counts.resize(label + 1, 0);
  ++counts[label];
}

// A one-point leaf: its box is the point (written by the caller), its statistics the target's.
MondrianNode singleton(const MondrianTarget& target, std::uint64_t n_classes, double tau) {
  MondrianNode leaf;
  leaf.tau = tau;
  if (target.is_value) {
    const double y = target.value;
    leaf.regression = true;
    leaf.n = 1;
    leaf.mean = y;
    // For a finite y this is (y − y)·y = 0, the squared deviation of one point; the + 0.0 turns
    // the −0 of a negative y into +0.
    leaf.m2 = (y - leaf.mean) * y + 0.0;
  } else {
    leaf.counts.assign(std::max<std::uint64_t>(n_classes, 1), 0);
    count_label(leaf.counts, target.label);
  }
  return leaf;
}

void update_leaf(MondrianNode& leaf, const MondrianTarget& target) {
  // A target of the other kind than the leaf is ignored.
  if (target.is_value && leaf.regression) {
    leaf.n += 1;
    const double delta = target.value - leaf.mean;
    // Welford's update: the mean moves by delta / n and m2 gains (y − new mean)·(y − old mean).
    leaf.mean = delta / static_cast<double>(leaf.n) + leaf.mean;
    leaf.m2 = (target.value - leaf.mean) * delta + leaf.m2;
  } else if (!target.is_value && !leaf.regression) {
    count_label(leaf.counts, target.label);
  }
}

// The vote of one classification leaf: the most probable class (ties to the higher index).
std::size_t leaf_vote(const MondrianNode& leaf, std::uint64_t n_classes) {
  if (leaf.regression) return 0;
  const std::size_t m = leaf.counts.size();
  const std::size_t big_m = std::max<std::size_t>(n_classes, m);
  if (big_m <= 1) return 0;
  std::uint64_t total = 0;
  for (std::uint64_t c : leaf.counts) total += c;
  // A leaf with no counts votes for the highest class index.
  if (total == 0) return big_m - 1;
  std::size_t best = 0;
  double best_share = m > 0 ? static_cast<double>(leaf.counts[0]) / static_cast<double>(total) : 0.0;
  for (std::size_t k = 1; k < big_m; ++k) {
    const double share = k < m ? static_cast<double>(leaf.counts[k]) / static_cast<double>(total) : 0.0;
    // ≥ lets a later class with an equal share win; classes past the counts have share 0.
    if (share >= best_share) {
      best = k;
      best_share = share;
    }
  }
  return best;
}

template <class Task>
Result<TrainedModelPtr> train_forest(const MondrianForest& forest, const Task& task, bool classify) {
  if (auto refused = refuse_mondrian_task("MondrianForest", forest.lifetime, task)) return std::move(*refused);
  TORVO_TRY(check_setting_storage("n_trees", forest.n_trees, forest.n_trees, sizeof(MondrianArena)));
  const Matrix& x = task.x();
  const std::size_t n = x.rows(), p = x.cols();
  std::uint64_t k = 0;
  // Regression trees keep k = 0; classification starts from the task's class count, which each
  // tree raises to cover any larger label it sees.
  if constexpr (std::is_same_v<Task, ClassificationTask>) k = task.n_classes();
  // Every tree has its own generator (seed + i) and sees the rows in order: one task per tree gives the
  // same trees on any thread count.
  auto grown = parallel_map(forest.n_trees, [&](std::size_t i) -> Result<MondrianArena> {
    MondrianTreeState state(forest.lifetime, forest.seed + i);
    state.n_classes = k;
    state.reserve(n, p);
    for (std::size_t r = 0; r < n; ++r) {
      MondrianTarget target;
      if constexpr (std::is_same_v<Task, ClassificationTask>) {
        target.label = task.y()[r];
        state.n_classes = std::max(state.n_classes, target.label + 1);
      } else {
        target.is_value = true;
        target.value = task.y()[r];
      }
      state.learn(x.row(r), target);
    }
    return std::move(state.tree);
  });
  if (!grown.ok()) return std::move(grown).error();
  auto model = std::make_unique<TrainedMondrianForest>();
  // A tree without a root comes from a task with no rows and is dropped.
  for (MondrianArena& tree : grown.value())
    if (tree.has_root()) model->trees.emplace_back(std::move(tree), classify);
  if constexpr (std::is_same_v<Task, RegressionTask>) {
    // A leaf's running mean and squared deviations, and the sum over the trees a prediction divides,
    // can overflow near the float limit.
    for (const auto& [tree, flag] : model->trees)
      if (!leaf_statistics_finite(tree)) return non_finite_predictions(forest.id(), task);
    PredictionBound bound;
    for (const auto& [tree, flag] : model->trees) {
      double largest = 0.0;
      for (const MondrianNode& node : tree.nodes)
        if (node.is_leaf() && node.regression) largest = std::isnan(node.mean) ? node.mean : std::max(largest, std::fabs(node.mean));
      bound.add(largest);
    }
    if (!bound.finite()) return non_finite_predictions(forest.id(), task);
  }
  model->n_features = p;
  model->n_classes = classify ? k : 0;
  model->is_classifier = classify;
  return TrainedModelPtr(std::move(model));
}

}  // namespace

const MondrianNode& MondrianArena::leaf_of(const double* row) const {
  // Ties at the split value go left, the same rule learn's walk and insert_parent's choice of
  // sides use.
  const MondrianNode* node = &nodes[root];
  while (!node->is_leaf()) node = &nodes[row[node->feature] <= node->value ? node->left : node->right];
  return *node;
}

void MondrianTreeState::reserve(std::size_t rows, std::size_t dim) {
  constexpr std::size_t kMostReservedNodes = std::size_t{1} << 20;
  constexpr std::size_t kMostReservedBoxValues = std::size_t{1} << 26;
  // Each learned row adds at most two nodes (a leaf and a split), so 2·rows + 1 covers the tree;
  // e.g. 1000 rows reserve 2001 nodes, and rows beyond 2^19 reserve no more.
  const std::size_t nodes = std::min(rows, kMostReservedNodes / 2) * 2 + 1;
  tree.nodes.reserve(nodes);
  routes_.reserve(nodes);
  if (dim > 0) tree.boxes.reserve(std::min(nodes, kMostReservedBoxValues / (2 * dim)) * 2 * dim);
}

std::size_t MondrianTreeState::add_node(MondrianNode node) {
  // routes_ gets one entry per node, pushed in the same order, so it is indexed by node index like
  // tree.nodes; insert_parent keeps it in step when relinking.
  routes_.push_back({node.value, node.feature, node.left, node.right});
  return tree.add(std::move(node));
}

void MondrianTreeState::learn(std::span<const double> point, const MondrianTarget& target) {
  n_features = std::max<std::uint64_t>(n_features, point.size());
  const std::size_t p = point.size();
  if (!tree.has_root()) {
    // The first row fixes the dimension and becomes a root leaf whose box is the point itself.
    tree.dim = p;
    tree.root = add_node(singleton(target, n_classes, lifetime));
    std::copy(point.begin(), point.end(), tree.min_d(tree.root));
    std::copy(point.begin(), point.end(), tree.max_d(tree.root));
    return;
  }
  outside_.resize(p);
  double* e = outside_.data();
  // The splits alone fix the path (boxes change nothing on it), so it is walked first and the boxes
  // along it are fetched ahead of the pass that reads and widens them.
  path_.clear();
  for (std::size_t at = tree.root;;) {
    path_.push_back(at);
    prefetch_box(tree, at);
    __builtin_prefetch(&tree.nodes[at], 1);
    const Route& route = routes_[at];
    if (route.left == kNoNode) break;
    at = point[route.feature] <= route.value ? route.left : route.right;
  }
  double parent_time = 0.0;
  for (std::size_t step = 0; step < path_.size(); ++step) {
    const std::size_t at = path_[step];
    double* lo = tree.min_d(at);
    double* hi = lo + p;
    double rate = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      const double above = point[j] - hi[j], below = lo[j] - point[j];
      // e[j] is the distance the point lies outside the box along feature j; rate is their sum.
      e[j] = (above > 0.0 ? above : 0.0) + (below > 0.0 ? below : 0.0);
      rate += e[j];
    }
    // A point inside the box draws nothing (its time would be +inf) and leaves the box as it is.
    if (rate > 0.0) {
      const double t = parent_time + exponential(rng, rate);
      // A leaf's tau is the lifetime, so with an infinite lifetime any point outside a leaf's box
      // splits it.
      if (t < tree.nodes[at].tau) {
        insert_parent(step, point, target, t);
        return;
      }
      for (std::size_t j = 0; j < p; ++j) {
        lo[j] = std::min(lo[j], point[j]);
        hi[j] = std::max(hi[j], point[j]);
      }
    }
    // Times along the path build on the parent's tau, so a new split lands after its parent's.
    parent_time = tree.nodes[at].tau;
  }
  // Reached only when no split was inserted: the point ends in the existing leaf.
  update_leaf(tree.nodes[path_.back()], target);
}

void MondrianTreeState::insert_parent(std::size_t step, std::span<const double> point, const MondrianTarget& target,
                                      double t) {
  const std::size_t p = point.size();
  const std::size_t at = path_[step];
  // outside_ still holds the e values of node at, the last box learn measured before returning.
  const std::size_t f = pick_feature(rng, outside_);
  const double* lo = tree.min_d(at);
  const double* hi = tree.max_d(at);
  // The split falls in the gap between the box and the point on feature f: [point, lo] when the
  // point is below, otherwise [hi, point]. Example: box [2, 5], point 8, U = 0.25 gives 5 + 3·0.25
  // = 5.75.
  const double low = point[f] < lo[f] ? point[f] : hi[f];
  const double high = point[f] < lo[f] ? lo[f] : point[f];
  const double u2 = rng.unit_double();
  const double value = (high - low) * u2 + low;
  // The old subtree goes left when the split lies below the point, that is when the point is above
  // the box, and the new leaf takes the other side.
  const bool old_left = value < point[f];
  const std::size_t leaf_at = add_node(singleton(target, n_classes, lifetime));
  MondrianNode split;
  split.tau = t;
  split.feature = f;
  split.value = value;
  split.left = old_left ? at : leaf_at;
  split.right = old_left ? leaf_at : at;
  const std::size_t split_at = add_node(std::move(split));
  // The boxes moved with the growth: address them again.
  std::copy(point.begin(), point.end(), tree.min_d(leaf_at));
  std::copy(point.begin(), point.end(), tree.max_d(leaf_at));
  lo = tree.min_d(at);
  hi = tree.max_d(at);
  double* new_lo = tree.min_d(split_at);
  double* new_hi = tree.max_d(split_at);
  for (std::size_t j = 0; j < p; ++j) {
    new_lo[j] = std::min(lo[j], point[j]);
    new_hi[j] = std::max(hi[j], point[j]);
  }
  // The split replaces at as the child of the previous node on the path, in both the node and its
  // route, or becomes the root.
  if (step == 0) {
    tree.root = split_at;
  } else {
    MondrianNode& parent = tree.nodes[path_[step - 1]];
    Route& route = routes_[path_[step - 1]];
    (parent.left == at ? parent.left : parent.right) = split_at;
    (route.left == at ? route.left : route.right) = split_at;
  }
}

std::optional<TorvoError> refuse_mondrian_task(std::string_view type_name, double lifetime, const Task& task) {
  if (auto refused = reject_sample_weights(type_name, task)) return refused;
  // The negated test refuses NaN as well as negative lifetimes.
  if (!(lifetime >= 0.0))
    return TorvoError::invalid_parameter("mondrian lifetime must be non-negative (infinity, the default, is valid), got " +
                                         number_text(lifetime));
  const Matrix& x = task.x();
  if (auto nan = find_nan(x)) return nan;
  // An infinite side gives an infinite rate and split values at ±inf or NaN; so does a sum of ranges
  // past the largest double. Refused so that every box side, rate and split value stays finite.
  const std::size_t p = x.cols();
  for (std::size_t i = 0; i < x.rows() * p; ++i)
    if (std::isinf(x.data()[i]))
      return TorvoError::invalid_parameter("infinite value found at row " + std::to_string(i / p) + ", column " +
                                           std::to_string(i % p));
  // Example: ranges 1e308 and 1e308 sum to +inf and the task is refused.
  double total = 0.0;
  for (std::size_t j = 0; j < p; ++j) {
    double lo = x(0, j), hi = x(0, j);
    for (std::size_t i = 1; i < x.rows(); ++i) {
      lo = std::min(lo, x(i, j));
      hi = std::max(hi, x(i, j));
    }
    total += hi - lo;
  }
  if (!std::isfinite(total))
    return TorvoError::invalid_parameter(
        "feature ranges too wide for the Mondrian process (their sum overflows); rescale the features");
  return std::nullopt;
}

bool leaf_statistics_finite(const MondrianArena& tree) {
  // An update that overflows leaves m2 infinite for good: its terms are never negative.
  return std::all_of(tree.nodes.begin(), tree.nodes.end(), [](const MondrianNode& node) {
    return !(node.is_leaf() && node.regression) || (std::isfinite(node.mean) && std::isfinite(node.m2));
  });
}

Result<TrainedModelPtr> MondrianForest::train_classif(const ClassificationTask& task) const {
  return train_forest(*this, task, true);
}

Result<TrainedModelPtr> MondrianForest::train_regress(const RegressionTask& task) const {
  return train_forest(*this, task, false);
}

Result<Prediction> TrainedMondrianForest::predict(const Matrix& x) const {
  // The column count must match training, and the error of check() is returned before any row is
  // scored.
  if (x.cols() != n_features) return TorvoError::dimension_mismatch(n_features, x.cols());
  TORVO_TRY(check());
  const std::size_t n = x.rows();
  const std::size_t blocks = (n + kPredictBlockRows - 1) / kPredictBlockRows;
  if (!is_classifier) {
    RegressionPrediction out;
    out.predicted.resize(n);
    // An empty forest divides by 1, so each prediction is −0.0.
    const double divisor = static_cast<double>(std::max<std::size_t>(trees.size(), 1));
    parallel_run(blocks, [&](std::size_t b) {
      for (std::size_t i = b * kPredictBlockRows; i < std::min(n, (b + 1) * kPredictBlockRows); ++i) {
        double sum = -0.0;
        for (const auto& [tree, flag] : trees) {
          const MondrianNode& leaf = tree.leaf_of(x.data() + i * x.cols());
          sum += leaf.regression ? leaf.mean : 0.0;
        }
        out.predicted[i] = sum / divisor;
      }
    });
    return Prediction(std::move(out));
  }
  const std::size_t k = static_cast<std::size_t>(std::max<std::uint64_t>(n_classes, 1));
  ClassificationPrediction out;
  out.predicted.resize(n);
  Matrix probabilities(n, k);
  parallel_run(blocks, [&](std::size_t b) {
    std::vector<std::uint64_t> votes(k);
    for (std::size_t i = b * kPredictBlockRows; i < std::min(n, (b + 1) * kPredictBlockRows); ++i) {
      std::fill(votes.begin(), votes.end(), 0);
      std::uint64_t counted = 0;
      for (const auto& [tree, flag] : trees) {
        const std::size_t c = leaf_vote(tree.leaf_of(x.data() + i * x.cols()), n_classes);
        // Votes outside [0, k) are not counted, so shares are over the trees that voted.
        if (c < k) {
          ++votes[c];
          ++counted;
        }
      }
      std::size_t best = 0;
      for (std::size_t c = 0; c < k; ++c) {
        // With no counted votes the row is uniform, 1/k each; ties in votes go to the higher class
        // through ≥.
        probabilities(i, c) = counted > 0 ? static_cast<double>(votes[c]) / static_cast<double>(counted)
                                          : 1.0 / static_cast<double>(k);
        if (votes[c] >= votes[best]) best = c;
      }
      out.predicted[i] = best;
    }
  });
  out.probabilities = std::move(probabilities);
  return Prediction(std::move(out));
}

std::unique_ptr<SerializableModel> TrainedMondrianForest::to_serializable() const {
  return std::make_unique<TrainedMondrianForest>(*this);
}

}  // namespace torvo
