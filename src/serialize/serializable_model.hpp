// The model-file record of one trained model. A record is itself a trained model, so a loaded
// model predicts like a fitted one.
#pragma once

#include <string_view>

#include "learner/learner.hpp"

namespace torvo {

class SerializableModel : public TrainedModel {
 public:
  // The record kind written as "model_type".
  virtual std::string_view model_type() const = 0;
};

}  // namespace torvo
