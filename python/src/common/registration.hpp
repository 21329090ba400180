// Self-registration of module members: each binding file registers a function that adds its class
// or function to the module under a name; module.cpp adds them in the module's fixed order.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <string>

namespace torvo::bind {

namespace py = pybind11;
using RegisterFn = void (*)(py::module_&);

std::map<std::string, RegisterFn>& member_registry();

struct MemberRegistrar {
  MemberRegistrar(const char* name, RegisterFn fn) { member_registry().emplace(name, fn); }
};

}  // namespace torvo::bind

// TORVO_REGISTER_MEMBER(DecisionTree, register_decision_tree) in exactly one binding file.
#define TORVO_REGISTER_MEMBER(name, fn) \
  static const ::torvo::bind::MemberRegistrar torvo_registrar_##name(#name, fn)
