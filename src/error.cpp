/*
 * Creates TorvoError values by kind and renders them in two ways. display gives the user-facing
 * message with a prefix for each kind. debug gives the kind name with its payload in a structured
 * form. Each factory sets only the fields its kind uses: dimension_mismatch carries two numbers
 * instead of text, and io_os carries the OS code along with its strerror text.
 */
#include "error.hpp"

#include <cstring>

#include "platform/number_text.hpp"

namespace torvo {

TorvoError TorvoError::dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
  TorvoError e(Kind::DimensionMismatch, {});
  e.expected_ = expected;
  e.got_ = got;
  return e;
}
TorvoError TorvoError::empty_dataset() { return {Kind::EmptyDataset, {}}; }
TorvoError TorvoError::unknown_target(std::string text) { return {Kind::UnknownTarget, std::move(text)}; }
TorvoError TorvoError::not_trained() { return {Kind::NotTrained, {}}; }
TorvoError TorvoError::invalid_parameter(std::string text) {
  return {Kind::InvalidParameter, std::move(text)};
}
TorvoError TorvoError::non_finite_parameters(std::string text) {
  // Shares the InvalidParameter kind, so display and debug show it exactly as they show
  // invalid_parameter; only the non_finite_fit_ flag tells the two apart.
  TorvoError e(Kind::InvalidParameter, std::move(text));
  e.non_finite_fit_ = true;
  return e;
}
TorvoError TorvoError::feature_not_found(std::string text) {
  return {Kind::FeatureNotFound, std::move(text)};
}
TorvoError TorvoError::io_os(int os_code) {
  // The message joins the strerror text and the code as "text (os error N)"; os_code_ is what
  // debug later checks to choose its Os form.
  TorvoError e(Kind::Io, std::string(std::strerror(os_code)) + " (os error " + std::to_string(os_code) + ")");
  e.os_code_ = os_code;
  return e;
}
TorvoError TorvoError::io_message(std::string text) { return {Kind::Io, std::move(text)}; }
TorvoError TorvoError::csv(std::string text) { return {Kind::Csv, std::move(text)}; }
TorvoError TorvoError::json(std::string text) { return {Kind::Json, std::move(text)}; }
TorvoError TorvoError::incompatible_prediction(std::string text) {
  return {Kind::IncompatiblePrediction, std::move(text)};
}
TorvoError TorvoError::numerical(std::string text) { return {Kind::NumericalError, std::move(text)}; }
TorvoError TorvoError::other(std::string text) { return {Kind::Other, std::move(text)}; }

// Each kind gets its own prefix, except Other, which returns its text bare. The return after the
// switch is reached only for a value outside the enumerators.
std::string TorvoError::display() const {
  switch (kind_) {
    case Kind::DimensionMismatch:
      // For example, dimension_mismatch(3, 5) reads "dimension mismatch: expected 3, got 5".
      return "dimension mismatch: expected " + std::to_string(expected_) + ", got " + std::to_string(got_);
    case Kind::EmptyDataset: return "empty dataset";
    case Kind::UnknownTarget: return "unknown target column: " + text_;
    case Kind::NotTrained: return "model not trained";
    case Kind::InvalidParameter: return "invalid parameter: " + text_;
    case Kind::FeatureNotFound: return "feature '" + text_ + "' not found";
    case Kind::Io: return "I/O error: " + text_;
    case Kind::Csv: return "CSV error: " + text_;
    case Kind::Json: return "JSON error: " + text_;
    case Kind::IncompatiblePrediction: return "incompatible prediction: " + text_;
    case Kind::NumericalError: return "numerical error: " + text_;
    case Kind::Other: return text_;
  }
  return text_;
}

namespace {
// Gives the enumerator names as spelled in code; debug uses them as the leading word of its
// output.
const char* kind_name(TorvoError::Kind kind) {
  switch (kind) {
    case TorvoError::Kind::DimensionMismatch: return "DimensionMismatch";
    case TorvoError::Kind::EmptyDataset: return "EmptyDataset";
    case TorvoError::Kind::UnknownTarget: return "UnknownTarget";
    case TorvoError::Kind::NotTrained: return "NotTrained";
    case TorvoError::Kind::InvalidParameter: return "InvalidParameter";
    case TorvoError::Kind::FeatureNotFound: return "FeatureNotFound";
    case TorvoError::Kind::Io: return "Io";
    case TorvoError::Kind::Csv: return "Csv";
    case TorvoError::Kind::Json: return "Json";
    case TorvoError::Kind::IncompatiblePrediction: return "IncompatiblePrediction";
    case TorvoError::Kind::NumericalError: return "NumericalError";
    case TorvoError::Kind::Other: return "Other";
  }
  return "Other";
}
}  // namespace

std::string TorvoError::debug() const {
  std::string name = kind_name(kind_);
  switch (kind_) {
    case Kind::DimensionMismatch:
      return name + " { expected: " + std::to_string(expected_) + ", got: " + std::to_string(got_) + " }";
    case Kind::EmptyDataset:
    // These two kinds carry no text, so only the name is shown.
    case Kind::NotTrained: return name;
    case Kind::Io:
      // Only a non-negative os_code_ selects the Os form, which rebuilds the message from strerror
      // rather than text_. Any other Io error shows text_ in the Custom form.
      if (os_code_ >= 0) {
        return name + "(Os { code: " + std::to_string(os_code_) + ", message: " +
               quoted_debug(std::strerror(os_code_)) + " })";
      }
      return name + "(Custom { error: " + quoted_debug(text_) + " })";
    // Every remaining kind, including Other and InvalidParameter, shows its text through
    // quoted_debug inside parentheses after the name.
    default: return name + "(" + quoted_debug(text_) + ")";
  }
}

}  // namespace torvo
