// The module's classes as plain CPython heap types whose only base is `object`.
//
// An instance is the object header and one pointer to its C++ state (a type derived from
// `ObjectState`). Calling the class builds the state (the type's tp_new), so there is no
// `__init__` to skip or to call twice; the class's `__new__` entry refuses to make an object on its
// own, so `Class.__new__(Class)` never yields an object. The class's text signature sits in the
// type's docstring ("Name(params)\n--\n\n" then the text); an empty text gives `__doc__` None.
//
// Members are CPython method descriptors, read-only properties and static methods whose bodies
// are pybind11 functions: pybind11 still parses and converts the arguments and translates C++
// exceptions, and a parameter `State&` receives the instance's state. Nothing of pybind11 shows in
// the class dictionary.
//
//   struct LoaderState : ObjectState { ... };
//   auto cls = define_plain_class<LoaderState>(m, "Loader", "Loader(path)\n--\n\n", make_loader);
//   cls.def("load", [](LoaderState& self) { ... }, "load($self)\n--\n\n...");
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace torvo::bind {

namespace py = pybind11;

// The C++ state of one instance of a plain class.
struct ObjectState {
  virtual ~ObjectState() = default;
};

// Builds the state of a new object from the arguments of the class call; raises a Python exception
// (py::error_already_set) to refuse them.
using StateFactory = std::function<std::unique_ptr<ObjectState>(const py::args&, const py::kwargs&)>;

namespace plain {

// Creates the type `name` in `m` (named "{module}.{name}") with `doc` as its stored docstring.
py::object create_type(py::module_& m, const std::string& name, const std::string& doc, StateFactory make);
// The state of `obj`, or null when `obj` is no instance of a plain class.
ObjectState* state_of(PyObject* obj);
bool is_plain_type(py::handle type);
// The state of `obj` as a `State`; TypeError when `obj` holds no such state.
template <class State>
State& state_as(py::handle obj) {
  auto* state = dynamic_cast<State*>(state_of(obj.ptr()));
  if (state == nullptr) {
    PyErr_Format(PyExc_TypeError, "unexpected object of type %s", Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
  }
  return *state;
}
// Adds a member to `type`; `function` is a pybind11 function whose first parameter is the instance
// (for methods and getters). A name may be given once.
void add_method(py::handle type, const char* name, py::handle function);
void add_static(py::handle type, const char* name, py::handle function);
void add_readonly(py::handle type, const char* name, py::handle getter, const char* doc);

}  // namespace plain

// A plain class under construction; members are declared like pybind11's class members.
template <class State>
class ClassBuilder : public py::object {
 public:
  explicit ClassBuilder(py::object type) : py::object(std::move(type)) {}

  template <class F, class... Extra>
  ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function function(std::forward<F>(f), py::name(name), py::is_method(*this), extra...);
    plain::add_method(*this, name, function);
    return *this;
  }

  template <class F, class... Extra>
  ClassBuilder& def_static(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function function(std::forward<F>(f), py::name(name), py::scope(*this), extra...);
    plain::add_static(*this, name, function);
    return *this;
  }

  template <class Getter>
  ClassBuilder& def_property_readonly(const char* name, Getter&& getter, const char* doc = "") {
    py::cpp_function function(std::forward<Getter>(getter), py::name(name), py::is_method(*this));
    plain::add_readonly(*this, name, function, doc);
    return *this;
  }
  template <class Getter>
  ClassBuilder& def_property_readonly(const char* name, Getter&& getter, const std::string& doc) {
    return def_property_readonly(name, std::forward<Getter>(getter), doc.c_str());
  }
};

// `make` builds the state from the class call's arguments.
template <class State, class Make>
ClassBuilder<State> define_plain_class(py::module_& m, const std::string& name, const std::string& doc, Make make) {
  static_assert(std::is_base_of_v<ObjectState, State>);
  StateFactory factory = [make = std::move(make)](const py::args& args,
                                                  const py::kwargs& kwargs) -> std::unique_ptr<ObjectState> {
    return make(args, kwargs);
  };
  return ClassBuilder<State>(plain::create_type(m, name, doc, std::move(factory)));
}

// The arguments of a call bound to `names` (by position, then keyword); an omitted one is a null
// handle. TypeError for a surplus, unknown or repeated argument and for a missing one of the first
// `n_required`. `callee` names the class in the messages.
std::vector<py::handle> bind_arguments(const std::string& callee, const std::vector<std::string>& names,
                                       std::size_t n_required, const py::args& args, const py::kwargs& kwargs);

}  // namespace torvo::bind

namespace pybind11::detail {

// A parameter `State&` (or `State*`) of a member receives the state of the instance it is called on.
template <class State>
class type_caster<State, std::enable_if_t<std::is_base_of_v<torvo::bind::ObjectState, State>>> {
 public:
  static constexpr auto name = const_name("object");

  bool load(handle src, bool /*convert*/) {
    value_ = dynamic_cast<State*>(torvo::bind::plain::state_of(src.ptr()));
    return value_ != nullptr;
  }

  template <class T>
  using cast_op_type = pybind11::detail::cast_op_type<T>;
  operator State*() { return value_; }
  operator State&() { return *value_; }

 private:
  State* value_ = nullptr;
};

}  // namespace pybind11::detail
