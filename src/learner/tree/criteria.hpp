// The split criteria of the CART growers as small types behind one concept: Gini impurity and
// variance, each unweighted and weighted. A criterion knows its node impurity, the exhaustive sweep
// over one feature's sorted order, the random-threshold screen, and the leaf it makes; the grower
// chooses the criterion once per build and never switches on it again.
//
// Every sum runs in a fixed order (the node's list order, or the feature's sorted order), which
// the reference tests pin down: the sweeps below must keep their summation orders exactly.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "learner/tree/node.hpp"
#include "learner/tree/random_screen.hpp"
#include "learner/tree/split_record.hpp"

namespace torvo {

// A node's rows as contiguous buffers (labels as uint32, targets, weights; the ones the criterion
// does not use are null), n entries; `size` is the row count or the weight sum in list order.
struct NodeRows {
  const std::uint32_t* lab = nullptr;
  const double* y = nullptr;
  const double* w = nullptr;
  std::size_t n = 0;
  double size = 0.0;
};

// The same rows in one feature's sorted order, with the sorted values.
struct SortedRows {
  const double* sv = nullptr;
  const std::uint32_t* lab = nullptr;
  const double* y = nullptr;
  const double* w = nullptr;
  std::size_t n = 0;
};

template <class C>
concept SplitCriterion = requires(C& c, const C& cc, const NodeRows& node, const SortedRows& sorted, Tree& tree,
                                  std::span<const std::size_t> list, const double* v, double x) {
  { C::kClassification } -> std::convertible_to<bool>;
  { C::kWeighted } -> std::convertible_to<bool>;
  // Sums that are class counts, exact in any row order: no screen, no sorting for a random draw.
  { C::kExactCounts } -> std::convertible_to<bool>;
  { c.start_node(node) };
  { c.impurity(node) } -> std::same_as<double>;
  { c.sweep(sorted, node, x) } -> std::same_as<SplitCandidate>;
  { c.screen(v, node, x, x, x) } -> std::same_as<ScreenBounds>;
  { cc.leaf(tree, list) } -> std::same_as<std::uint32_t>;
};

// Per-class sums of a classification node, over the classes present in it (ascending): absent
// classes add exactly 0 to every Gini sum, so the sums visit only these.
class ClassSums {
 public:
  explicit ClassSums(std::size_t n_classes)
      : left_(n_classes, 0.0), right_(n_classes, 0.0), leaf_(n_classes, 0.0), seen_(n_classes, 0) {}
  void find_present(const std::uint32_t* lab, std::size_t n);
  std::span<const std::uint32_t> present() const { return present_; }
  double* left() { return left_.data(); }
  double* right() { return right_.data(); }
  // The leaf of per-class totals: the class is the largest total, ties to the higher index; the
  // probabilities are the totals over `total`.
  std::uint32_t add_leaf(Tree& tree, double total) const;
  std::vector<double>& leaf_totals() const { return leaf_; }
  // A scratch buffer of at least `size` doubles for a sweep's per-position class sums.
  double* block(std::size_t size) {
    if (block_.size() < size) block_.resize(size);
    return block_.data();
  }
  // A scratch buffer of at least `size` counts.
  std::size_t* counts(std::size_t size) {
    if (counts_.size() < size) counts_.resize(size);
    return counts_.data();
  }

 private:
  std::vector<double> left_, right_, block_;
  std::vector<std::size_t> counts_;
  mutable std::vector<double> leaf_;
  std::vector<std::uint32_t> present_, seen_;
  std::uint32_t stamp_ = 0;
};

class GiniCriterion {
 public:
  static constexpr bool kClassification = true;
  static constexpr bool kWeighted = false;
  static constexpr bool kExactCounts = true;
  GiniCriterion(std::span<const std::uint64_t> labels, std::size_t n_classes)
      : labels_(labels), sums_(n_classes), counts_(n_classes, 0) {}
  // Finds the node's classes and counts their rows (the sweeps' right-hand totals).
  void start_node(const NodeRows& node);
  double impurity(const NodeRows& rows);
  SplitCandidate sweep(const SortedRows& s, const NodeRows& node, double impurity);
  ScreenBounds screen(const double*, const NodeRows&, double, double, double) { return {}; }
  std::uint32_t leaf(Tree& tree, std::span<const std::size_t> list) const;
  // The split at the draw t_draw from class counts in node order (the node's values v): the same
  // proposal as on the sorted order, without sorting. Its threshold lies between the largest
  // value at or below the draw and the smallest above it.
  SplitCandidate counts_split(const double* v, const NodeRows& node, double t_draw, double impurity);

 private:
  std::span<const std::uint64_t> labels_;
  ClassSums sums_;
  std::vector<std::size_t> counts_;  // rows per class in the current node
};

class WeightedGiniCriterion {
 public:
  static constexpr bool kClassification = true;
  static constexpr bool kWeighted = true;
  static constexpr bool kExactCounts = false;
  WeightedGiniCriterion(std::span<const std::uint64_t> labels, std::span<const double> weights,
                        std::size_t n_classes)
      : labels_(labels), weights_(weights), sums_(n_classes) {}
  void start_node(const NodeRows& node) { sums_.find_present(node.lab, node.n); }
  double impurity(const NodeRows& rows);
  SplitCandidate sweep(const SortedRows& s, const NodeRows& node, double impurity);
  ScreenBounds screen(const double* v, const NodeRows& node, double t_draw, double impurity, double best_gain);
  std::uint32_t leaf(Tree& tree, std::span<const std::size_t> list) const;

 private:
  std::span<const std::uint64_t> labels_;
  std::span<const double> weights_;
  ClassSums sums_;
};

class VarianceCriterion {
 public:
  static constexpr bool kClassification = false;
  static constexpr bool kWeighted = false;
  static constexpr bool kExactCounts = false;
  explicit VarianceCriterion(std::span<const double> targets) : targets_(targets) {}
  void start_node(const NodeRows&) {}
  double impurity(const NodeRows& rows) const;
  // The node's mean, summed in list order.
  static double mean(const NodeRows& node);
  SplitCandidate sweep(const SortedRows& s, const NodeRows& node, double impurity) const {
    return sweep_around(s, impurity, mean(node));
  }
  // The sweep with the node mean m given (deviations from m keep the running sums small).
  static SplitCandidate sweep_around(const SortedRows& s, double impurity, double m);
  ScreenBounds screen(const double* v, const NodeRows& node, double t_draw, double impurity, double best_gain) const {
    return screen_regress(v, node.y, node.n, t_draw, impurity, best_gain);
  }
  std::uint32_t leaf(Tree& tree, std::span<const std::size_t> list) const;

 private:
  std::span<const double> targets_;
};

class WeightedVarianceCriterion {
 public:
  static constexpr bool kClassification = false;
  static constexpr bool kWeighted = true;
  static constexpr bool kExactCounts = false;
  WeightedVarianceCriterion(std::span<const double> targets, std::span<const double> weights)
      : targets_(targets), weights_(weights) {}
  void start_node(const NodeRows&) {}
  double impurity(const NodeRows& rows) const;
  // sum(w y) / S, summed in list order.
  static double mean(const NodeRows& node);
  SplitCandidate sweep(const SortedRows& s, const NodeRows& node, double impurity) const {
    return sweep_around(s, impurity, mean(node), node.size);
  }
  static SplitCandidate sweep_around(const SortedRows& s, double impurity, double m, double total);
  ScreenBounds screen(const double* v, const NodeRows& node, double t_draw, double impurity, double best_gain) const {
    return screen_regress_weighted(v, node.y, node.w, node.n, node.size, t_draw, impurity, best_gain);
  }
  std::uint32_t leaf(Tree& tree, std::span<const std::size_t> list) const;

 private:
  std::span<const double> targets_;
  std::span<const double> weights_;
};

static_assert(SplitCriterion<GiniCriterion> && SplitCriterion<WeightedGiniCriterion> &&
              SplitCriterion<VarianceCriterion> && SplitCriterion<WeightedVarianceCriterion>);

}  // namespace torvo
