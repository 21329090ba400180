#include "serialize/serializable_model.hpp"

#include <string>

namespace torvo {

// Defined here, where the record type is complete: a model has no record unless it says so.
std::unique_ptr<SerializableModel> TrainedModel::to_serializable() const { return nullptr; }

TorvoError record_fault(std::string_view model_type, std::string_view text) {
  return TorvoError::json("invalid " + std::string(model_type) + " record: " + std::string(text));
}

}  // namespace torvo
