// Split lists for Python: every index of one call becomes one Python int, created once and shared
// by all the lists it appears in (ints are immutable), and every list is created at its final size.
//
// Two ways to fill: `get` hands out a new reference per use; the bulk way copies borrowed pointers
// into lists that were all allocated beforehand and then adds each int's known number of uses to
// its reference count in one pass (nothing may fail between the copy and that pass).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <span>
#include <vector>

#include "resample/index_buckets.hpp"

namespace torvo::bind {

namespace py = pybind11;

class SharedInts {
 public:
  // The ints 0 .. n - 1 are made once and shared (MemoryError when they do not fit); larger
  // indices, which a caller may know to be rare, get a new int at every use.
  explicit SharedInts(std::size_t n);
  // The ints of `values`, in that order: slot p holds the int values[p].
  explicit SharedInts(std::span<const std::size_t> values);
  ~SharedInts();
  SharedInts(const SharedInts&) = delete;
  SharedInts& operator=(const SharedInts&) = delete;

  std::size_t size() const { return ints_.size(); }
  // A new reference to the int i.
  PyObject* get(std::size_t i) const {
    if (i >= ints_.size()) return fresh(i);
    Py_INCREF(ints_[i]);
    return ints_[i];
  }
  // Borrowed pointers to slots [begin, end), for the bulk fill.
  std::span<PyObject* const> slots(std::size_t begin, std::size_t end) const {
    return std::span<PyObject* const>(ints_).subspan(begin, end - begin);
  }
  // The bulk fill's references: slot p gained uses(p) list entries.
  template <class Uses>
  void add_references(Uses&& uses) const {
    for (std::size_t p = 0; p < ints_.size(); ++p) Py_SET_REFCNT(ints_[p], Py_REFCNT(ints_[p]) + uses(p));
  }

 private:
  static PyObject* fresh(std::size_t i);
  void make(std::size_t count, auto&& value_of);
  std::vector<PyObject*> ints_;
};

// Pauses the cyclic garbage collector while a call builds many lists of ints: they cannot form
// cycles, and a collection every few hundred new lists would traverse every list made so far.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable()) {}
  ~GcPause() {
    if (was_enabled_ == 1) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  int was_enabled_;
};

// A new list of `size` empty slots (MemoryError when it cannot be made); the caller fills every slot.
py::list new_list(std::size_t size);
// The slot array of a list (borrowed).
inline PyObject** list_items(py::handle list) { return PySequence_Fast_ITEMS(list.ptr()); }
// Copies borrowed pointers into `list` from position `at`; the bulk fill's references come later.
inline std::size_t copy_slots(py::handle list, std::size_t at, std::span<PyObject* const> from) {
  PyObject** items = list_items(list);
  for (std::size_t j = 0; j < from.size(); ++j) items[at + j] = from[j];
  return at + from.size();
}

py::list index_list(const SharedInts& ints, std::span<const std::size_t> indices);
// [begin, begin + 1, ..., end - 1]
py::list range_list(const SharedInts& ints, std::size_t begin, std::size_t end);
// The (train, test) tuple of bucket b: its members test, every other sample trains.
py::tuple bucket_split(const SharedInts& ints, const IndexBuckets& buckets, std::size_t b);
py::tuple split_tuple(py::list train, py::list test);

}  // namespace torvo::bind
