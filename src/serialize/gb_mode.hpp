// The task mode of a gradient-boosting model and its model-file form: "Regression",
// "BinaryClassif", or {"MultiClassif": {"n_classes": K}}.
#pragma once

#include <cstdint>
#include <string_view>

#include "error.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

struct GBMode {
  enum class Variant : std::uint8_t { Regression, BinaryClassif, MultiClassif };
  Variant variant = Variant::Regression;
  std::uint64_t n_classes = 0;  // MultiClassif only

  static GBMode regression() { return {Variant::Regression, 0}; }
  static GBMode binary_classif() { return {Variant::BinaryClassif, 0}; }
  static GBMode multi_classif(std::uint64_t n_classes) { return {Variant::MultiClassif, n_classes}; }

  bool is_classification() const { return variant != Variant::Regression; }
  // Scores per row: 1, 1, or n_classes.
  std::uint64_t n_scores() const { return variant == Variant::MultiClassif ? n_classes : 1; }

  bool operator==(const GBMode&) const = default;
};

void write_gb_mode(JsonWriter& w, const GBMode& mode);

// How one record names its mode type in the reader's texts.
struct GBModeForm {
  std::string_view type_name;  // "GBMode", "XGBMode", ...
  // The expected text of a MultiClassif of the wrong JSON type (the bare name included); empty:
  // "struct variant {type_name}::MultiClassif".
  std::string_view type_expected;
  // A MultiClassif array with surplus values reads "1 element in sequence"; otherwise it reads
  // like a short one.
  bool surplus_in_sequence = true;
};

inline constexpr GBModeForm kGBModeForm{"GBMode", {}, false};
inline constexpr GBModeForm kXGBModeForm{"XGBMode", {}, true};
inline constexpr GBModeForm kLGBModeForm{"LGBMode", {}, true};
inline constexpr GBModeForm kCBModeForm{"CBMode", "struct variant", true};

// Reads either form: a variant name as a string (unit variants only) or a one-key object whose
// value is null or {} for a unit variant (another value: "expected unit"), and {"n_classes": K} or
// [K] for MultiClassif.
Result<GBMode> read_gb_mode(JsonReader& r, const GBModeForm& form);

}  // namespace torvo
