#include "platform/parallel.hpp"

#include <algorithm>

#include <tbb/task_arena.h>

namespace torvo {

std::size_t pool_concurrency() {
  return static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
}

namespace detail {

void run_on_threads(std::size_t threads, const std::function<void()>& body) {
  // Work nested in a parallel task shares the threads of the work around it.
  if (task_depth > 0) {
    body();
    return;
  }
  const int k = static_cast<int>(std::clamp<std::size_t>(threads, 1, pool_concurrency()));
  tbb::task_arena arena(k);
  arena.execute(body);
}

}  // namespace detail

}  // namespace torvo
