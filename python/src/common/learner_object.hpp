// The state behind every learner object, and its fitted model for the members that need one.
#pragma once

#include <memory>

#include "common/borrow.hpp"
#include "common/learner_params.hpp"
#include "common/plain_class.hpp"
#include "learner/learner.hpp"

namespace torvo::bind {

// State of every learner object: hyperparameters, the trained model (empty until fit or load), the
// classification flag and the borrow flag. Each class derives an empty type of its own.
struct LearnerObject : ObjectState {
  Params params;
  std::unique_ptr<TrainedModel> model;
  bool is_classif = false;
  BorrowFlag borrow;
};

// RuntimeError "Model not fitted. Call fit() first." when empty.
const TrainedModel& fitted_model(const LearnerObject& obj);

}  // namespace torvo::bind
