/*
 * Writes and reads the externally tagged tree leaf. The two writers emit the whole {"Leaf": {...}}
 * object directly. read_leaf_record reads only the inner variant through read_variant, where the
 * order of kLeafVariants fixes the indices (Class 0, Value 1).
 */
#include "serialize/leaf_record.hpp"

namespace torvo {

namespace {

constexpr std::string_view kLeafVariants[] = {"Class", "Value"};

}  // namespace

void write_class_leaf(JsonWriter& w, std::uint64_t label, std::span<const double> probabilities) {
  w.begin_object();
  w.key("Leaf");
  w.begin_object();
  w.key("Class");
  w.begin_array();
  w.write_u64(label);
  w.write_f64_list(probabilities);
  w.end_array();
  w.end_object();
  w.end_object();
}

void write_value_leaf(JsonWriter& w, double value) {
  w.begin_object();
  w.key("Leaf");
  w.begin_object();
  w.key("Value");
  w.write_f64(value);
  w.end_object();
  w.end_object();
}

Result<LeafRecord> read_leaf_record(JsonReader& r, std::string_view enum_expected, std::string_view class_expected) {
  LeafRecord leaf;
  TORVO_TRY(r.read_variant(enum_expected, kLeafVariants, [&](std::size_t variant) -> Status {
    // Index 1 is "Value"; read_variant passes only indices of kLeafVariants, so any other index is
    // "Class".
    if (variant == 1) {
      TORVO_TRY_ASSIGN(leaf.value, r.read_f64());
      return ok_status();
    }
    leaf.is_class = true;
    // Class is an array of exactly two values, the label and then the probabilities list; any
    // other length fails in read_tuple with class_expected in its message.
    return r.read_tuple(class_expected, 2, [&](std::size_t element) -> Status {
      if (element == 0) {
        TORVO_TRY_ASSIGN(leaf.label, r.read_u64());
      } else {
        TORVO_TRY_ASSIGN(leaf.probabilities, r.read_f64_list());
      }
      return ok_status();
    });
  }));
  return leaf;
}

}  // namespace torvo
