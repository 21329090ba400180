// Buffers handed out to concurrent tasks and taken back for the next one, so that a fit allocates
// each kind of buffer only as many times as tasks ever run at once.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace torvo {

template <class T>
class ReusePool {
 public:
  // A buffer left by an earlier task (its contents as that task left them), or a new one.
  std::unique_ptr<T> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return std::make_unique<T>();
    std::unique_ptr<T> out = std::move(free_.back());
    free_.pop_back();
    return out;
  }
  void give(std::unique_ptr<T> buffer) {
    if (!buffer) return;
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> free_;
};

}  // namespace torvo
