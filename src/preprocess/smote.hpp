// Synthetic minority oversampling: every class with rows grows to the size of the largest class by
// rows interpolated between a member and one of its nearest same-class neighbours (a one-member
// class gets slightly jittered copies of its row). Deterministic for a seed on any thread count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "error.hpp"
#include "task/task.hpp"

namespace torvo {

class Smote {
 public:
  Smote(std::size_t k_neighbors, std::uint64_t seed) : k_neighbors_(k_neighbors), seed_(seed) {}

  // The input rows followed by the synthetic rows (by class, ascending); the task keeps its
  // identifier, names, kinds and class names and carries no weights. Refuses weighted tasks and
  // NaN or infinite features.
  Result<ClassificationTask> balance(const ClassificationTask& task) const;

  std::size_t k_neighbors() const { return k_neighbors_; }
  std::uint64_t seed() const { return seed_; }

 private:
  std::size_t k_neighbors_;
  std::uint64_t seed_;
};

}  // namespace torvo
