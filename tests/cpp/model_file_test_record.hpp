// A record kind that exists only in the tests: it exercises every field shape the model file
// offers (numbers, texts, flags, a boosting mode, an array field, an optional value, nesting).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serialize/array_field.hpp"
#include "serialize/gb_mode.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/json_writer.hpp"
#include "serialize/record_kinds.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo::testing_support {

// A model record whose fields cover every value shape the model file writer offers; write_fields
// and read_test_record must agree on key names, and check rejects a count that disagrees with
// values.
class TestRecord : public SerializableModel {
 public:
  std::vector<double> values;
  std::string label;
  std::uint64_t count = 0;  // rule: equals values.size()
  bool flag = false;
  GBMode mode;
  std::vector<double> weights;  // written as an array field
  std::optional<double> scale;  // null when absent, or when not finite
  std::uint64_t depth = 0;      // written as this many nested empty arrays

  std::string_view model_type() const override { return "TestRecord"; }

  // Keys are written in the same order as the kFields table in read_test_record, whose index picks
  // the switch case, so a new field needs an entry in both places.
  void write_fields(JsonWriter& w) const override {
    w.key("values");
    w.write_f64_list(values);
    w.key("label");
    w.write_string(label);
    w.key("count");
    w.write_u64(count);
    w.key("flag");
    w.write_bool(flag);
    w.key("mode");
    write_gb_mode(w, mode);
    w.key("weights");
    write_vector_field(w, weights);
    w.key("scale");
    // A non-finite scale written as null reads back as absent, since the reader sets scale only
    // when the value is not null.
    if (scale) {
      w.write_f64_or_null(*scale);
    } else {
      w.write_null();
    }
    w.key("depth");
    // Depth 3 writes [[[]]]; depth 0 writes null instead of an empty array, which read_depth maps
    // back to 0.
    for (std::uint64_t i = 0; i < depth; ++i) w.begin_array();
    if (depth == 0) w.write_null();
    for (std::uint64_t i = 0; i < depth; ++i) w.end_array();
  }

  Status check() const override {
    // Enforces the rule on count, so a file whose count disagrees with its values list fails
    // check.
    if (count != values.size()) {
      return record_fault(model_type(), "count " + std::to_string(count) + " differs from the " +
                                            std::to_string(values.size()) + " values");
    }
    return ok_status();
  }

  Result<Prediction> predict(const Matrix& x) const override {
    // One zero per row of x and no second part, whatever the features hold.
    return Prediction(RegressionPrediction{std::vector<double>(x.rows(), 0.0), std::nullopt});
  }

  std::unique_ptr<SerializableModel> to_serializable() const override {
    // Copies the whole record, so the serializable form carries every field.
    return std::make_unique<TestRecord>(*this);
  }
};

// Reads the nested empty arrays of "depth" (or null for 0).
inline Result<std::uint64_t> read_depth(JsonReader& r) {
  TORVO_TRY_ASSIGN(bool was_null, r.read_null_if_present());
  if (was_null) return std::uint64_t{0};
  // Tracks the current nesting level and the deepest one seen; for [[[]]] the level goes 1, 2, 3,
  // then back down through three end-of-array answers to 0, returning 3.
  std::uint64_t deepest = 0;
  std::uint64_t level = 0;
  TORVO_TRY(r.begin_array("nested arrays"));
  ++level;
  deepest = level;
  while (level > 0) {
    TORVO_TRY_ASSIGN(bool more, r.next_element());
    // No more elements closes the current array, and the loop ends when the outermost one closes.
    if (!more) {
      --level;
      continue;
    }
    TORVO_TRY(r.begin_array("nested arrays"));
    ++level;
    deepest = std::max(deepest, level);
  }
  return deepest;
}

inline Result<std::unique_ptr<SerializableModel>> read_test_record(JsonReader& r) {
  // The switch cases below follow this order: index 0 is values and the default case takes index
  // 7, depth.
  static constexpr JsonField kFields[] = {{"values"}, {"label"}, {"count"}, {"flag"},
                                          {"mode"},   {"weights"}, {"scale", true}, {"depth"}};
  auto record = std::make_unique<TestRecord>();
  TORVO_TRY(r.read_struct("struct TestRecord", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: { TORVO_TRY_ASSIGN(record->values, r.read_f64_list()); return ok_status(); }
      case 1: { TORVO_TRY_ASSIGN(record->label, r.read_string()); return ok_status(); }
      case 2: { TORVO_TRY_ASSIGN(record->count, r.read_u64()); return ok_status(); }
      case 3: { TORVO_TRY_ASSIGN(record->flag, r.read_bool()); return ok_status(); }
      case 4: { TORVO_TRY_ASSIGN(record->mode, read_gb_mode(r, kGBModeForm)); return ok_status(); }
      case 5: { TORVO_TRY_ASSIGN(record->weights, read_vector_field(r)); return ok_status(); }
      case 6: {
        TORVO_TRY_ASSIGN(bool was_null, r.read_null_if_present());
        if (!was_null) {
          TORVO_TRY_ASSIGN(double s, r.read_f64());
          record->scale = s;
        }
        return ok_status();
      }
      default: { TORVO_TRY_ASSIGN(record->depth, read_depth(r)); return ok_status(); }
    }
  }));
  return std::unique_ptr<SerializableModel>(std::move(record));
}

// The name matches model_type(), under which the record is written.
inline void register_test_record() { register_record_kind("TestRecord", &read_test_record, "depth"); }

}  // namespace torvo::testing_support
