// Per-object borrow flag: an exclusive use (fit, set_params) and any other use of one Python object
// never overlap. A conflicting use fails at once; a guard stays held while the interpreter lock is
// released.
#pragma once

#include <atomic>

namespace torvo::bind {

class BorrowFlag {
 public:
  // RuntimeError "Already mutably borrowed" while an exclusive use runs.
  void acquire_shared();
  void release_shared() { state_.fetch_sub(1); }
  // RuntimeError "Already borrowed" while any other use runs.
  void acquire_exclusive();
  void release_exclusive() { state_.store(0); }

 private:
  std::atomic<long> state_{0};  // > 0: shared users; -1: exclusive
};

class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(flag) { flag_.acquire_shared(); }
  ~SharedBorrow() { flag_.release_shared(); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) { flag_.acquire_exclusive(); }
  ~ExclusiveBorrow() { flag_.release_exclusive(); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

}  // namespace torvo::bind
