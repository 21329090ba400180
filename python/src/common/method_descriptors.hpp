// Turns the instance methods and read-only properties of our classes into CPython's own method
// descriptors, after registration.
//
// pybind11 keeps each method as a function whose __self__ is a capsule, so inspect treats it as
// already bound and drops a real parameter from the signature of a bound method. A method
// descriptor behaves like a method of a built-in type: its __text_signature__ comes from the same
// docstring, and inspect.signature(obj.fit) is right. The trampoline also refuses an object whose
// __init__ never ran (Class.__new__(Class)), which would otherwise reach uninitialised memory.
#pragma once

#include <pybind11/pybind11.h>

namespace torvo::bind {

// Rewrites the methods and properties of `type` (a class created by pybind11) in place.
void install_method_descriptors(pybind11::handle type);

}  // namespace torvo::bind
