// The module classes StandardScaler (column standardisation), Smote (minority oversampling) and
// SpatialSmote (oversampling of located samples).
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/borrow.hpp"
#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/learner_members.hpp"
#include "common/plain_class.hpp"
#include "common/registration.hpp"
#include "preprocess/smote.hpp"
#include "preprocess/spatial_smote.hpp"
#include "preprocess/standard_scaler.hpp"

namespace torvo::bind {

namespace {

// --- StandardScaler -------------------------------------------------------------------------------

struct PyStandardScaler : ObjectState {
  // Holds the fitted scaling; fit writes it and transform reads it.
  StandardScaler core;
  // fit and fit_transform take an ExclusiveBorrow on this flag, while transform takes a
  // SharedBorrow.
  BorrowFlag borrow;
};

// Every member keeps the interpreter lock: the work is one or two passes over x.
void register_standard_scaler(py::module_& m) {
  // The name list is empty, so the constructor takes no arguments; bind_arguments is called only
  // for its check of args and kwargs, and its result is discarded.
  auto make = [](const py::args& args, const py::kwargs& kwargs) {
    (void)bind_arguments("StandardScaler", {}, 0, args, kwargs);
    return std::make_unique<PyStandardScaler>();
  };
  auto cls = define_plain_class<PyStandardScaler>(m, "StandardScaler", "StandardScaler()\n--\n\n", make);
  cls.def(
      "fit",
      [](PyStandardScaler& self, const py::object& x) {
        // x is converted before the borrow is taken, so a refused x never reaches the borrow or
        // core.
        const Matrix matrix = to_array2(require_matrix("x", x));
        ExclusiveBorrow hold(self.borrow);
        (void)self.core.fit(matrix);
      },
      py::arg("x"), "fit($self, x)\n--\n\n");
  cls.def(
      "transform",
      [](PyStandardScaler& self, const py::object& x) {
        Matrix matrix = to_array2(require_matrix("x", x));
        SharedBorrow hold(self.borrow);
        // unwrap raises when transform returns a failed result; otherwise the scaled matrix is
        // handed back as a NumPy array.
        return to_numpy(unwrap(self.core.transform(std::move(matrix))));
      },
      py::arg("x"), "transform($self, x)\n--\n\n");
  cls.def(
      "fit_transform",
      [](PyStandardScaler& self, const py::object& x) {
        Matrix matrix = to_array2(require_matrix("x", x));
        // One exclusive borrow covers both steps, so no other call can use core between fit and
        // transform.
        ExclusiveBorrow hold(self.borrow);
        (void)self.core.fit(matrix);
        // The matrix is moved only after fit has read it; moving it earlier would leave fit an
        // emptied matrix.
        return to_numpy(unwrap(self.core.transform(std::move(matrix))));
      },
      py::arg("x"), "fit_transform($self, x)\n--\n\n");
}

// --- Smote ----------------------------------------------------------------------------------------

struct PySmote : ObjectState {
  // k_neighbors is narrowed from uint64 to size_t for the core.
  PySmote(std::uint64_t k_neighbors, std::uint64_t seed) : core(static_cast<std::size_t>(k_neighbors), seed) {}
  Smote core;
  BorrowFlag borrow;
};

constexpr const char* kBalanceDoc =
    "balance($self, x, y)\n--\n\n"
    "Oversample minority classes by interpolating between a minority\n"
    "instance and one of its k-nearest same-class neighbors. `y` must be\n"
    "non-negative integer class labels. Returns `(x_balanced, y_balanced)`.";

// Labels come back as a Python list of ints, not as a NumPy array.
py::list labels_list(const std::vector<std::uint64_t>& labels) {
  py::list out(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) out[i] = py::int_(labels[i]);
  return out;
}

// The task's matrix, moved out of the task (the task is dropped right after).
Matrix take_features(ClassificationTask& task) { return std::move(const_cast<Matrix&>(task.x())); }

py::tuple balance(PySmote& self, const py::object& x, const py::object& y) {
  py::array xa = require_matrix("x", x);
  // x is checked before y, so when both are bad, the error for x is the one raised.
  std::vector<std::uint64_t> labels = arg("y", [&] { return extract_class_labels(y); });
  ClassificationTask task = unwrap(ClassificationTask::create("py", to_array2(xa), std::move(labels)));
  SharedBorrow hold(self.borrow);
  // The interpreter lock is released only for the oversampling; every conversion is done before
  // this line, and the list and array are built after it.
  ClassificationTask out = unwrap(without_gil([&] { return self.core.balance(task); }));
  py::list y_out = labels_list(out.y());
  // take_features moves the matrix out of out, a local that is dropped on return, so the features
  // are not copied before to_numpy.
  return py::make_tuple(to_numpy(take_features(out)), std::move(y_out));
}

std::unique_ptr<PySmote> make_smote(const py::args& args, const py::kwargs& kwargs) {
  const auto given = bind_arguments("Smote", {"k_neighbors", "seed"}, 0, args, kwargs);
  // An absent k_neighbors or seed takes 5 or 42, the defaults shown in the class signature.
  const std::uint64_t k = given[0] ? arg_u64("k_neighbors", given[0]) : 5;
  return std::make_unique<PySmote>(k, given[1] ? arg_u64("seed", given[1]) : 42);
}

void register_smote(py::module_& m) {
  auto cls = define_plain_class<PySmote>(m, "Smote", "Smote(k_neighbors=5, seed=42)\n--\n\n", &make_smote);
  cls.def("balance", &balance, py::arg("x"), py::arg("y"), kBalanceDoc);
}

// --- SpatialSmote ---------------------------------------------------------------------------------

struct PySpatialSmote : ObjectState {
  // The core receives radius first, the reverse of this constructor's order of parameters.
  PySpatialSmote(std::uint64_t k_neighbors, std::uint64_t seed, std::optional<double> radius)
      : core(radius, static_cast<std::size_t>(k_neighbors), seed) {}
  SpatialSmote core;
  BorrowFlag borrow;
};

constexpr const char* kSpatialBalanceDoc =
    "balance($self, x, y, coords)\n--\n\n"
    "Oversample minority classes, respecting spatial proximity. `coords`\n"
    "is an (N, 2) array-like of (x, y) per sample. `y` must be\n"
    "non-negative integer class labels. Returns `(x_balanced, y_balanced,\n"
    "coords_balanced)` -- `coords_balanced` includes an interpolated\n"
    "coordinate for each synthetic sample, since raw arrays carry no\n"
    "notion of spatial location on their own.";

py::tuple spatial_balance(PySpatialSmote& self, const py::object& x, const py::object& y, const py::object& coords) {
  py::array xa = require_matrix("x", x);
  std::vector<std::uint64_t> labels = arg("y", [&] { return extract_class_labels(y); });
  Matrix matrix = to_array2(xa);
  const std::vector<Location> locations = parse_coords(coords);
  // A length mismatch is refused before the task is built, naming both counts.
  if (locations.size() != matrix.rows()) {
    raise_py(PyExc_ValueError, "coords length (" + std::to_string(locations.size()) +
                                   ") must match number of samples (" + std::to_string(matrix.rows()) + ")");
  }
  ClassificationTask task = unwrap(ClassificationTask::create("py", std::move(matrix), std::move(labels)));
  SharedBorrow hold(self.borrow);
  SpatialBalance out = unwrap(without_gil([&] { return self.core.balance(task, locations); }));
  py::list y_out = labels_list(out.task.y());
  // Coordinates are flattened row by row: for example, [(1, 2), (3, 4)] becomes [1, 2, 3, 4], read
  // as a 2 by 2 matrix.
  MatrixValues flat(out.locations.size() * 2);
  for (std::size_t i = 0; i < out.locations.size(); ++i) {
    flat[2 * i] = out.locations[i].first;
    flat[2 * i + 1] = out.locations[i].second;
  }
  Matrix coords_out(out.locations.size(), 2, std::move(flat));
  return py::make_tuple(to_numpy(take_features(out.task)), std::move(y_out), to_numpy(std::move(coords_out)));
}

std::unique_ptr<PySpatialSmote> make_spatial_smote(const py::args& args, const py::kwargs& kwargs) {
  const auto given = bind_arguments("SpatialSmote", {"k_neighbors", "seed", "max_spatial_distance"}, 0, args, kwargs);
  const std::uint64_t k = given[0] ? arg_u64("k_neighbors", given[0]) : 5;
  const std::uint64_t seed = given[1] ? arg_u64("seed", given[1]) : 42;
  std::optional<double> radius;
  // Both an absent max_spatial_distance and None leave radius empty.
  if (given[2] && !given[2].is_none()) radius = arg_f64("max_spatial_distance", given[2]);
  return std::make_unique<PySpatialSmote>(k, seed, radius);
}

void register_spatial_smote(py::module_& m) {
  auto cls = define_plain_class<PySpatialSmote>(
      m, "SpatialSmote", "SpatialSmote(k_neighbors=5, seed=42, max_spatial_distance=None)\n--\n\n", &make_spatial_smote);
  cls.def("balance", &spatial_balance, py::arg("x"), py::arg("y"), py::arg("coords"), kSpatialBalanceDoc);
}

}  // namespace

// Each name here is the key that kMemberOrder looks up when the module is built.
TORVO_REGISTER_MEMBER(StandardScaler, register_standard_scaler);
TORVO_REGISTER_MEMBER(Smote, register_smote);
TORVO_REGISTER_MEMBER(SpatialSmote, register_spatial_smote);

}  // namespace torvo::bind
