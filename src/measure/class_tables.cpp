/*
 * Builds the per-class tallies and the confusion matrix that the label measures read, both over
 * the first min(len) pairs of predicted and true labels. Each label is checked against the table
 * size before it indexes the table, so an out-of-range label throws InternalFailure instead of
 * writing past the table's end.
 */
#include "measure/class_tables.hpp"

#include <algorithm>
#include <string>

#include "error.hpp"

namespace torvo {

namespace {

// A label equal to n_classes is already out of range: with 3 classes only 0, 1 and 2 index the
// table, and a table of zero classes refuses every label.
void check_label(std::uint64_t label, std::size_t n_classes) {
  if (label >= n_classes) {
    throw InternalFailure("class label " + std::to_string(label) + " outside a table of " +
                          std::to_string(n_classes) + " classes");
  }
}

}  // namespace

std::vector<ClassCount> class_counts(std::span<const std::uint64_t> predicted, std::span<const std::uint64_t> truth,
                                     std::size_t n_classes) {
  std::vector<ClassCount> counts(n_classes);
  const std::size_t n = std::min(predicted.size(), truth.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t p = predicted[i], t = truth[i];
    check_label(p, n_classes);
    check_label(t, n_classes);
    if (p == t) {
      ++counts[p].tp;
    } else {
      ++counts[p].fp;
      ++counts[t].fn;
    }
  }
  return counts;
}

std::vector<std::vector<std::uint64_t>> confusion_matrix(std::span<const std::uint64_t> predicted,
                                                         std::span<const std::uint64_t> truth,
                                                         std::size_t n_classes) {
  std::vector<std::vector<std::uint64_t>> matrix(n_classes, std::vector<std::uint64_t>(n_classes, 0));
  const std::size_t n = std::min(predicted.size(), truth.size());
  for (std::size_t i = 0; i < n; ++i) {
    check_label(predicted[i], n_classes);
    check_label(truth[i], n_classes);
    ++matrix[truth[i]][predicted[i]];
  }
  return matrix;
}

}  // namespace torvo
