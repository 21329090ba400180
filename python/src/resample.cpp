// The splitter classes: a sample count becomes a list of (train, test) tuples of Python int lists.
// All but SpatialBufferCV keep the interpreter lock for the whole call; building the Python lists
// is most of their work.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>
#include <optional>
#include <string>

#include "common/borrow.hpp"
#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/index_lists.hpp"
#include "common/plain_class.hpp"
#include "common/registration.hpp"
#include "resample/index_buckets.hpp"
#include "resample/resample.hpp"
#include "resample/spatial.hpp"
#include "resample/stratified.hpp"
#include "resample/time_series.hpp"

namespace torvo::bind {

namespace {

// The docstring of every splitter's splits method except SpatialBufferCV's, which adds a note; the
// first line and the "--" line follow the interpreter's text-signature convention.
constexpr const char* kSplitsDoc = "splits($self, n_samples)\n--\n\n";

// Allocates the (train, test) list pair of every split, in order, before anything is filled (so
// an absurd count fails at once with MemoryError and nothing half-filled is ever released).
struct SplitFrame {
  // The result list, one (train, test) tuple per split; through those tuples it owns every inner
  // list.
  py::list out;
  std::vector<PyObject*> train, test;  // borrowed from `out`

  // `sizes(s)` returns the (train, test) lengths of split s. The lists are created at those
  // lengths here and filled later through the borrowed pointers in `train` and `test`, so callers
  // write only into slots within the sizes promised here.
  SplitFrame(std::size_t count, auto&& sizes) : out(new_list(count)) {
    train.reserve(count);
    test.reserve(count);
    for (std::size_t s = 0; s < count; ++s) {
      const auto [n_train, n_test] = sizes(s);
      py::list tr = new_list(n_train), te = new_list(n_test);
      train.push_back(tr.ptr());
      test.push_back(te.ptr());
      // PyList_SET_ITEM steals a reference, so the tuple is released from its holder first; from
      // then on `out` owns it, and that keeps the borrowed pointers valid.
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(s), split_tuple(std::move(tr), std::move(te)).release().ptr());
    }
  }
};

// The k (train, test) tuples of folds 0 .. k - 1 from a fold number per sample. Every fold has
// members unless there are no samples, so every index is in exactly k lists.
py::list every_fold_lists(const std::vector<std::uint64_t>& fold_of, std::uint64_t n_folds) {
  const std::size_t n = fold_of.size();
  // Groups sample indices by fold number. With fold_of = [0, 1, 0, 1, 0], fold 0 holds {0, 2, 4}
  // and fold 1 holds {1, 3}, so fold 0's train side is {1, 3}.
  const auto buckets = IndexBuckets::by_key(fold_of);
  SplitFrame frame(static_cast<std::size_t>(n_folds), [&](std::size_t f) {
    // With no samples there are no buckets to ask, so every list is sized empty.
    const std::size_t size = n == 0 ? 0 : buckets.members(f).size();
    return std::pair{n - size, size};
  });
  if (n == 0) return frame.out;
  // One int object per index, shared by every list that contains it; `all[i]` is the int for index
  // i.
  const SharedInts ints(n);
  const auto all = ints.slots(0, n);
  for (std::size_t f = 0; f < buckets.bucket_count(); ++f) {
    PyObject** test = list_items(frame.test[f]);
    std::size_t j = 0;
    // Only borrowed pointers are written here; the references are added in one step after every
    // list is filled.
    for (std::size_t i : buckets.members(f)) test[j++] = all[i];
    PyObject** train = list_items(frame.train[f]);
    j = 0;
    buckets.for_each_outside(f, [&](std::size_t i) { train[j++] = all[i]; });
  }
  // Each index is in the test list of its own fold and in the train list of every other fold, so
  // it gains n_folds references; in the example above each int gains 2.
  ints.add_references([&](std::size_t) { return static_cast<Py_ssize_t>(n_folds); });
  return frame.out;
}

// ---- CrossValidation ---------------------------------------------------------------------------

struct PyCrossValidation : ObjectState {
  // The defaults match the constructor's documented n_folds=5 and seed=42; the factory overwrites
  // only the values it is given.
  CrossValidation core{5, 42};
  // Held shared through a SharedBorrow for the length of each splits call.
  BorrowFlag borrow;
};

py::list cross_validation_splits(PyCrossValidation& self, const py::object& n_obj) {
  SharedBorrow hold(self.borrow);
  const std::size_t n = arg_u64("n_samples", n_obj);
  // The core checks the count before any list is allocated, so a refused count raises without
  // building anything.
  unwrap(self.core.check(n));
  const std::size_t k = self.core.n_folds;
  // fold_slice gives fold i's [begin, end) range of permutation slots; the test side is that range
  // and the train side is everything else.
  SplitFrame frame(k, [&](std::size_t i) {
    const auto [begin, end] = fold_slice(n, k, i);
    return std::pair{n - (end - begin), end - begin};
  });
  // The ints in permutation order, so every list is a run of consecutive slots.
  const SharedInts ints(seeded_permutation(n, self.core.seed));
  for (std::size_t i = 0; i < k; ++i) {
    const auto [begin, end] = fold_slice(n, k, i);
    copy_slots(frame.test[i], 0, ints.slots(begin, end));
    // copy_slots returns the position after what it wrote, so the second call appends after the
    // first. With n = 10, begin = 3 and end = 6, the train list gets slots 0..2 and then 6..9,
    // seven ints.
    copy_slots(frame.train[i], copy_slots(frame.train[i], 0, ints.slots(0, begin)), ints.slots(end, n));
  }
  ints.add_references([&](std::size_t) { return static_cast<Py_ssize_t>(k); });  // one test, k - 1 trains
  return frame.out;
}

// No argument is required; each one that is given replaces its default.
std::unique_ptr<PyCrossValidation> make_cross_validation(const py::args& args, const py::kwargs& kwargs) {
  const auto given = bind_arguments("CrossValidation", {"n_folds", "seed"}, 0, args, kwargs);
  auto self = std::make_unique<PyCrossValidation>();
  if (given[0]) self->core.n_folds = arg_u64("n_folds", given[0]);
  if (given[1]) self->core.seed = arg_u64("seed", given[1]);
  return self;
}

void register_cross_validation(py::module_& m) {
  define_plain_class<PyCrossValidation>(m, "CrossValidation", "CrossValidation(n_folds=5, seed=42)\n--\n\n",
                                        &make_cross_validation)
      .def("splits", &cross_validation_splits, py::arg("n_samples"), kSplitsDoc);
}

// ---- StratifiedCV and GroupCV ------------------------------------------------------------------

template <class Core>
struct PyKeyedCV : ObjectState {
  // Built by the class factory from n_folds, the label or group list and the seed.
  std::unique_ptr<Core> core;
  BorrowFlag borrow;
};

template <class Core>
py::list keyed_splits(PyKeyedCV<Core>& self, const py::object& n_obj) {
  SharedBorrow hold(self.borrow);
  const std::size_t n = arg_u64("n_samples", n_obj);
  // The core assigns a fold to every sample; an error it reports is raised here before any list
  // exists.
  const auto fold_of = unwrap(self.core->fold_of(n));
  return every_fold_lists(fold_of, self.core->n_folds);
}

template <class Core>
void register_keyed_cv(py::module_& m, const char* name, const char* key_name, const char* class_doc) {
  using Obj = PyKeyedCV<Core>;
  // The name is copied into a std::string because the lambda outlives this call; key_name is kept
  // as the pointer given, so it must outlive the class.
  auto make = [name = std::string(name), key_name](const py::args& args, const py::kwargs& kwargs) {
    // n_folds and the key list are required, and seed falls back to 42 when it is not given.
    const auto given = bind_arguments(name, {"n_folds", key_name, "seed"}, 2, args, kwargs);
    const std::uint64_t k = arg_u64("n_folds", given[0]);
    auto values = arg_u64_list(key_name, given[1]);
    const std::uint64_t s = given[2] ? arg_u64("seed", given[2]) : 42;
    auto self = std::make_unique<Obj>();
    self->core = std::make_unique<Core>(k, std::move(values), s);
    return self;
  };
  define_plain_class<Obj>(m, name, class_doc, std::move(make))
      .def("splits", &keyed_splits<Core>, py::arg("n_samples"), kSplitsDoc);
}

void register_stratified_cv(py::module_& m) {
  register_keyed_cv<StratifiedCV>(m, "StratifiedCV", "labels", "StratifiedCV(n_folds, labels, seed=42)\n--\n\n");
}

void register_group_cv(py::module_& m) {
  register_keyed_cv<GroupCV>(m, "GroupCV", "groups", "GroupCV(n_folds, groups, seed=42)\n--\n\n");
}

// ---- TimeSeriesCV ------------------------------------------------------------------------------

struct PyTimeSeriesCV : ObjectState {
  TimeSeriesCV core;
  BorrowFlag borrow;
};

py::list time_series_splits(PyTimeSeriesCV& self, const py::object& n_obj) {
  SharedBorrow hold(self.borrow);
  const std::size_t n = arg_u64("n_samples", n_obj);
  // Each window gives the half-open ranges [train_start, train_end) and [test_start, test_end) of
  // one split.
  const TimeWindows windows = unwrap(self.core.windows(n));
  const auto count = static_cast<std::size_t>(windows.count());
  SplitFrame frame(count, [&](std::size_t s) {
    const TimeWindow w = windows.at(s);
    return std::pair{w.train_end - w.train_start, w.test_end - w.test_start};
  });
  // Every index below the last test end may appear; a huge gap leaves most of them unused, and
  // then the indices past the shared range get an int at each use.
  std::size_t total = 0;
  // Totals the list entries of all splits, and stops early once the total reaches n.
  for (std::size_t s = 0; s < count && total < n; ++s) {
    const TimeWindow w = windows.at(s);
    total += (w.train_end - w.train_start) + (w.test_end - w.test_start);
  }
  const std::size_t last = windows.at(count - 1).test_end;
  // Shared ints cover 0 .. last - 1 only when the lists hold at least `last` entries in all.
  // Entries totalling 30 with a last test end of 50 give no shared range, so each get builds its
  // own int; a last test end of 20 shares 20 ints.
  const SharedInts ints(last > total ? 0 : last);
  for (std::size_t s = 0; s < count; ++s) {
    const TimeWindow w = windows.at(s);
    PyObject** train = list_items(frame.train[s]);
    // Window bounds are absolute sample indices, so each is shifted by its start to index into its
    // own list.
    for (std::size_t i = w.train_start; i < w.train_end; ++i) train[i - w.train_start] = ints.get(i);
    PyObject** test = list_items(frame.test[s]);
    for (std::size_t i = w.test_start; i < w.test_end; ++i) test[i - w.test_start] = ints.get(i);
  }
  return frame.out;
}

std::unique_ptr<PyTimeSeriesCV> make_time_series_cv(const py::args& args, const py::kwargs& kwargs) {
  // Only horizon is required.
  const auto given =
      bind_arguments("TimeSeriesCV", {"horizon", "min_train_size", "step", "max_window", "gap"}, 1, args, kwargs);
  auto self = std::make_unique<PyTimeSeriesCV>();
  TimeSeriesCV& core = self->core;
  core.horizon = arg_u64("horizon", given[0]);
  const auto min_train = optional_arg(given[1], [](py::handle v) { return arg_u64("min_train_size", v); });
  const auto stride = optional_arg(given[2], [](py::handle v) { return arg_u64("step", v); });
  // Stays empty when it is not given and is passed on as it is.
  core.max_window = optional_arg(given[3], [](py::handle v) { return arg_u64("max_window", v); });
  core.gap = given[4] ? arg_u64("gap", given[4]) : 0;
  // Assigned after horizon so that both defaults can use it; horizon = 10 with neither given
  // yields min_train_size = 10 and step = 10.
  core.min_train_size = min_train.value_or(core.horizon);
  core.step = stride.value_or(core.horizon);
  return self;
}

void register_time_series_cv(py::module_& m) {
  define_plain_class<PyTimeSeriesCV>(
      m, "TimeSeriesCV", "TimeSeriesCV(horizon, min_train_size=None, step=None, max_window=None, gap=0)\n--\n\n",
      &make_time_series_cv)
      .def("splits", &time_series_splits, py::arg("n_samples"), kSplitsDoc);
}

// ---- SpatialBlockCV ----------------------------------------------------------------------------

struct PySpatialBlockCV : ObjectState {
  std::unique_ptr<SpatialBlockCV> core;
  BorrowFlag borrow;
};

py::list spatial_block_splits_py(PySpatialBlockCV& self, const py::object& n_obj) {
  SharedBorrow hold(self.borrow);
  const std::size_t n = arg_u64("n_samples", n_obj);
  const auto fold_of = unwrap(self.core->fold_of(n));
  // Only the folds that samples fall in, ascending; with two or more of them none has an empty side.
  const auto buckets = IndexBuckets::by_key(fold_of);
  // Bucket b is the b-th occupied fold, not fold number b; with n_folds = 5 and samples only in
  // folds 0, 2 and 3, three splits come out.
  const std::size_t kept = buckets.bucket_count();
  // With fewer than two occupied folds a train side would be empty, so the core's error is raised
  // instead.
  if (kept < 2) torvo_err(self.core->no_usable_folds());
  SplitFrame frame(kept, [&](std::size_t b) {
    const std::size_t size = buckets.members(b).size();
    return std::pair{n - size, size};
  });
  const SharedInts ints(n);
  const auto all = ints.slots(0, n);
  for (std::size_t b = 0; b < kept; ++b) {
    PyObject** test = list_items(frame.test[b]);
    std::size_t j = 0;
    for (std::size_t i : buckets.members(b)) test[j++] = all[i];
    PyObject** train = list_items(frame.train[b]);
    j = 0;
    buckets.for_each_outside(b, [&](std::size_t i) { train[j++] = all[i]; });
  }
  ints.add_references([&](std::size_t) { return static_cast<Py_ssize_t>(kept); });  // one test, kept - 1 trains
  return frame.out;
}

std::unique_ptr<PySpatialBlockCV> make_spatial_block_cv(const py::args& args, const py::kwargs& kwargs) {
  const auto given = bind_arguments("SpatialBlockCV", {"n_folds", "coords", "block_size"}, 2, args, kwargs);
  const std::uint64_t k = arg_u64("n_folds", given[0]);
  // block_size is passed on as an optional, which is empty when it is not given.
  const auto size = optional_arg(given[2], [](py::handle v) { return arg_f64("block_size", v); });
  auto pairs = parse_coords(given[1]);
  auto self = std::make_unique<PySpatialBlockCV>();
  self->core = std::make_unique<SpatialBlockCV>(k, std::move(pairs), size);
  return self;
}

void register_spatial_block_cv(py::module_& m) {
  define_plain_class<PySpatialBlockCV>(m, "SpatialBlockCV", "SpatialBlockCV(n_folds, coords, block_size=None)\n--\n\n",
                                       &make_spatial_block_cv)
      .def("splits", &spatial_block_splits_py, py::arg("n_samples"), kSplitsDoc);
}

// ---- SpatialBufferCV ---------------------------------------------------------------------------

struct PySpatialBufferCV : ObjectState {
  std::unique_ptr<SpatialBufferCV> core;
  BorrowFlag borrow;
};

constexpr const char* kBufferSplitsDoc =
    "splits($self, n_samples)\n--\n\n"
    "O(n^2) in `n_samples` (every fold rechecks every point against the\n"
    "buffer distance) and typically called with `n_folds = n_samples` for\n"
    "spatial leave-one-out \u2014 release the GIL for the computation.";

py::list spatial_buffer_splits_py(PySpatialBufferCV& self, const py::object& n_obj) {
  SharedBorrow hold(self.borrow);
  const std::size_t n = arg_u64("n_samples", n_obj);
  const SpatialBufferCV& core = *self.core;
  std::vector<std::size_t> perm;
  std::optional<TorvoError> refused;
  // The check and the permutation run without the interpreter lock. A refusal is stored and raised
  // only after the lock is back, since Python objects may be touched only while it is held.
  without_gil([&] {
    if (auto checked = core.check(n); !checked.ok()) {
      refused = checked.error();
      return;
    }
    perm = seeded_permutation(n, core.seed);
  });
  if (refused) torvo_err(*refused);
  const auto k = static_cast<std::size_t>(core.n_folds);
  const GcPause no_collections;  // leave-one-out makes n lists of about n ints each
  // Tuples are placed into `out` by fold index, one batch at a time.
  py::list out = new_list(k);
  const SharedInts ints(perm);  // slot p holds the int perm[p]
  // Appends to `kept` the permutation positions that stay on the train side of each fold, as the
  // loop below reads them.
  const BufferSearch search(core.coords, core.buffer_distance, perm, k);
  // Folds in batches whose kept lists hold about 4n positions: the lock is released for the search
  // and taken back to turn a batch into lists, so memory stays O(n) beyond the result.
  std::vector<std::size_t> kept, ends;
  std::size_t fold = 0;
  while (fold < k) {
    kept.clear();
    ends.clear();
    const std::size_t first = fold;
    without_gil([&] {
      // A batch keeps taking folds until `kept` reaches 4n positions, but it always takes at least
      // one, so a single fold larger than that still makes progress; `ends` records the size of
      // `kept` after each fold.
      while (fold < k && (kept.size() < 4 * n || fold == first)) {
        search.kept_positions(fold++, kept);
        ends.push_back(kept.size());
      }
    });
    std::size_t start = 0;
    for (std::size_t f = first; f < fold; ++f) {
      const auto [begin, end] = fold_slice(n, k, f);
      // Fold f's positions are the run of `kept` between the previous fold's end and its own; with
      // ends = [7, 15], the batch's second fold covers entries 7 .. 14.
      const std::span<const std::size_t> positions(kept.data() + start, ends[f - first] - start);
      start = ends[f - first];
      py::list train = index_list(ints, positions);
      // The test side is the fold's own run [begin, end) of permutation slots.
      py::list test = new_list(end - begin);
      for (std::size_t p = begin; p < end; ++p) PyList_SET_ITEM(test.ptr(), static_cast<Py_ssize_t>(p - begin), ints.get(p));
      // As in SplitFrame, the tuple's reference passes to `out`.
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(f), split_tuple(std::move(train), std::move(test)).release().ptr());
    }
  }
  return out;
}

std::unique_ptr<PySpatialBufferCV> make_spatial_buffer_cv(const py::args& args, const py::kwargs& kwargs) {
  const auto given =
      bind_arguments("SpatialBufferCV", {"n_folds", "coords", "buffer_distance", "seed"}, 3, args, kwargs);
  const std::uint64_t k = arg_u64("n_folds", given[0]);
  const double r = arg_f64("buffer_distance", given[2]);
  const std::uint64_t s = given[3] ? arg_u64("seed", given[3]) : 42;
  auto pairs = parse_coords(given[1]);
  auto self = std::make_unique<PySpatialBufferCV>();
  self->core = std::make_unique<SpatialBufferCV>(k, std::move(pairs), r, s);
  return self;
}

void register_spatial_buffer_cv(py::module_& m) {
  define_plain_class<PySpatialBufferCV>(m, "SpatialBufferCV",
                                        "SpatialBufferCV(n_folds, coords, buffer_distance, seed=42)\n--\n\n",
                                        &make_spatial_buffer_cv)
      .def("splits", &spatial_buffer_splits_py, py::arg("n_samples"), kBufferSplitsDoc);
}

}  // namespace

}  // namespace torvo::bind

// Each registration pairs a module member name with the function that adds it.
TORVO_REGISTER_MEMBER(CrossValidation, torvo::bind::register_cross_validation);
TORVO_REGISTER_MEMBER(StratifiedCV, torvo::bind::register_stratified_cv);
TORVO_REGISTER_MEMBER(GroupCV, torvo::bind::register_group_cv);
TORVO_REGISTER_MEMBER(TimeSeriesCV, torvo::bind::register_time_series_cv);
TORVO_REGISTER_MEMBER(SpatialBlockCV, torvo::bind::register_spatial_block_cv);
TORVO_REGISTER_MEMBER(SpatialBufferCV, torvo::bind::register_spatial_buffer_cv);
