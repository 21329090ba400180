#include "platform/parallel.hpp"

#include <tbb/task_arena.h>

namespace torvo {

std::size_t pool_concurrency() {
  return static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
}

}  // namespace torvo
