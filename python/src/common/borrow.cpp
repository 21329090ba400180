/*
 * Takes a shared or exclusive hold on a BorrowFlag through an atomic compare-and-swap, and raises
 * a RuntimeError at once rather than waiting when the holds conflict.
 */
#include "common/borrow.hpp"

#include "common/errors.hpp"

namespace torvo::bind {

void BorrowFlag::acquire_shared() {
  long current = state_.load();
  // A failed compare_exchange_weak reloads current, so the exclusive check runs again before each
  // retry.
  do {
    if (current < 0) raise_py(PyExc_RuntimeError, "Already mutably borrowed");
  } while (!state_.compare_exchange_weak(current, current + 1));
}

void BorrowFlag::acquire_exclusive() {
  long expected = 0;
  if (!state_.compare_exchange_strong(expected, -1)) raise_py(PyExc_RuntimeError, "Already borrowed");
}

}  // namespace torvo::bind
