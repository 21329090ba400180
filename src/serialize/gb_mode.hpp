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

// Reads either form: a variant name as a string (unit variants only) or a one-key object whose
// value is null or {} for a unit variant, and {"n_classes": K} or [K] for MultiClassif. `type_name`
// is the record's own name of its mode type in the texts ("GBMode", "XGBMode", ...). `type_expected`,
// when given, is the expected text of a MultiClassif of the wrong JSON type (the bare name included)
// in place of "struct variant {type_name}::MultiClassif".
Result<GBMode> read_gb_mode(JsonReader& r, std::string_view type_name, std::string_view type_expected = {});

}  // namespace torvo
