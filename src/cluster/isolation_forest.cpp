#include "cluster/isolation_forest.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "platform/parallel.hpp"
#include "platform/saturating.hpp"

namespace torvo {

namespace {

constexpr double kConstantWidth = 2.220446049250313e-16;  // 2^-52: a narrower sampled range is constant
constexpr std::size_t kRowsPerTask = 64;                   // rows one pool task scores

// The first NaN or infinity in row order, as an InvalidParameter.
Status check_finite(const Matrix& x) {
  for (std::size_t i = 0; i < x.rows(); ++i) {
    const auto row = x.row(i);
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (std::isnan(row[c])) {
        return TorvoError::invalid_parameter("NaN found at row " + std::to_string(i) + ", column " +
                                             std::to_string(c));
      }
      if (std::isinf(row[c])) {
        return TorvoError::invalid_parameter("infinite value found at row " + std::to_string(i) + ", column " +
                                             std::to_string(c));
      }
    }
  }
  return ok_status();
}

constexpr std::size_t kLanes = 8;                          // rows routed through a tree side by side

// The path lengths of rows first .. first+count-1 (count <= kLanes) through `tree` added to sums:
// internal nodes passed plus c(size) of the leaf reached. The rows step down together, depth steps
// each; a row that reached its leaf stays there.
void add_path_lengths(const ITree& tree, const Matrix& x, std::size_t first, std::size_t count, double* sums) {
  const std::size_t p = x.cols();
  const double* rows = x.data() + first * p;
  std::uint32_t at[kLanes] = {};
  for (std::size_t step = 0; step < tree.depth; ++step) {
    for (std::size_t r = 0; r < count; ++r) {
      const INode& node = tree.nodes[at[r]];
      at[r] = node.left + (rows[r * p + node.feature] < node.threshold ? 0u : 1u);
    }
  }
  for (std::size_t r = 0; r < count; ++r) sums[r] += tree.path[at[r]];
}

}  // namespace

double average_path_length(double m) {
  if (m <= 1.0) return 0.0;
  if (m == 2.0) return 1.0;
  return (std::log(m - 1.0) + 0.5772156649) * 2.0 - ((m - 1.0) * 2.0) / m;
}

ITree build_itree(const Matrix& x, std::span<std::size_t> sample, std::size_t limit, RandomStream& rng) {
  struct Pending {
    std::size_t begin, end, depth;
    std::uint32_t node;
  };
  const std::size_t p = x.cols();
  ITree tree;
  tree.nodes.resize(1);
  tree.path.resize(1);
  tree.size.resize(1);
  auto make_leaf = [&](const Pending& at) {
    tree.nodes[at.node] = INode{std::numeric_limits<double>::infinity(), 0, at.node};
    const std::size_t m = at.end - at.begin;
    tree.path[at.node] = static_cast<double>(at.depth) + average_path_length(static_cast<double>(m));
    tree.size[at.node] = static_cast<std::uint32_t>(m);
    tree.depth = std::max(tree.depth, at.depth);
  };
  std::vector<Pending> stack{{0, sample.size(), 0, 0}};
  while (!stack.empty()) {
    const Pending at = stack.back();
    stack.pop_back();
    const std::size_t m = at.end - at.begin;
    if (m <= 1 || at.depth >= limit) {
      make_leaf(at);
      continue;
    }
    const auto feature = static_cast<std::size_t>(rng.index_in(0, p));
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (std::size_t s = at.begin; s < at.end; ++s) {
      const double v = x(sample[s], feature);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (std::fabs(hi - lo) < kConstantWidth) {
      make_leaf(at);
      continue;
    }
    const double threshold = rng.double_in(lo, hi);
    // The order of the entries inside a side changes nothing: sizes and ranges are all that count.
    const auto split = std::partition(sample.begin() + static_cast<std::ptrdiff_t>(at.begin),
                                      sample.begin() + static_cast<std::ptrdiff_t>(at.end),
                                      [&](std::size_t row) { return x(row, feature) < threshold; });
    const auto middle = static_cast<std::size_t>(split - sample.begin());
    if (middle == at.begin || middle == at.end) {
      make_leaf(at);
      continue;
    }
    const auto left = static_cast<std::uint32_t>(tree.nodes.size());
    tree.nodes.resize(tree.nodes.size() + 2);
    tree.path.resize(tree.nodes.size());
    tree.size.resize(tree.nodes.size());
    tree.nodes[at.node] = INode{threshold, static_cast<std::uint32_t>(feature), left};
    // The right side waits below the left one: the left subtree draws first, completely.
    stack.push_back({middle, at.end, at.depth + 1, left + 1});
    stack.push_back({at.begin, middle, at.depth + 1, left});
  }
  return tree;
}

Result<AnomalyResult> IsolationForest::fit_predict(const Matrix& x) const {
  const std::size_t n = x.rows();
  if (n_estimators == 0) {
    return TorvoError::invalid_parameter("IsolationForest n_estimators must be at least 1 (got 0)");
  }
  AnomalyResult result;
  if (n == 0) return result;
  if (x.cols() == 0) return TorvoError::invalid_parameter("features must have at least 1 column");
  TORVO_TRY(check_finite(x));
  const std::uint64_t psi = max_samples ? *max_samples : std::min<std::uint64_t>(n, 256);
  if (psi < 2) {
    return TorvoError::invalid_parameter("IsolationForest needs at least 2 sampled rows per tree, got " +
                                         std::to_string(psi));
  }
  if (psi > kMaxSamples) {
    return TorvoError::invalid_parameter("IsolationForest max_samples must be at most " +
                                         std::to_string(kMaxSamples) + ", got " + std::to_string(psi));
  }
  const std::size_t limit = saturating_ceil_u64(std::log2(static_cast<double>(psi))) + 2;

  RandomStream rng = RandomStream::seeded(seed);
  std::vector<ITree> forest;
  std::vector<std::size_t> sample(psi);
  for (std::uint64_t t = 0; t < n_estimators; ++t) {
    for (std::size_t& row : sample) row = static_cast<std::size_t>(rng.index_in(0, n));
    forest.push_back(build_itree(x, sample, limit, rng));
  }

  const double trees = static_cast<double>(n_estimators);
  const double c_psi = average_path_length(static_cast<double>(psi));
  result.scores.resize(n);
  const std::size_t tasks = (n + kRowsPerTask - 1) / kRowsPerTask;
  parallel_run(tasks, [&](std::size_t task) {
    const std::size_t begin = task * kRowsPerTask;
    const std::size_t end = std::min(n, begin + kRowsPerTask);
    double sums[kRowsPerTask];
    std::fill(sums, sums + (end - begin), -0.0);
    // Tree after tree over the block: each row still adds its trees in order.
    for (const ITree& tree : forest) {
      for (std::size_t first = begin; first < end; first += kLanes) {
        add_path_lengths(tree, x, first, std::min(kLanes, end - first), sums + (first - begin));
      }
    }
    for (std::size_t i = begin; i < end; ++i) {
      result.scores[i] = std::pow(2.0, ((-sums[i - begin]) / trees) / c_psi);
    }
  });

  // The k-th largest score, k = ceil(contamination * n); outside 1..n the threshold is 0.5. Scores are
  // never NaN here, so any selection of the k-th largest value gives the same threshold.
  const std::uint64_t k = saturating_ceil_u64(contamination * static_cast<double>(n));
  double threshold = 0.5;
  if (k >= 1 && k <= n) {
    std::vector<double> sorted = result.scores;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k - 1), sorted.end(),
                     std::greater<double>());
    threshold = sorted[k - 1];
  }
  result.labels.resize(n);
  for (std::size_t i = 0; i < n; ++i) result.labels[i] = result.scores[i] >= threshold ? 1 : 0;
  return result;
}

}  // namespace torvo
