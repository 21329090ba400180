// All parallel work of the core goes through these helpers over oneTBB's shared work-stealing pool
// (one process-wide pool sized to the processor count, created on first use).
//
// Every index is an independent task; results are collected in index order, so the outcome never
// depends on the thread count or on completion order. When tasks fail, the error of the lowest
// failing index is returned: every index below a failure still runs, indices above it are skipped.
// Calls may nest (a forest's tree tasks may run parallel split searches).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "error.hpp"

namespace torvo {

enum class Grain {
  Fine,    // one scheduling unit per index: for heavy tasks such as whole trees
  Batched  // the pool groups neighbouring indices: for many light tasks such as rows
};

namespace detail {

// Lowers `slot` to `value` if smaller.
inline void store_min(std::atomic<std::size_t>& slot, std::size_t value) {
  std::size_t current = slot.load(std::memory_order_relaxed);
  while (value < current && !slot.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

// How many parallel tasks the calling thread is running, one inside another.
inline thread_local std::size_t task_depth = 0;
struct InTask {
  InTask() { ++task_depth; }
  ~InTask() { --task_depth; }
  InTask(const InTask&) = delete;
  InTask& operator=(const InTask&) = delete;
};

template <class Body>
void run_indices(std::size_t n, Grain grain, const Body& body) {
  if (n == 0) return;
  if (n == 1) {
    body(0);
    return;
  }
  const tbb::blocked_range<std::size_t> range(0, n, 1);
  auto loop = [&](const tbb::blocked_range<std::size_t>& r) {
    const InTask in_task;
    for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
  };
  if (grain == Grain::Fine) {
    tbb::parallel_for(range, loop, tbb::simple_partitioner());
  } else {
    tbb::parallel_for(range, loop, tbb::auto_partitioner());
  }
}

}  // namespace detail

// Runs f(i) -> Result<T> for i in [0, n); the values in index order, or the lowest-index error.
template <class F>
auto parallel_map(std::size_t n, F&& f, Grain grain = Grain::Fine) {
  using R = std::invoke_result_t<F&, std::size_t>;
  using T = std::remove_cvref_t<decltype(std::declval<R&>().value())>;
  std::vector<std::optional<T>> slots(n);
  std::vector<std::optional<TorvoError>> errors(n);
  std::atomic<std::size_t> first_error{n};
  detail::run_indices(n, grain, [&](std::size_t i) {
    if (i > first_error.load(std::memory_order_relaxed)) return;
    R r = f(i);
    if (r.ok()) {
      slots[i].emplace(std::move(r).value());
    } else {
      errors[i].emplace(std::move(r).error());
      detail::store_min(first_error, i);
    }
  });
  const std::size_t failed = first_error.load();
  using Out = Result<std::vector<T>>;
  if (failed < n) return Out(std::move(*errors[failed]));
  std::vector<T> values;
  values.reserve(n);
  for (auto& slot : slots) values.push_back(std::move(*slot));
  return Out(std::move(values));
}

// Runs f(i) -> Status for i in [0, n); ok, or the lowest-index error.
template <class F>
Status parallel_for_each(std::size_t n, F&& f, Grain grain = Grain::Fine) {
  std::vector<std::optional<TorvoError>> errors(n);
  std::atomic<std::size_t> first_error{n};
  detail::run_indices(n, grain, [&](std::size_t i) {
    if (i > first_error.load(std::memory_order_relaxed)) return;
    Status s = f(i);
    if (!s.ok()) {
      errors[i].emplace(std::move(s).error());
      detail::store_min(first_error, i);
    }
  });
  const std::size_t failed = first_error.load();
  if (failed < n) return std::move(*errors[failed]);
  return ok_status();
}

// Runs f(i) (which cannot fail) for i in [0, n).
template <class F>
void parallel_run(std::size_t n, F&& f, Grain grain = Grain::Batched) {
  detail::run_indices(n, grain, [&](std::size_t i) { f(i); });
}

// Number of worker threads the shared pool runs with (honours the process's CPU affinity).
std::size_t pool_concurrency();

namespace detail {
void run_on_threads(std::size_t threads, const std::function<void()>& body);
}  // namespace detail

// Runs f() with its parallel work spread over at most `threads` threads (the calling one included):
// as many as the work can feed, so that the pool's other workers sleep instead of spinning between
// its tasks. Inside a parallel task f() runs as it is, on the threads of the work around it.
template <class F>
auto with_threads(std::size_t threads, F&& f) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> out;
  detail::run_on_threads(threads, [&] { out.emplace(f()); });
  return std::move(*out);
}

}  // namespace torvo
