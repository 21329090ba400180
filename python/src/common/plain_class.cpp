#include "common/plain_class.hpp"

#include <deque>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "common/call_shape.hpp"
#include "common/method_descriptors.hpp"

namespace torvo::bind {

namespace plain {

namespace {

struct Instance {
  PyObject_HEAD
  ObjectState* state;  // null only between allocation and the end of construction
};

// What a plain type needs beside its type object; never destroyed (types live for the process).
struct TypeRecord {
  std::string qualified_name;  // PyType_Spec keeps pointing at it
  std::string doc;
  StateFactory make;
};

std::unordered_map<PyTypeObject*, const TypeRecord*>& records() {
  static auto* map = new std::unordered_map<PyTypeObject*, const TypeRecord*>();
  return *map;
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    const TypeRecord& record = *records().at(type);
    auto positional = py::reinterpret_borrow<py::args>(args);
    auto keywords = kwargs ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs();
    std::unique_ptr<ObjectState> state = record.make(positional, keywords);
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<Instance*>(self)->state = state.release();
    return self;
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

void destroy(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<Instance*>(self)->state;
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

// The class's `__new__`: objects are made only by calling the class.
PyObject* refuse_new(PyObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) {
  PyObject* name = PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type));
  if (name == nullptr) return nullptr;
  PyErr_Format(PyExc_TypeError, "%U.__new__() makes no object; call %U(...) to make one", name, name);
  Py_DECREF(name);
  return nullptr;
}

PyMethodDef kRefuseNew = {"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&refuse_new)),
                          METH_VARARGS | METH_KEYWORDS,
                          "__new__($type, *args, **kwargs)\n--\n\nRefused: call the class to make an object."};

// Sets an entry of the class dictionary of an immutable type (setattr is refused for those). A
// member name may be declared once; `replace` is for the entries every type starts with.
void set_entry(py::handle type, const char* name, py::handle value, bool replace = false) {
  auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());
  if (!replace && PyDict_GetItemString(t->tp_dict, name) != nullptr)
    throw std::runtime_error(std::string("member declared twice: ") + name);
  if (PyDict_SetItemString(t->tp_dict, name, value.ptr()) != 0) throw py::error_already_set();
  PyType_Modified(t);
}

// The text after the signature block of a stored docstring.
std::string_view documentation_text(std::string_view doc) {
  const auto separator = doc.find("\n--\n\n");
  return separator == std::string_view::npos ? doc : doc.substr(separator + 5);
}

}  // namespace

py::object create_type(py::module_& m, const std::string& name, const std::string& doc, StateFactory make) {
  static auto* kept = new std::deque<TypeRecord>();
  const std::string module_name = py::str(m.attr("__name__"));
  TypeRecord& record = kept->emplace_back(TypeRecord{module_name + "." + name, doc, std::move(make)});

  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&construct)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&destroy)},
      {Py_tp_doc, const_cast<char*>(record.doc.c_str())},
      {0, nullptr},
  };
  PyType_Spec spec = {record.qualified_name.c_str(), static_cast<int>(sizeof(Instance)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  PyObject* made = PyType_FromSpec(&spec);
  if (made == nullptr) throw py::error_already_set();
  auto type = py::reinterpret_steal<py::object>(made);
  records()[reinterpret_cast<PyTypeObject*>(made)] = &record;

  PyObject* refuse = PyCFunction_NewEx(&kRefuseNew, made, nullptr);
  if (refuse == nullptr) throw py::error_already_set();
  set_entry(type, "__new__", py::reinterpret_steal<py::object>(refuse), true);
  // Without documentation text the class has no docstring at all (rather than '').
  if (documentation_text(record.doc).empty()) set_entry(type, "__doc__", py::none(), true);

  m.attr(name.c_str()) = type;
  return type;
}

ObjectState* state_of(PyObject* obj) {
  // Every plain type, and only those, is torn down by `destroy`.
  if (Py_TYPE(obj)->tp_dealloc != &destroy) return nullptr;
  return reinterpret_cast<Instance*>(obj)->state;
}

bool is_plain_type(py::handle type) {
  return PyType_Check(type.ptr()) && reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dealloc == &destroy;
}

namespace {
// pybind11 hands a method out wrapped as an instance method; the descriptor wants the function.
py::handle unwrap_method(py::handle function) {
  return PyInstanceMethod_Check(function.ptr()) ? py::handle(PyInstanceMethod_GET_FUNCTION(function.ptr()))
                                                : function;
}
}  // namespace

void add_method(py::handle type, const char* name, py::handle function) {
  set_entry(type, name, plain_method_descriptor(type, name, unwrap_method(function)));
}

void add_static(py::handle type, const char* name, py::handle function) {
  py::object static_method = py::reinterpret_steal<py::object>(PyStaticMethod_New(
      plain_static_function(type, name, function).ptr()));
  if (!static_method) throw py::error_already_set();
  set_entry(type, name, static_method);
}

void add_readonly(py::handle type, const char* name, py::handle getter, const char* doc) {
  py::object property_type = py::module_::import("builtins").attr("property");
  py::object descriptor = plain_method_descriptor(type, name, unwrap_method(getter));
  set_entry(type, name, property_type(descriptor, py::none(), py::none(), py::str(doc)));
}

}  // namespace plain

std::vector<py::handle> bind_arguments(const std::string& callee, const std::vector<std::string>& names,
                                       std::size_t n_required, const py::args& args, const py::kwargs& kwargs) {
  if (args.size() > names.size()) refuse_surplus_positional(callee, names.size(), args.size());
  std::vector<py::handle> given(names.size());
  for (std::size_t i = 0; i < args.size(); ++i) given[i] = args[i];
  for (auto item : kwargs) {
    const std::string key = py::str(item.first);
    std::size_t i = 0;
    while (i < names.size() && names[i] != key) ++i;
    if (i == names.size()) refuse_unexpected_keyword(callee, key);
    if (given[i]) refuse_repeated(callee, key);
    given[i] = item.second;
  }
  for (std::size_t i = 0; i < n_required; ++i)
    if (!given[i]) refuse_missing(callee, names[i]);
  return given;
}

}  // namespace torvo::bind
