// Per-class tables the label measures share.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace torvo {

struct ClassCount {
  std::uint64_t tp = 0;
  std::uint64_t fp = 0;
  std::uint64_t fn = 0;
  bool operator==(const ClassCount&) const = default;
};

// One triple per class 0..n_classes-1 over the compared pairs (the first min(len) rows).
// Precondition: every label is below n_classes.
std::vector<ClassCount> class_counts(std::span<const std::uint64_t> predicted, std::span<const std::uint64_t> truth,
                                     std::size_t n_classes);

// n_classes x n_classes counts; row = true class, column = predicted class. Same precondition.
std::vector<std::vector<std::uint64_t>> confusion_matrix(std::span<const std::uint64_t> predicted,
                                                         std::span<const std::uint64_t> truth,
                                                         std::size_t n_classes);

}  // namespace torvo
