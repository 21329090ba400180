#include "common/method_descriptors.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace torvo::bind {

namespace {

constexpr std::size_t kMaxMethods = 1024;

// The pybind11 function each trampoline forwards to.
std::array<PyObject*, kMaxMethods> g_targets{};
std::size_t g_used = 0;

bool is_initialised(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  for (auto v_h : py::detail::values_and_holders(inst)) {
    if (!v_h.holder_constructed()) return false;
  }
  return true;
}

PyObject* forward(std::size_t slot, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!is_initialised(self)) {
    PyErr_Format(PyExc_TypeError, "%s object is not initialised: its __init__ was not called",
                 Py_TYPE(self)->tp_name);
    return nullptr;
  }
  const Py_ssize_t n_keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  std::vector<PyObject*> all(static_cast<std::size_t>(nargs + n_keywords + 1));
  all[0] = self;
  for (Py_ssize_t i = 0; i < nargs + n_keywords; ++i) all[static_cast<std::size_t>(i + 1)] = args[i];
  return PyObject_Vectorcall(g_targets[slot], all.data(), static_cast<std::size_t>(nargs + 1), kwnames);
}

template <std::size_t I>
PyObject* trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return forward(I, self, args, nargs, kwnames);
}

template <std::size_t... I>
constexpr std::array<_PyCFunctionFastWithKeywords, sizeof...(I)> make_trampolines(std::index_sequence<I...>) {
  return {&trampoline<I>...};
}

const auto kTrampolines = make_trampolines(std::make_index_sequence<kMaxMethods>{});

// A method descriptor on `type` that forwards to `function` (an unbound pybind11 function).
py::object make_descriptor(py::handle type, const std::string& name, py::handle function) {
  if (g_used == kMaxMethods) throw std::runtime_error("too many methods for the descriptor table");
  const std::size_t slot = g_used++;
  g_targets[slot] = function.inc_ref().ptr();
  // The raw docstring: __doc__ would hide the text-signature lines the descriptor needs.
  const char* doc = PyCFunction_Check(function.ptr())
                        ? reinterpret_cast<PyCFunctionObject*>(function.ptr())->m_ml->ml_doc
                        : nullptr;
  // The definition lives as long as the process, like the type itself.
  auto* def = new PyMethodDef{};
  def->ml_name = (new std::string(name))->c_str();
  def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kTrampolines[slot]));
  def->ml_flags = METH_FASTCALL | METH_KEYWORDS;
  def->ml_doc = doc == nullptr ? nullptr : (new std::string(doc))->c_str();
  PyObject* descriptor = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), def);
  if (descriptor == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(descriptor);
}

}  // namespace

void install_method_descriptors(py::handle type) {
  // Collect first: the class dictionary is changed below.
  std::vector<std::pair<std::string, py::object>> members;
  // The class namespace is a mappingproxy, not a dict: walk its items.
  for (auto item : type.attr("__dict__").attr("items")()) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    members.emplace_back(pair[0].cast<std::string>(), py::reinterpret_borrow<py::object>(pair[1]));
  }
  py::object property_type = py::module_::import("builtins").attr("property");
  for (auto& [name, value] : members) {
    if (name.rfind("__", 0) == 0) continue;
    if (PyInstanceMethod_Check(value.ptr())) {
      py::handle function = PyInstanceMethod_GET_FUNCTION(value.ptr());
      type.attr(name.c_str()) = make_descriptor(type, name, function);
    } else if (py::isinstance(value, property_type) && value.attr("fset").is_none()) {
      py::object getter = value.attr("fget");
      if (PyInstanceMethod_Check(getter.ptr())) getter = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(getter.ptr()));
      if (!PyCFunction_Check(getter.ptr())) continue;
      py::object doc = value.attr("__doc__");
      type.attr(name.c_str()) = property_type(make_descriptor(type, name, getter), py::none(), py::none(), doc);
    }
  }
}

}  // namespace torvo::bind
