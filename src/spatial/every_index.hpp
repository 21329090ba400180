// Parallel loops that run every index to its end (a failure does not skip the indices above it) and
// then read the results in index order, so the reported error is the lowest failing index's whatever
// the thread count.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "error.hpp"
#include "platform/parallel.hpp"

namespace torvo {

// f(i) -> Result<T> for every i in [0, n); the values in index order, or the lowest-index error.
template <class T, class F>
Result<std::vector<T>> map_every_index(std::size_t n, F&& f) {
  std::vector<std::optional<Result<T>>> slots(n);
  parallel_run(n, [&](std::size_t i) { slots[i].emplace(f(i)); }, Grain::Fine);
  std::vector<T> values;
  values.reserve(n);
  for (auto& slot : slots) {
    if (!slot->ok()) return std::move(*slot).error();
    values.push_back(std::move(*slot).value());
  }
  return values;
}

}  // namespace torvo
