// A split search's answer for one node: the feature, the left side's size in the node's sorted
// order, the stored threshold and the impurity decrease; and the rule that picks among answers.
#pragma once

#include <cstddef>

namespace torvo {

// Two values closer than this are never separated by a threshold.
inline constexpr double kSplitEpsilon = 2.220446049250313e-16;

// True where neighbouring sorted values are far enough apart to be separated (equal infinities
// are not: their difference is NaN).
inline bool separable(double lo, double hi) { return hi - lo >= kSplitEpsilon; }

// The threshold stored between two neighbouring sorted values lo < hi: their midpoint, or lo when
// the midpoint is not finite or rounds up to hi, so that routing reproduces the training partition
// (lo = -inf gives the lowest finite double instead when hi is above it).
double split_threshold(double lo, double hi);

struct SplitCandidate {
  double gain = 0.0;
  std::size_t k = 0;  // rows going left (the first k of the chosen feature's sorted order)
  double threshold = 0.0;
  std::size_t feature = 0;
  bool found = false;
  bool sorted = true;  // the search left this feature's sorted order in the grower's buffers

  // Candidates are offered in feature order; a later one replaces an earlier one only with a
  // strictly larger gain, so on equal gains the earlier feature wins on any thread count.
  bool beats(const SplitCandidate& incumbent) const { return found && gain > incumbent.gain; }

  // Within one feature's sweep: the position k (sorted values sv) replaces the best so far when
  // its gain is strictly larger, so the first best position wins.
  void offer(double g, std::size_t at, const double* sv) {
    if (g > gain) {
      gain = g;
      k = at;
      threshold = split_threshold(sv[at - 1], sv[at]);
      found = true;
    }
  }
};

}  // namespace torvo
