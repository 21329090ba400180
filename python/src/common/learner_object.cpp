/*
 * Gives members the learner object's trained model, raising RuntimeError with the not-fitted text
 * while none is held.
 */
#include "common/learner_object.hpp"

#include "common/errors.hpp"

namespace torvo::bind {

namespace {
constexpr const char* kNotFitted = "Model not fitted. Call fit() first.";
}  // namespace

const TrainedModel& fitted_model(const LearnerObject& obj) {
  if (!obj.model) raise_py(PyExc_RuntimeError, kNotFitted);
  return *obj.model;
}

}  // namespace torvo::bind
