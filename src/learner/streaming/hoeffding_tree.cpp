/*
 * Trains a streaming classification tree one row at a time and predicts with it. learn_one
 * descends to a leaf, and learn_at_leaf adds the row to that leaf's class counts and to per-class
 * sums of each tracked feature. Every grace_period rows, find_best_split scores a split at each
 * feature's mean by treating each class as a Gaussian. When the best gain beats the runner-up by
 * more than the Hoeffding bound, or the bound falls below 0.01, the leaf becomes a split in place
 * and two fresh leaves are appended. train_classif streams a task through a fresh copy of the
 * settings, and predict reads leaf class frequencies in parallel row blocks.
 */
#include "learner/streaming/hoeffding_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "learner/nan_guard.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {

// Rows per parallel task in predict; for example, 2500 rows give 3 blocks of 1024, 1024 and 452
// rows, each writing only its own output rows.
constexpr std::size_t kPredictBlockRows = 1024;

// erf by Abramowitz and Stegun 7.1.26, in this operation order so that results stay bit-stable.
double erf_as(double u) {
  const double k = 1.0 / (1.0 + 0.3275911 * std::fabs(u));
  const double y =
      1.0 - (((((1.061405429 * k - 1.453152027) * k + 1.421413741) * k - 0.284496736) * k + 0.254829592) * k) *
                std::exp(-(u * u));
  // The polynomial is evaluated on |u|; since erf is odd, the sign of u is restored only here.
  return u < 0.0 ? -y : y;
}

struct Candidate {
  std::size_t slot;
  double gain;
};

struct BestSplit {
  bool found = false;
  std::size_t slot = 0;
  double g1 = 0.0;
  double g2 = 0.0;
};

// −Σ (v/total)·ln(v/total) over the entries above `floor`, in class order.
double entropy_of(const std::vector<double>& values, double total, double floor) {
  // Starting at -0.0 makes an empty sum negate to +0.0; entries at or below the floor are skipped
  // so log never sees 0.
  double sum = -0.0;
  for (double v : values)
    if (v > floor) sum += (v / total) * std::log(v / total);
  return -sum;
}

// The entropy gain of a split at each tracked feature's mean, from the Gaussian class statistics.
BestSplit find_best_split(const HNode& leaf, std::size_t n_classes) {
  // n counts every row the leaf learned, including labels outside counts; it is nonzero here
  // because a split is only tried once n_seen reaches grace_period.
  const double n = static_cast<double>(leaf.n_seen);
  double parent_sum = -0.0;
  for (std::uint64_t c : leaf.counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    parent_sum += p * std::log(p);
  }
  const double parent = -parent_sum;
  std::vector<double> left(n_classes), right(n_classes);
  std::vector<Candidate> candidates;
  const std::size_t width = leaf.stat_width;
  for (std::size_t k = 0; k < leaf.slots.size(); ++k) {
    const double t = leaf.best_threshold(k);
    std::fill(left.begin(), left.end(), 0.0);
    std::fill(right.begin(), right.end(), 0.0);
    const ClassStat* stats = leaf.class_stats.data() + k * width;
    // stat_width is fixed at the leaf's first row while n_classes may grow later, so classes past
    // stat_width contribute nothing to either side.
    for (std::size_t c = 0; c < std::min(width, n_classes); ++c) {
      const std::uint64_t count = stats[c].count;
      if (count == 0) continue;
      const double m = static_cast<double>(count);
      const double mu = stats[c].sum / m;
      const double q = stats[c].sum_sq / m;
      // The variance is E[x²] − mean², which rounding can push slightly below zero; it is clamped
      // at the next line.
      const double variance = q - mu * mu;
      const double sigma = variance > 0.0 ? std::sqrt(variance) : 0.0;
      double below;
      // With no spread the class acts as a point mass at mu and lands wholly on one side.
      if (sigma <= 1e-9) {
        below = mu <= t ? 1.0 : 0.0;
      } else {
        // This is the Gaussian CDF at t. For example, mu = 2, sigma = 1 and t = 3 give u ≈ 0.707
        // and below ≈ 0.84, so 84% of the class's count goes left.
        const double u = (t - mu) / (sigma * 1.4142135623730951);
        below = (erf_as(u) + 1.0) * 0.5;
      }
      left[c] = below * m;
      right[c] = (1.0 - below) * m;
    }
    double l = -0.0, r = -0.0;
    for (double v : left) l += v;
    for (double v : right) r += v;
    // A threshold that sends almost nothing to one side is not a split, so it gives no candidate.
    if (l < 1e-6 || r < 1e-6) continue;
    // Each child's entropy is weighted by its share of n_seen.
    const double gain = parent - (l / n) * entropy_of(left, l, 1e-12) - (r / n) * entropy_of(right, r, 1e-12);
    candidates.push_back({k, gain});
  }
  // Higher gain first, the lower feature first otherwise. Gains that do not compare (NaN) stay
  // where feature order put them: an insertion sort is defined for any comparison, a standard
  // sort is not.
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const Candidate moving = candidates[i];
    std::size_t j = i;
    while (j > 0 && moving.gain > candidates[j - 1].gain) {
      candidates[j] = candidates[j - 1];
      --j;
    }
    candidates[j] = moving;
  }
  BestSplit best;
  if (candidates.empty()) return best;
  best.found = true;
  best.slot = candidates[0].slot;
  best.g1 = candidates[0].gain;
  // With a single candidate the runner-up gain is 0, so the gap tested against the bound is the
  // whole best gain.
  best.g2 = candidates.size() > 1 ? candidates[1].gain : 0.0;
  return best;
}

// Starting below the root lets learn_one resume from a node it has just split.
std::size_t descend(const HTree& tree, std::size_t node, const double* row) {
  const HNode* nodes = tree.nodes.data();
  while (!nodes[node].is_leaf()) {
    const HNode& s = nodes[node];
    node = row[s.feature] <= s.threshold ? s.left : s.right;
  }
  return node;
}

void learn_at_leaf(HNode& leaf, const double* row, std::uint64_t label, std::uint64_t n_classes,
                   const std::vector<std::uint64_t>& tracked) {
  // A label outside counts still raises n_seen, which lowers every class's frequency.
  if (label < leaf.counts.size()) ++leaf.counts[label];
  ++leaf.n_seen;
  // Slots are allocated at the leaf's first learned row, and the class width is frozen at that
  // moment.
  if (leaf.slots.empty() && !tracked.empty()) {
    leaf.slots.reserve(tracked.size());
    for (std::uint64_t f : tracked)
      leaf.slots.push_back({f, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()});
    leaf.stat_width = static_cast<std::size_t>(n_classes);
    leaf.class_stats.assign(tracked.size() * leaf.stat_width, ClassStat{});
  }
  const std::size_t width = leaf.stat_width;
  // A label past stat_width adds no per-class statistics, but it still widens the min/max range.
  const bool counted = label < width;
  for (std::size_t k = 0; k < leaf.slots.size(); ++k) {
    StatSlot& slot = leaf.slots[k];
    const double v = row[slot.feature];
    if (counted) {
      ClassStat& s = leaf.class_stats[k * width + label];
      s.sum += v;
      s.sum_sq += v * v;
      ++s.count;
    }
    // min_val starts at +infinity and max_val at −infinity, so the first value sets both.
    if (v < slot.min_val) slot.min_val = v;
    if (v > slot.max_val) slot.max_val = v;
  }
}

}  // namespace

HNode HNode::new_leaf(std::uint64_t n_classes, std::uint64_t depth) {
  HNode leaf;
  leaf.counts.assign(n_classes, 0);
  leaf.depth = depth;
  return leaf;
}

double HNode::best_threshold(std::size_t k) const {
  double sum = 0.0, count = 0.0;
  const ClassStat* stats = class_stats.data() + k * stat_width;
  for (std::size_t c = 0; c < stat_width; ++c) sum += stats[c].sum;
  for (std::size_t c = 0; c < stat_width; ++c) count += static_cast<double>(stats[c].count);
  if (count == 0.0) return (slots[k].min_val + slots[k].max_val) * 0.5;
  return sum / count;
}

std::size_t HTree::leaf_of(const double* row) const { return descend(*this, 0, row); }

std::size_t HTree::predict_class(const double* row, double* probabilities) const {
  const HNode& leaf = nodes[leaf_of(row)];
  const std::size_t k = leaf.counts.size();
  if (k == 0) return 0;
  if (leaf.n_seen == 0) {
    for (std::size_t c = 0; c < k; ++c) probabilities[c] = 1.0 / static_cast<double>(k);
    return k - 1;
  }
  // The division is by n_seen, so the probabilities sum below 1 when the leaf saw labels outside
  // counts.
  const double n = static_cast<double>(leaf.n_seen);
  std::size_t best = 0;
  for (std::size_t c = 0; c < k; ++c) {
    probabilities[c] = static_cast<double>(leaf.counts[c]) / n;
    if (leaf.counts[c] >= leaf.counts[best]) best = c;
  }
  return best;
}

std::size_t HTree::predict_label(const double* row) const {
  const HNode& leaf = nodes[leaf_of(row)];
  const std::size_t k = leaf.counts.size();
  if (k == 0) return 0;
  std::size_t best = 0;
  for (std::size_t c = 1; c < k; ++c)
    if (leaf.counts[c] >= leaf.counts[best]) best = c;
  return best;  // an empty leaf: all counts 0, the highest class
}

std::optional<TorvoError> refuse_zero_grace_period(std::uint64_t grace_period) {
  if (grace_period != 0) return std::nullopt;
  return TorvoError::invalid_parameter("grace_period must be at least 1, got 0");
}

const std::vector<std::uint64_t>& HoeffdingTree::tracked_features(std::size_t row_length) {
  // tracked_for_ starts at kNoChild, so the first call always builds the list.
  if (tracked_for_ == row_length) return tracked_;
  tracked_.clear();
  if (feature_subset) {
    std::vector<char> listed(row_length, 0);
    // Out-of-range entries are dropped and duplicates collapse; for example, subset {5, 2, 2, 9}
    // with row length 6 gives {2, 5}.
    for (std::uint64_t f : *feature_subset)
      if (f < row_length) listed[f] = 1;
    for (std::size_t f = 0; f < row_length; ++f)
      if (listed[f]) tracked_.push_back(f);
  } else {
    for (std::size_t f = 0; f < row_length; ++f) tracked_.push_back(f);
  }
  tracked_for_ = row_length;
  return tracked_;
}

void HoeffdingTree::learn_one(std::span<const double> row, std::uint64_t label, std::uint64_t n) {
  n_features = row.size();
  // The class count only grows; leaves created earlier keep their narrower counts.
  n_classes = std::max(n_classes, n);
  const std::uint64_t c = n_classes;
  if (!tree.has_root()) tree.nodes.push_back(HNode::new_leaf(c, 0));
  const std::vector<std::uint64_t>& tracked = tracked_features(row.size());
  // A split sends the row that triggered it on into its new child: a loop, not recursion.
  std::size_t start = 0;
  while (true) {
    const std::size_t at = descend(tree, start, row.data());
    HNode& leaf = tree.nodes[at];
    learn_at_leaf(leaf, row.data(), label, c, tracked);
    // A split is tried only at multiples of grace_period, e.g. 200, 400 and so on; grace_period
    // must be nonzero here.
    if (leaf.n_seen < grace_period || leaf.n_seen % grace_period != 0) return;
    if (max_depth && leaf.depth >= *max_depth) return;
    const BestSplit best = find_best_split(leaf, c);
    // The negated test also rejects a NaN gain.
    if (!best.found || !(best.g1 > 0.0)) return;
    const double log_c = std::log(static_cast<double>(c));
    // This is sqrt(R² ln(1/δ) / 2n) with R = ln c. For example, c = 2, δ = 1e-7 and n = 200 give
    // epsilon ≈ 0.139.
    const double epsilon =
        std::sqrt(log_c * log_c * std::log(1.0 / delta) / (2.0 * static_cast<double>(leaf.n_seen)));
    // The epsilon < 0.01 arm splits near-ties once enough rows are seen; with c = 2 and δ = 1e-7
    // that takes over 38,700 rows.
    if (!(best.g1 - best.g2 > epsilon || epsilon < 0.01)) return;
    // Feature, threshold and depth are read out first, because the move below drops the statistics
    // and push_back invalidates `leaf`.
    const std::uint64_t feature = leaf.slots[best.slot].feature;
    const double threshold = leaf.best_threshold(best.slot);
    const std::uint64_t child_depth = leaf.depth + 1;
    HNode split;
    split.feature = feature;
    split.threshold = threshold;
    split.left = tree.nodes.size();
    split.right = tree.nodes.size() + 1;
    tree.nodes[at] = std::move(split);  // the leaf's counts and statistics are dropped
    tree.nodes.push_back(HNode::new_leaf(c, child_depth));
    tree.nodes.push_back(HNode::new_leaf(c, child_depth));
    // Restarting at the split node sends the row into a child, which learns it; with grace_period
    // 1 that child may split again at once.
    start = at;
  }
}

Result<TrainedModelPtr> HoeffdingTree::train_classif(const ClassificationTask& task) const {
  if (auto refused = reject_sample_weights("HoeffdingTree", task)) return std::move(*refused);
  if (auto refused = refuse_zero_grace_period(grace_period)) return std::move(*refused);
  if (auto nan = find_nan(task.x())) return std::move(*nan);
  // Working on a fresh learner leaves this const learner's own tree untouched.
  HoeffdingTree work;
  work.delta = delta;
  work.grace_period = grace_period;
  work.max_depth = max_depth;
  work.feature_subset = feature_subset;
  const std::uint64_t c = task.n_classes();
  work.n_classes = c;
  work.n_features = task.n_cols();
  const Matrix& x = task.x();
  const auto& y = task.y();
  for (std::size_t i = 0; i < x.rows(); ++i) work.learn_one(x.row(i), y[i], c);
  auto model = std::make_unique<TrainedHoeffdingTree>();
  // An empty task still gets a single empty leaf, so the model has a root to predict from.
  if (!work.tree.has_root()) work.tree.nodes.push_back(HNode::new_leaf(c, 0));
  model->tree = std::move(work.tree);
  model->n_features = work.n_features;
  model->n_classes = c;
  return TrainedModelPtr(std::move(model));
}

Result<Prediction> TrainedHoeffdingTree::predict(const Matrix& x) const {
  if (x.cols() != n_features) return TorvoError::dimension_mismatch(n_features, x.cols());
  TORVO_TRY(check());
  const std::size_t n = x.rows(), k = static_cast<std::size_t>(n_classes);
  ClassificationPrediction out;
  out.predicted.resize(n);
  Matrix probabilities(n, k);
  const std::size_t blocks = (n + kPredictBlockRows - 1) / kPredictBlockRows;
  parallel_run(blocks, [&](std::size_t b) {
    const std::size_t end = std::min(n, (b + 1) * kPredictBlockRows);
    for (std::size_t i = b * kPredictBlockRows; i < end; ++i)
      out.predicted[i] = tree.predict_class(x.data() + i * x.cols(), probabilities.data() + i * k);
  });
  out.probabilities = std::move(probabilities);
  return Prediction(std::move(out));
}

std::unique_ptr<SerializableModel> TrainedHoeffdingTree::to_serializable() const {
  return std::make_unique<TrainedHoeffdingTree>(*this);
}

}  // namespace torvo
