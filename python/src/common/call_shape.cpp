/*
 * Reads a parameter list from a docstring's text signature into a CallShape, then checks a
 * vectorcall's positional count and keyword names against that shape. parse_text_signature fills
 * the shape, and check_call tests a call against it, raising TypeErrors with fixed wording.
 * Keyword and positional arguments fill the same slots, named in signature order.
 */
#include "common/call_shape.hpp"

#include "common/errors.hpp"

namespace torvo::bind {

namespace {

// Only spaces are trimmed; tabs and newlines stay.
std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The parameters between the outer parentheses, split at commas outside brackets and quotes.
std::vector<std::string_view> split_parameters(std::string_view inside) {
  std::vector<std::string_view> out;
  // depth counts open brackets so that a comma inside a default does not split. quote holds the
  // opening quote character, and a backslash skips the next character so an escaped quote does not
  // close it. For example, "a, b=(1, 2), c='x,y'" gives three parameters.
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    const char c = inside[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(trim(inside.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The last piece is kept only if it is non-empty, so "a, b," gives two parameters and an empty
  // list gives none.
  if (!trim(inside.substr(start)).empty()) out.push_back(trim(inside.substr(start)));
  return out;
}

}  // namespace

bool parse_text_signature(std::string_view doc, CallShape& shape) {
  // block_end is the closing parenthesis just before the "--" separator, so parentheses inside
  // defaults do not end the list. The first '(' must come before it.
  const auto block_end = doc.find(")\n--\n\n");
  if (block_end == std::string_view::npos) return false;
  const auto open = doc.find('(');
  if (open == std::string_view::npos || open > block_end) return false;
  // The shape is reset only after the marker is found, so when this returns false the caller's
  // shape is left as it was.
  shape = CallShape{};
  bool keyword_only = false;
  for (std::string_view p : split_parameters(doc.substr(open + 1, block_end - open - 1))) {
    // The "/" marker is ignored, so parameters before it may still be passed by keyword.
    if (p.starts_with("$") || p == "/") continue;
    if (p == "*") {
      keyword_only = true;
    } else if (p.starts_with("**")) {
      shape.var_keyword = true;
    } else if (p.starts_with("*")) {
      shape.var_positional = true;
      // After "*args", as after a bare "*", later names no longer count toward n_required.
      keyword_only = true;
    } else {
      const auto eq = p.find('=');
      // n_required counts only the unbroken run of leading names without a default. The comparison
      // fails as soon as one defaulted name has been added. "(k, max_iter=300, n_init=10,
      // seed=42)" gives 1.
      if (eq == std::string_view::npos && !keyword_only && shape.n_required == shape.names.size()) ++shape.n_required;
      // Keyword-only parameters do not occur in this module; they are treated as positional ones.
      shape.names.emplace_back(trim(p.substr(0, eq)));
    }
  }
  return true;
}

void refuse_surplus_positional(const std::string& callee, std::size_t most, std::size_t given) {
  raise_py(PyExc_TypeError, callee + "() takes at most " + std::to_string(most) + " positional argument" +
                                (most == 1 ? "" : "s") + " (" + std::to_string(given) + " given)");
}

void refuse_unexpected_keyword(const std::string& callee, const std::string& key) {
  raise_py(PyExc_TypeError, callee + "() got an unexpected keyword argument '" + key + "'");
}

void refuse_repeated(const std::string& callee, const std::string& key) {
  raise_py(PyExc_TypeError, callee + "() got multiple values for argument '" + key + "'");
}

void refuse_missing(const std::string& callee, const std::string& name) {
  raise_py(PyExc_TypeError, callee + "() missing required argument '" + name + "'");
}

void check_call(const std::string& callee, const CallShape& shape, Py_ssize_t nargs, PyObject* kwnames) {
  const auto n_positional = static_cast<std::size_t>(nargs);
  // With *args any number of positional arguments passes. Otherwise five arguments against four
  // names raise "takes at most 4 positional arguments (5 given)".
  if (!shape.var_positional && n_positional > shape.names.size())
    refuse_surplus_positional(callee, shape.names.size(), n_positional);
  const Py_ssize_t n_keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  std::vector<bool> given(shape.names.size(), false);
  // Positional arguments fill the first names in order; with *args, any beyond the names fill
  // nothing.
  for (std::size_t i = 0; i < n_positional && i < given.size(); ++i) given[i] = true;
  for (Py_ssize_t k = 0; k < n_keywords; ++k) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(kwnames, k), &size);
    // A keyword name that cannot be read as UTF-8 leaves its error pending, and that error is
    // thrown unchanged.
    if (text == nullptr) throw py::error_already_set();
    const std::string key(text, static_cast<std::size_t>(size));
    std::size_t i = 0;
    while (i < shape.names.size() && shape.names[i] != key) ++i;
    if (i == shape.names.size()) {
      // An unknown name is let through only when the shape has **kwargs.
      if (shape.var_keyword) continue;
      refuse_unexpected_keyword(callee, key);
    }
    // A keyword that names a slot already filled by position or by an earlier keyword raises "got
    // multiple values".
    if (given[i]) refuse_repeated(callee, key);
    given[i] = true;
  }
  // Only the first n_required slots must be filled; the first empty one in order is the one
  // reported.
  for (std::size_t i = 0; i < shape.n_required; ++i)
    if (!given[i]) refuse_missing(callee, shape.names[i]);
}

}  // namespace torvo::bind
