// CsvLoader: remembers a file, its target column and the reading options; every load reads the file
// again, with the interpreter lock released, and returns NumPy arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/borrow.hpp"
#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/registration.hpp"
#include "data/csv_loader.hpp"

namespace torvo::bind {

namespace {

struct PyCsvLoader {
  data::CsvLoader config;
  BorrowFlag borrow;
};

PyCsvLoader* make_csv_loader(py::object path, py::object target, py::object delimiter, py::object max_rows,
                             py::object categorical) {
  data::CsvLoader config;
  config.path = arg_str("path", path);
  config.target = arg_str("target", target);
  const std::string delimiter_text = arg_str("delimiter", delimiter);
  config.max_rows = optional_arg(max_rows, [](py::handle h) { return arg_u64("max_rows", h); });
  auto names = optional_arg(categorical, [](py::handle h) { return arg_str_list("categorical", h); });
  if (delimiter_text.size() != 1) raise_py(PyExc_ValueError, "delimiter must be a single ASCII character");
  config.delimiter = delimiter_text[0];
  if (names) config.categorical = std::move(*names);
  return new PyCsvLoader{std::move(config), {}};
}

// The loader behind `self`. An object made by CsvLoader.__new__ alone has no loader yet (pybind11
// would hand out uninitialised memory), so that is refused.
PyCsvLoader& loader_of(py::handle self) {
  auto* type = py::detail::get_type_info(typeid(PyCsvLoader));
  if (!py::isinstance(self, reinterpret_cast<PyObject*>(type->type))) {
    raise_py(PyExc_TypeError, "expected a CsvLoader, got '" + std::string(Py_TYPE(self.ptr())->tp_name) + "'");
  }
  auto holder = reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder(type);
  if (!holder.holder_constructed()) raise_py(PyExc_TypeError, "CsvLoader.__init__() was not called");
  return *holder.value_ptr<PyCsvLoader>();
}

// The feature matrix of a task that is about to be dropped, as a NumPy array that takes its storage
// over instead of copying it (a load can produce hundreds of megabytes). The task object is not
// const, so handing its matrix storage on is sound; the task is not used afterwards.
py::array_t<double> take_matrix(Task& task) {
  const Matrix& x = task.x();
  const auto shape = std::vector<py::ssize_t>{static_cast<py::ssize_t>(x.rows()), static_cast<py::ssize_t>(x.cols())};
  auto* storage = new std::vector<double>(std::move(const_cast<Matrix&>(x).values_mut()));
  py::capsule owner(storage, [](void* p) { delete static_cast<std::vector<double>*>(p); });
  return py::array_t<double>(shape, storage->data(), owner);
}

// Feature names as a list of str.
py::list names_list(const std::vector<std::string>& names) {
  py::list out;
  for (const auto& name : names) out.append(py::str(name));
  return out;
}

py::tuple load_classif(py::handle obj) {
  PyCsvLoader& self = loader_of(obj);
  SharedBorrow guard(self.borrow);
  auto result = without_gil([&] { return data::CsvLoader::load_classif(self.config); });
  ClassificationTask task = unwrap(std::move(result));
  py::array_t<std::int64_t> y(static_cast<py::ssize_t>(task.y().size()));
  std::int64_t* out = y.mutable_data();
  // Labels are bounded by the task (far below 2^63), so the signed copy is exact.
  for (std::size_t i = 0; i < task.y().size(); ++i) out[i] = static_cast<std::int64_t>(task.y()[i]);
  py::list names = names_list(task.feature_names());
  return py::make_tuple(take_matrix(task), std::move(y), std::move(names));
}

py::tuple load_regress(py::handle obj) {
  PyCsvLoader& self = loader_of(obj);
  SharedBorrow guard(self.borrow);
  auto result = without_gil([&] { return data::CsvLoader::load_regress(self.config); });
  RegressionTask task = unwrap(std::move(result));
  py::list names = names_list(task.feature_names());
  py::array_t<double> y = to_numpy(task.y());
  return py::make_tuple(take_matrix(task), std::move(y), std::move(names));
}

constexpr const char* kCsvLoaderDoc = "CsvLoader(path, target, delimiter=..., max_rows=None, categorical=None)\n--\n\n";
constexpr const char* kInitDoc =
    "__init__(self, path, target, delimiter=..., max_rows=None, categorical=None)\n--\n\n";
constexpr const char* kLoadClassifDoc =
    "load_classif($self)\n--\n\nLoad as a classification task. Returns `(x, y, feature_names)` where\n"
    "`y` is integer class labels.";
constexpr const char* kLoadRegressDoc =
    "load_regress($self)\n--\n\nLoad as a regression task. Returns `(x, y, feature_names)` where `y`\n"
    "is continuous values.";

void register_csv_loader(py::module_& m) {
  py::class_<PyCsvLoader> cls(m, "CsvLoader", kCsvLoaderDoc);
  cls.def(py::init(&make_csv_loader), py::arg("path"), py::arg("target"), py::arg("delimiter") = py::str(","),
          py::arg("max_rows") = py::none(), py::arg("categorical") = py::none(), kInitDoc);
  cls.def("load_classif", &load_classif, kLoadClassifDoc);
  cls.def("load_regress", &load_regress, kLoadRegressDoc);
  cls.attr("__doc__") = py::none();
}

}  // namespace

TORVO_REGISTER_MEMBER(CsvLoader, register_csv_loader);

}  // namespace torvo::bind
