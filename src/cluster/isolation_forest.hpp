// Isolation forest anomaly scores: random trees split random features at random thresholds until the
// sampled rows are isolated; rows isolated after few splits score high.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "error.hpp"
#include "platform/matrix.hpp"
#include "platform/random_stream.hpp"

namespace torvo {

// One node of an isolation tree, stored flat: a split's children sit at `left` and `left + 1`; a
// value below the threshold goes left. A leaf has threshold +inf and `left` pointing at itself, so
// routing a finite value from a leaf stays there and every row can take the same number of steps.
struct INode {
  double threshold = std::numeric_limits<double>::infinity();
  std::uint32_t feature = 0;
  std::uint32_t left = 0;
};

struct ITree {
  std::vector<INode> nodes;       // the root at 0
  std::vector<double> path;       // per leaf: its depth plus c(size), the path length it gives
  std::vector<std::uint32_t> size;  // per leaf: the sampled entries (with repeats) that reached it
  std::size_t depth = 0;          // of the deepest leaf

  bool is_leaf(std::size_t node) const { return nodes[node].left == node; }
};

// c(m), the average path length of an unsuccessful search among m entries: 0 for m <= 1, 1 for m = 2,
// else (ln(m - 1) + 0.5772156649) * 2 - ((m - 1) * 2) / m, in exactly this form.
double average_path_length(double m);

// Builds one tree over `sample` (row indices of x, repeats allowed; reordered in place) from depth 0
// with height limit `limit`, drawing from `rng` in the order of a left-before-right recursion: per
// node the feature, then (when the sampled range is at least 2^-52 wide) the threshold by the
// mantissa method. x must be free of NaN and infinities.
ITree build_itree(const Matrix& x, std::span<std::size_t> sample, std::size_t limit, RandomStream& rng);

struct AnomalyResult {
  std::vector<double> scores;        // in (0, 1], higher = more anomalous
  std::vector<std::uint8_t> labels;  // 1 anomaly, 0 normal
};

struct IsolationForest {
  // The largest accepted max_samples: each tree keeps that many sampled row indices, so the bound
  // (2^26, far beyond real use) keeps a tree's working memory within half a gigabyte.
  static constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 26;

  std::uint64_t n_estimators = 100;
  std::optional<std::uint64_t> max_samples;  // rows per tree; absent: min(n, 256); above n stays as given
  double contamination = 0.1;
  std::uint64_t seed = 42;

  // Builds the forest from one generator seeded with `seed` and scores the rows of x. Refuses, in
  // this order, zero trees, x without columns (after answering x without rows with empty lists), NaN
  // or infinite values (the first in row order), fewer than 2 rows per tree and max_samples above
  // kMaxSamples, all as InvalidParameter. Trees are built one after another (the draw order is the
  // result); rows are scored in parallel, each summing its trees in order, so any thread count gives
  // the same bits.
  Result<AnomalyResult> fit_predict(const Matrix& x) const;
};

}  // namespace torvo
