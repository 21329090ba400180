// The parameter list of a member or function, read from its text signature, and the refusal of a
// call that does not fit it. Every class call, method and module function refuses a missing,
// surplus, unknown or repeated argument with the same TypeError texts, before any conversion.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace torvo::bind {

struct CallShape {
  std::vector<std::string> names;  // parameters that take a value by position or keyword, in order
  std::size_t n_required = 0;      // the first n_required names have no default
  bool var_positional = false;     // *args
  bool var_keyword = false;        // **kwargs
};

// The shape written in a docstring that begins "name(params)\n--\n\n"; "$self" and "$type" are
// not parameters of a call. A docstring without a text signature gives nothing.
bool parse_text_signature(std::string_view doc, CallShape& shape);

// The TypeError texts; `callee` is how the call is named ("RandomForest", "RandomForest.fit").
[[noreturn]] void refuse_surplus_positional(const std::string& callee, std::size_t most, std::size_t given);
[[noreturn]] void refuse_unexpected_keyword(const std::string& callee, const std::string& key);
[[noreturn]] void refuse_repeated(const std::string& callee, const std::string& key);
[[noreturn]] void refuse_missing(const std::string& callee, const std::string& name);

// Refuses a vectorcall (nargs positional arguments, then the keyword names) that does not fit.
void check_call(const std::string& callee, const CallShape& shape, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace torvo::bind
