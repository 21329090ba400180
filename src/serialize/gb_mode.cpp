/*
 * Writes and reads a boosting task mode in its model-file form. Writing emits a unit variant as
 * its bare name and MultiClassif as a nested one-key object. Reading accepts the bare name or a
 * one-key object, and the form's type name and options shape its error texts. Reading leans on the
 * JsonReader's peek, container and variant helpers and walks the map by hand.
 */
#include "serialize/gb_mode.hpp"

#include <string>

#include "serialize/variant_names.hpp"

namespace torvo {

void write_gb_mode(JsonWriter& w, const GBMode& mode) {
  switch (mode.variant) {
    case GBMode::Variant::Regression: w.write_string("Regression"); return;
    case GBMode::Variant::BinaryClassif: w.write_string("BinaryClassif"); return;
    case GBMode::Variant::MultiClassif:
      w.begin_object();
      w.key("MultiClassif");
      w.begin_object();
      w.key("n_classes");
      w.write_u64(mode.n_classes);
      w.end_object();
      w.end_object();
      return;
  }
}

namespace {

// Accepts the MultiClassif payload as a map or an array. Any other JSON type fails before
// read_struct runs, so the error names type_expected rather than the struct. Either way the one
// field is read as a u64.
Result<std::uint64_t> read_multi_classif_value(JsonReader& r, const std::string& expected,
                                               std::string_view type_expected, bool surplus_in_sequence) {
  static constexpr JsonField kFields[] = {{"n_classes"}};
  TORVO_TRY_ASSIGN(JsonKind kind, r.peek());
  if (kind != JsonKind::Object && kind != JsonKind::Array) return r.invalid_type(type_expected);
  std::uint64_t n_classes = 0;
  TORVO_TRY(r.read_struct(
      expected, kFields,
      [&](std::size_t) -> Status {
        TORVO_TRY_ASSIGN(n_classes, r.read_u64());
        return ok_status();
      },
      {.surplus_in_sequence = surplus_in_sequence}));
  return n_classes;
}

}  // namespace

Result<GBMode> read_gb_mode(JsonReader& r, const GBModeForm& form) {
  const std::string multi = "struct variant " + std::string(form.type_name) + "::MultiClassif";
  const std::string_view type_expected = form.type_expected.empty() ? std::string_view(multi) : form.type_expected;
  TORVO_TRY_ASSIGN(JsonKind kind, r.peek());
  if (kind == JsonKind::String) {
    TORVO_TRY_ASSIGN(std::string name, r.read_string());
    TORVO_TRY_ASSIGN(std::size_t index, r.variant_index(name, kBoostingModeVariantNames));
    if (index == 0) return GBMode::regression();
    if (index == 1) return GBMode::binary_classif();
    // MultiClassif carries a payload, so its name cannot stand alone as a bare string.
    return r.error("invalid type: unit variant, expected " + std::string(type_expected));
  }
  if (kind != JsonKind::Object) return r.invalid_type("string or map");
  TORVO_TRY(r.begin_object("string or map"));
  TORVO_TRY_ASSIGN(auto key, r.next_key());
  // For an empty map, next_key has already consumed the closing brace, so offset() - 1 points at
  // it.
  if (!key) return r.error_at(r.offset() - 1, "invalid value: map, expected map with a single key");
  TORVO_TRY_ASSIGN(std::size_t index, r.variant_index(*key, kBoostingModeVariantNames));
  GBMode mode;
  if (index == 2) {
    TORVO_TRY_ASSIGN(std::uint64_t n_classes, read_multi_classif_value(r, multi, type_expected, form.surplus_in_sequence));
    mode = GBMode::multi_classif(n_classes);
  } else {
    TORVO_TRY(r.read_unit_value());
    mode = index == 0 ? GBMode::regression() : GBMode::binary_classif();
  }
  // A second key is refused at the end of the first value, after that key's text has been read.
  const std::size_t after = r.offset();
  TORVO_TRY_ASSIGN(auto more, r.next_key());
  if (more) return r.error_at(after, "invalid value: map, expected map with a single key");
  return mode;
}

}  // namespace torvo
