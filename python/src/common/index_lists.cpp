#include "common/index_lists.hpp"

#include "common/errors.hpp"

namespace torvo::bind {

namespace {

// More entries than this need over 512 GiB for their slots alone: refused with MemoryError at once
// instead of asking the allocator (which may take long to fail, or abort under a sanitizer).
constexpr std::size_t kMaxListEntries = std::size_t{1} << 36;

}  // namespace

void SharedInts::make(std::size_t count, auto&& value_of) {
  if (count > kMaxListEntries) raise_out_of_memory(count);
  try {
    ints_.reserve(count);
  } catch (const std::exception&) {
    raise_out_of_memory(count);
  }
  for (std::size_t p = 0; p < count; ++p) {
    PyObject* v = PyLong_FromSize_t(value_of(p));
    if (v == nullptr) {  // a constructor that throws runs no destructor: drop those made so far
      for (PyObject* made : ints_) Py_DECREF(made);
      ints_.clear();
      throw py::error_already_set();
    }
    ints_.push_back(v);
  }
}

SharedInts::SharedInts(std::size_t n) {
  make(n, [](std::size_t p) { return p; });
}

SharedInts::SharedInts(std::span<const std::size_t> values) {
  make(values.size(), [&](std::size_t p) { return values[p]; });
}

PyObject* SharedInts::fresh(std::size_t i) {
  PyObject* v = PyLong_FromSize_t(i);
  if (v == nullptr) throw py::error_already_set();  // a list being filled may keep empty slots
  return v;
}

SharedInts::~SharedInts() {
  for (PyObject* v : ints_) Py_DECREF(v);
}

py::list new_list(std::size_t size) {
  if (size > kMaxListEntries) raise_out_of_memory(size);
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(size));
  if (list == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(list);
}

py::list index_list(const SharedInts& ints, std::span<const std::size_t> indices) {
  py::list out = new_list(indices.size());
  PyObject* raw = out.ptr();
  for (std::size_t j = 0; j < indices.size(); ++j) PyList_SET_ITEM(raw, static_cast<Py_ssize_t>(j), ints.get(indices[j]));
  return out;
}

py::list range_list(const SharedInts& ints, std::size_t begin, std::size_t end) {
  py::list out = new_list(end - begin);
  PyObject* raw = out.ptr();
  for (std::size_t i = begin; i < end; ++i) PyList_SET_ITEM(raw, static_cast<Py_ssize_t>(i - begin), ints.get(i));
  return out;
}

py::tuple split_tuple(py::list train, py::list test) {
  PyObject* pair = PyTuple_New(2);
  if (pair == nullptr) throw py::error_already_set();
  PyTuple_SET_ITEM(pair, 0, train.release().ptr());
  PyTuple_SET_ITEM(pair, 1, test.release().ptr());
  return py::reinterpret_steal<py::tuple>(pair);
}

py::tuple bucket_split(const SharedInts& ints, const IndexBuckets& buckets, std::size_t b) {
  const auto members = buckets.members(b);
  py::list test = index_list(ints, members);
  py::list train = new_list(buckets.n_samples() - members.size());
  PyObject* raw = train.ptr();
  Py_ssize_t j = 0;
  buckets.for_each_outside(b, [&](std::size_t i) { PyList_SET_ITEM(raw, j++, ints.get(i)); });
  return split_tuple(std::move(train), std::move(test));
}

}  // namespace torvo::bind
