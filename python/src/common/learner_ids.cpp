/*
 * Looks the identifier up in the registry and raises ValueError listing all valid identifiers when
 * the lookup fails.
 */
#include "common/learner_ids.hpp"

#include <Python.h>

#include <string>

#include "common/errors.hpp"
#include "registry/registry.hpp"

namespace torvo::bind {

void validate_learner_id(std::string_view id) {
  if (learner_from_id(id).ok()) return;
  raise_py(PyExc_ValueError,
           "unknown base learner id \"" + std::string(id) + "\"; valid ids: " + joined_learner_ids());
}

}  // namespace torvo::bind
