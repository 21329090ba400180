// Buffers for the tasks of one parallel run: a task borrows a free set and gives it back, so no two
// running tasks share a set and the sets never outnumber the tasks running at once. With one task
// per item (rather than one fixed block of items per thread) a thread that is held up delays only
// its own item; the others are taken by whichever thread is free.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace torvo {

template <class T>
class ScratchSets {
 public:
  struct Loan {
    std::size_t index;
    T* set;
  };

  ScratchSets() = default;
  // A copy starts without sets: buffers are never shared.
  ScratchSets(const ScratchSets&) {}
  ScratchSets& operator=(const ScratchSets& other) {
    if (this != &other) {
      sets_.clear();
      free_.clear();
      open_ = 0;
    }
    return *this;
  }

  // Before a parallel run: sets 0 .. count - 1 become free, each readied by `ready` (made first when
  // missing); a set made during the run is readied the same way.
  void open(std::size_t count, std::function<void(T&)> ready) {
    ready_ = std::move(ready);
    while (sets_.size() < count) sets_.emplace_back();
    free_.clear();
    for (std::size_t k = count; k-- > 0;) {
      ready_(sets_[k]);
      free_.push_back(k);
    }
    open_ = count;
  }

  // A free set, or a new one when every open set is out (more tasks at once than expected). Sets
  // are looked up under the lock only: the deque may grow while others are out, moving none.
  Loan borrow() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t k = open_;
    if (free_.empty()) {
      if (sets_.size() <= k) sets_.emplace_back();
      ready_(sets_[k]);
      ++open_;
    } else {
      k = free_.back();
      free_.pop_back();
    }
    return {k, &sets_[k]};
  }

  void give_back(std::size_t k) {
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(k);
  }

  // Between runs only.
  T& operator[](std::size_t k) { return sets_[k]; }
  std::size_t open_count() const { return open_; }

 private:
  std::deque<T> sets_;
  std::vector<std::size_t> free_;
  std::size_t open_ = 0;
  std::function<void(T&)> ready_;
  std::mutex mutex_;
};

}  // namespace torvo
