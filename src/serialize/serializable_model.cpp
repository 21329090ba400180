#include "serialize/serializable_model.hpp"

#include <string>

namespace torvo {

TorvoError record_fault(std::string_view model_type, std::string_view text) {
  return TorvoError::json("invalid " + std::string(model_type) + " record: " + std::string(text));
}

}  // namespace torvo
