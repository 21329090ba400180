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
#include "common/plain_class.hpp"
#include "common/gil.hpp"
#include "common/registration.hpp"
#include "data/csv_loader.hpp"

namespace torvo::bind {

namespace {

struct PyCsvLoader : ObjectState {
  data::CsvLoader config;
  BorrowFlag borrow;
};

std::unique_ptr<PyCsvLoader> make_csv_loader(const py::args& args, const py::kwargs& kwargs) {
  const auto given =
      bind_arguments("CsvLoader", {"path", "target", "delimiter", "max_rows", "categorical"}, 2, args, kwargs);
  auto self = std::make_unique<PyCsvLoader>();
  data::CsvLoader& config = self->config;
  config.path = arg_str("path", given[0]);
  config.target = arg_str("target", given[1]);
  const std::string delimiter_text = given[2] ? arg_str("delimiter", given[2]) : std::string(",");
  config.max_rows = optional_arg(given[3], [](py::handle h) { return arg_u64("max_rows", h); });
  auto names = optional_arg(given[4], [](py::handle h) { return arg_str_list("categorical", h); });
  if (delimiter_text.size() != 1) raise_py(PyExc_ValueError, "delimiter must be a single ASCII character");
  config.delimiter = delimiter_text[0];
  if (names) config.categorical = std::move(*names);
  return self;
}

// A vector of a task that is about to be dropped, as a one- or two-dimensional NumPy array that
// takes its storage over instead of copying it (a load can produce hundreds of megabytes). The task
// object is not const, so handing its storage on is sound; the task is not used afterwards.
template <class Out, class T, class Alloc>
py::array_t<Out> take_vector(const std::vector<T, Alloc>& values, std::vector<py::ssize_t> shape) {
  return adopt_vector<Out>(std::move(const_cast<std::vector<T, Alloc>&>(values)), std::move(shape));
}

py::array_t<double> take_matrix(Task& task) {
  const Matrix& x = task.x();
  return take_vector<double>(x.values(), {static_cast<py::ssize_t>(x.rows()), static_cast<py::ssize_t>(x.cols())});
}

// Feature names as a list of str.
py::list names_list(const std::vector<std::string>& names) {
  py::list out;
  for (const auto& name : names) out.append(py::str(name));
  return out;
}

py::tuple load_classif(PyCsvLoader& self) {
  SharedBorrow guard(self.borrow);
  auto result = without_gil([&] { return data::CsvLoader::load_classif(self.config); });
  ClassificationTask task = unwrap(std::move(result));
  // Labels are bounded by the task (far below 2^63), so their bits read as int64 are the same values.
  py::array_t<std::int64_t> y = take_vector<std::int64_t>(task.y(), {static_cast<py::ssize_t>(task.y().size())});
  py::list names = names_list(task.feature_names());
  return py::make_tuple(take_matrix(task), std::move(y), std::move(names));
}

py::tuple load_regress(PyCsvLoader& self) {
  SharedBorrow guard(self.borrow);
  auto result = without_gil([&] { return data::CsvLoader::load_regress(self.config); });
  RegressionTask task = unwrap(std::move(result));
  py::list names = names_list(task.feature_names());
  py::array_t<double> y = take_vector<double>(task.y(), {static_cast<py::ssize_t>(task.y().size())});
  return py::make_tuple(take_matrix(task), std::move(y), std::move(names));
}

constexpr const char* kCsvLoaderDoc = "CsvLoader(path, target, delimiter=..., max_rows=None, categorical=None)\n--\n\n";
constexpr const char* kLoadClassifDoc =
    "load_classif($self)\n--\n\nLoad as a classification task. Returns `(x, y, feature_names)` where\n"
    "`y` is integer class labels.";
constexpr const char* kLoadRegressDoc =
    "load_regress($self)\n--\n\nLoad as a regression task. Returns `(x, y, feature_names)` where `y`\n"
    "is continuous values.";

void register_csv_loader(py::module_& m) {
  define_plain_class<PyCsvLoader>(m, "CsvLoader", kCsvLoaderDoc, &make_csv_loader)
      .def("load_classif", &load_classif, kLoadClassifDoc)
      .def("load_regress", &load_regress, kLoadRegressDoc);
}

}  // namespace

TORVO_REGISTER_MEMBER(CsvLoader, register_csv_loader);

}  // namespace torvo::bind
