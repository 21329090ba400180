// The random-threshold search of the CART growers: one random threshold per candidate feature.
// Its gain is screened first with sums in node order (random_screen.hpp bounds how far the
// sorted-order gain can lie from that), so only features that could still win are sorted. Class
// counts are exact in any order: that criterion splits at its draw without sorting at all.
//
// Templated on the criterion, like the grower that owns it; the grower's current node is read
// through a small accessor (RandomSearchNode), so the search holds no node state of its own.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "learner/tree/criteria.hpp"
#include "learner/tree/random_screen.hpp"
#include "learner/tree/split_record.hpp"
#include "platform/random_stream.hpp"

namespace torvo {

// What the search reads of the grower's current node (all in the grower's serial buffers).
template <class N>
concept RandomSearchNode = requires(const N& node, std::size_t f) {
  // Feature f's values in node order, by the grower's fastest gather.
  { node.values(f) } -> std::same_as<const double*>;
  // The same values gathered through the row list, touching no sorting buffer (nothing is sorted).
  { node.unsorted_values(f) } -> std::same_as<const double*>;
  // Sorts the node's rows by feature f and returns them in that order.
  { node.sort(f) } -> std::same_as<SortedRows>;
  // The order of the last sort becomes the node's chosen order.
  { node.keep_sorted() };
  { node.rows() } -> std::same_as<NodeRows>;
  // The node's per-feature (lo, hi) value ranges, two doubles per feature; null when not known.
  { node.ranges() } -> std::same_as<const double*>;
};

template <SplitCriterion C>
class RandomSearch {
 public:
  RandomSearch(C& crit, RandomStream& rng) : crit_(crit), rng_(rng) {}

  // Two passes: first every feature's draw and screened gain in node order (the draws keep their
  // order), then the exact sorted-order proposal only of features whose gain could reach the
  // largest lower bound; any other feature's gain is below some feature's.
  template <RandomSearchNode N>
  SplitCandidate search(const N& node, std::span<const std::size_t> candidates, std::size_t n, double impurity) {
    screens_.clear();
    double floor = 0.0;
    for (std::size_t f : candidates) {
      const Screen sc = screen_feature(node, f, n, impurity);
      screens_.push_back(sc);
      if (sc.open) floor = std::max(floor, sc.lower);
    }
    SplitCandidate best;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Screen& sc = screens_[i];
      if (!sc.open || sc.upper < floor) continue;
      SplitCandidate prop = random_exact(node, candidates[i], n, impurity, sc.t_draw);
      prop.feature = candidates[i];
      if (prop.beats(best)) {
        best = prop;
        node.keep_sorted();
      }
    }
    return best;
  }

  // Random threshold from class counts: the proposal equals the one found on the sorted copy; the
  // chosen feature's rows are partitioned afterwards instead of sorted.
  template <RandomSearchNode N>
  SplitCandidate counts_search(const N& node, std::size_t f, std::size_t n, double impurity) {
    if constexpr (C::kExactCounts) {
      const double* vals = node.unsorted_values(f);
      double lo, hi;
      value_range(vals, n, lo, hi);
      if (!std::isfinite(lo) || !std::isfinite(hi) || !separable(lo, hi)) return {};
      const double t_draw = rng_.double_in(lo, hi);
      return crit_.counts_split(vals, node.rows(), t_draw, impurity);
    } else {
      return {};
    }
  }

 private:
  // One feature's random draw at a node and the bounds of its sorted-order gain.
  struct Screen {
    bool open = false;  // drawn, and both sides non-empty
    double t_draw = 0.0;
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
  };

  // One random threshold for feature f, screened. A feature whose node range is below epsilon or
  // not finite offers nothing and draws nothing.
  template <RandomSearchNode N>
  Screen screen_feature(const N& node, std::size_t f, std::size_t n, double impurity) {
    const double* vals = node.values(f);
    double lo, hi;
    if (const double* ranges = node.ranges()) {
      lo = ranges[2 * f];
      hi = ranges[2 * f + 1];
    } else
      value_range(vals, n, lo, hi);
    if (!std::isfinite(lo) || !std::isfinite(hi) || !separable(lo, hi)) return {};
    Screen sc;
    sc.t_draw = rng_.double_in(lo, hi);
    const ScreenBounds bounds =
        crit_.screen(vals, node.rows(), sc.t_draw, impurity, -std::numeric_limits<double>::infinity());
    sc.open = !(bounds.beaten || bounds.k == 0 || bounds.k >= n);
    sc.lower = bounds.lower;
    sc.upper = bounds.upper;
    return sc;
  }

  // The random-threshold proposal of feature f for the draw t_draw, on the feature's sorted order.
  template <RandomSearchNode N>
  SplitCandidate random_exact(const N& node, std::size_t f, std::size_t n, double impurity, double t_draw) {
    const SortedRows s = node.sort(f);
    const double* sv = s.sv;
    const std::size_t k = static_cast<std::size_t>(std::upper_bound(sv, sv + n, t_draw) - sv);
    if (k == 0 || k >= n) return {};
    const double il = crit_.impurity(NodeRows{s.lab, s.y, s.w, k, 0.0});
    const double ir = crit_.impurity(NodeRows{s.lab ? s.lab + k : nullptr, s.y ? s.y + k : nullptr,
                                              s.w ? s.w + k : nullptr, n - k, 0.0});
    double sl, sr, total;
    if constexpr (C::kWeighted) {
      double wl = 0.0;
      for (std::size_t i = 0; i < k; ++i) wl += s.w[i];
      total = node.rows().size;
      sl = wl;
      sr = total - wl;
    } else {
      total = static_cast<double>(n);
      sl = static_cast<double>(k);
      sr = static_cast<double>(n - k);
    }
    SplitCandidate p;
    p.gain = impurity - (sl / total) * il - (sr / total) * ir;
    p.k = k;
    p.threshold = split_threshold(sv[k - 1], sv[k]);
    p.found = true;
    return p;
  }

  C& crit_;
  RandomStream& rng_;
  std::vector<Screen> screens_;  // one per candidate feature of the node
};

}  // namespace torvo
