#include "common/method_descriptors.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "common/call_shape.hpp"
#include "common/plain_class.hpp"

namespace py = pybind11;

namespace torvo::bind {

namespace {

constexpr std::size_t kMaxMethods = 1024;

// Who the forwarded call receives first.
enum class Receiver {
  PlainInstance,     // an instance of a plain class
  Pybind11Instance,  // an instance of a class created by pybind11
  None,              // a static function: the arguments pass unchanged
};

struct Target {
  PyObject* function = nullptr;  // the pybind11 function each trampoline forwards to
  Receiver receiver = Receiver::None;
  // How messages name the call ("RandomForest.fit") and the parameters its text signature lists:
  // a call that does not fit is refused with the class call's texts, not the binding layer's.
  std::string callee;
  CallShape shape;
  bool has_shape = false;
};

std::array<Target, kMaxMethods> g_targets{};
std::size_t g_used = 0;

bool pybind11_instance_initialised(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  for (auto v_h : py::detail::values_and_holders(inst)) {
    if (!v_h.holder_constructed()) return false;
  }
  return true;
}

bool initialised(Receiver receiver, PyObject* self) {
  if (receiver == Receiver::PlainInstance) return plain::state_of(self) != nullptr;
  return pybind11_instance_initialised(self);
}

bool fits(const Target& target, Py_ssize_t nargs, PyObject* kwnames) {
  if (!target.has_shape) return true;
  try {
    check_call(target.callee, target.shape, nargs, kwnames);
    return true;
  } catch (py::error_already_set& e) {
    e.restore();
    return false;
  }
}

PyObject* forward(std::size_t slot, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Target& target = g_targets[slot];
  if (!fits(target, nargs, kwnames)) return nullptr;
  if (target.receiver == Receiver::None) {
    return PyObject_Vectorcall(target.function, args, static_cast<std::size_t>(nargs), kwnames);
  }
  if (!initialised(target.receiver, self)) {
    PyErr_Format(PyExc_TypeError, "%s object is not initialised", Py_TYPE(self)->tp_name);
    return nullptr;
  }
  const Py_ssize_t n_keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  const auto total = static_cast<std::size_t>(nargs + n_keywords + 1);
  // Members take a handful of arguments: the common case needs no allocation.
  std::array<PyObject*, 16> small;
  std::vector<PyObject*> large;
  PyObject** all = small.data();
  if (total > small.size()) {
    large.resize(total);
    all = large.data();
  }
  all[0] = self;
  for (Py_ssize_t i = 0; i < nargs + n_keywords; ++i) all[i + 1] = args[i];
  return PyObject_Vectorcall(target.function, all, static_cast<std::size_t>(nargs + 1), kwnames);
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

// A method definition named `name` whose trampoline forwards to `function` (an unbound pybind11
// function); it lives as long as the process, like the types.
PyMethodDef* forwarding_definition(const std::string& callee, const std::string& name, py::handle function,
                                   Receiver receiver) {
  if (g_used == kMaxMethods) throw std::runtime_error("too many methods for the descriptor table");
  const std::size_t slot = g_used++;
  // The raw docstring: __doc__ would hide the text-signature lines the descriptor needs.
  const char* doc = PyCFunction_Check(function.ptr())
                        ? reinterpret_cast<PyCFunctionObject*>(function.ptr())->m_ml->ml_doc
                        : nullptr;
  Target& target = g_targets[slot];
  target = Target{function.inc_ref().ptr(), receiver, callee};
  target.has_shape = doc != nullptr && parse_text_signature(doc, target.shape);
  auto* def = new PyMethodDef{};
  def->ml_name = (new std::string(name))->c_str();
  def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kTrampolines[slot]));
  def->ml_flags = METH_FASTCALL | METH_KEYWORDS;
  def->ml_doc = doc == nullptr ? nullptr : (new std::string(doc))->c_str();
  return def;
}

// "Class.member" for the messages of a refused call.
std::string member_callee(py::handle type, const std::string& name) {
  return py::str(type.attr("__name__")).cast<std::string>() + "." + name;
}

py::object method_descriptor(py::handle type, const std::string& name, py::handle function, Receiver receiver) {
  PyMethodDef* def = forwarding_definition(member_callee(type, name), name, function, receiver);
  PyObject* descriptor = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), def);
  if (descriptor == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(descriptor);
}

}  // namespace

py::object plain_method_descriptor(py::handle type, const std::string& name, py::handle function) {
  return method_descriptor(type, name, function, Receiver::PlainInstance);
}

py::object plain_static_function(py::handle type, const std::string& name, py::handle function) {
  PyMethodDef* def = forwarding_definition(member_callee(type, name), name, function, Receiver::None);
  // Unbound (no __self__), so help() lists it as the class's own function.
  PyObject* made = PyCFunction_NewEx(def, nullptr, nullptr);
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

py::object plain_module_function(const std::string& module_name, const std::string& name, py::handle function) {
  PyMethodDef* def = forwarding_definition(name, name, function, Receiver::None);
  // Unbound (no __self__) and owned by the package: help() shows a function of the module.
  py::str owner(module_name);
  PyObject* made = PyCFunction_NewEx(def, nullptr, owner.ptr());
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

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
      type.attr(name.c_str()) = method_descriptor(type, name, function, Receiver::Pybind11Instance);
    } else if (py::isinstance(value, property_type) && value.attr("fset").is_none()) {
      py::object getter = value.attr("fget");
      if (PyInstanceMethod_Check(getter.ptr()))
        getter = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(getter.ptr()));
      if (!PyCFunction_Check(getter.ptr())) continue;
      py::object doc = value.attr("__doc__");
      type.attr(name.c_str()) = property_type(method_descriptor(type, name, getter, Receiver::Pybind11Instance),
                                              py::none(), py::none(), doc);
    }
  }
}

}  // namespace torvo::bind
