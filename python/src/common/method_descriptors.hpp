// CPython's own method descriptors and static functions in front of pybind11 functions.
//
// pybind11 keeps each method as a function whose __self__ is a capsule, so inspect treats it as
// already bound and drops a real parameter from the signature of a bound method. A method
// descriptor behaves like a method of a built-in type: its __text_signature__ comes from the same
// docstring, and inspect.signature(obj.fit) is right. The forwarding also refuses an object whose
// state was never built, which would otherwise reach uninitialised memory, and a call that does not
// fit the text signature, with the texts a class call gives (common/call_shape.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace torvo::bind {

// A method descriptor of the plain class `type` that calls `function` (a pybind11 function taking
// the instance first) with the instance prepended.
pybind11::object plain_method_descriptor(pybind11::handle type, const std::string& name, pybind11::handle function);
// A built-in function of `type` (for a static method) that calls `function` with the same arguments.
pybind11::object plain_static_function(pybind11::handle type, const std::string& name, pybind11::handle function);

// A built-in function of the module `module_name` (no __self__) that calls `function` with the
// same arguments: help() then shows a function of the module, not a method of pybind11's record.
pybind11::object plain_module_function(const std::string& module_name, const std::string& name,
                                       pybind11::handle function);

// Rewrites the methods and read-only properties of `type`, a class created by pybind11, in place.
void install_method_descriptors(pybind11::handle type);

}  // namespace torvo::bind
