// The "CatBoost" model-file record: its writer, reader and load-time rules. Category tables are
// written sorted (columns, then signed keys) so the bytes never depend on hash order; the reader
// also takes the older keyed form of the tables.
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "learner/catboost/catboost.hpp"
#include "learner/catboost/catboost_model.hpp"
#include "platform/number_text.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

namespace {

// Writes one tree as an object whose keys come in the same order as read_tree's field list. Each
// split is a two-element array [feature, threshold], which is the form read_split takes back.
void write_tree(JsonWriter& w, const ObliviousTree& t) {
  w.begin_object();
  w.key("splits");
  w.begin_array();
  for (const auto& [feature, threshold] : t.splits) {
    w.begin_array();
    w.write_u64(feature);
    w.write_f64(threshold);
    w.end_array();
  }
  w.end_array();
  w.key("nan_left");
  w.begin_array();
  for (const bool b : t.nan_left) w.write_bool(b);
  w.end_array();
  w.key("leaf_weights");
  w.write_f64_list(t.leaf_weights);
  w.key("gains");
  w.write_f64_list(t.gains);
  w.end_object();
}

// Writes one array per output. Each column is written as [column, [[key, value], ...]], with keys
// taken from sorted(), so the bytes never depend on the hash slot order. For example, column 3
// holding {7: 0.1, -2: 0.5} is written as [3, [[-2, 0.5], [7, 0.1]]].
void write_cat_encodings(JsonWriter& w, const std::vector<OutputTable>& tables) {
  w.begin_array();
  for (const OutputTable& table : tables) {
    w.begin_array();
    for (const auto& [column, values] : table) {  // the map keeps columns ascending
      w.begin_array();
      w.write_u64(column);
      w.begin_array();
      for (const auto& [key, value] : values.sorted()) {
        w.begin_array();
        w.write_i64(key);
        w.write_f64(value);
        w.end_array();
      }
      w.end_array();
      w.end_array();
    }
    w.end_array();
  }
  w.end_array();
}

// Reads a two-element tuple: element 0 is the feature index as u64, and element 1 is the threshold
// as f64.
Result<std::pair<std::uint64_t, double>> read_split(JsonReader& r) {
  std::pair<std::uint64_t, double> split;
  TORVO_TRY(r.read_tuple_of_size(
      2,
      [&](std::size_t i) -> Status {
        if (i == 0) {
          TORVO_TRY_ASSIGN(split.first, r.read_u64());
        } else {
          TORVO_TRY_ASSIGN(split.second, r.read_f64());
        }
        return ok_status();
      },
      /*surplus_in_sequence=*/true));
  return split;
}

// read_struct calls back with the position of the field in kFields. Positions 0 to 3 are splits,
// nan_left, leaf_weights and gains, in that order.
Result<ObliviousTree> read_tree(JsonReader& r) {
  static constexpr JsonField kFields[] = {{"splits"}, {"nan_left", true}, {"leaf_weights"}, {"gains", true}};
  ObliviousTree tree;
  TORVO_TRY(r.read_struct(
      "struct ObliviousTree", kFields,
      [&](std::size_t field) -> Status {
        switch (field) {
          case 0:
            // Clearing before reading means that if the field arrives more than once, only the
            // last list read is kept.
            tree.splits.clear();
            return r.read_list([&]() -> Status {
              TORVO_TRY_ASSIGN(auto split, read_split(r));
              tree.splits.push_back(split);
              return ok_status();
            });
          case 1:
            tree.nan_left.clear();
            return r.read_list([&]() -> Status {
              TORVO_TRY_ASSIGN(bool b, r.read_bool());
              tree.nan_left.push_back(b);
              return ok_status();
            });
          case 2: {
            TORVO_TRY_ASSIGN(tree.leaf_weights, r.read_f64_list());
            return ok_status();
          }
          // Position 3, gains.
          default: {
            TORVO_TRY_ASSIGN(tree.gains, r.read_f64_list());
            return ok_status();
          }
        }
      },
      kSurplusInSequence));
  return tree;
}

// ---- category tables ----

constexpr std::string_view kWireEntryMismatch = "data did not match any variant of untagged enum WireEntry";

// The written form: [[column, [[key, value], ...]], ...].
Status read_written_table(JsonReader& r, OutputTable& table) {
  // Each element is a [column, pairs] tuple, and each pair is [key, value]. Keys are read as
  // signed 64-bit, so they match category_key.
  return r.read_list([&]() -> Status {
    std::uint64_t column = 0;
    CategoryTable values;
    TORVO_TRY(r.read_tuple("a column entry", 2, [&](std::size_t i) -> Status {
      if (i == 0) {
        TORVO_TRY_ASSIGN(column, r.read_u64());
        return ok_status();
      }
      return r.read_list([&]() -> Status {
        std::int64_t key = 0;
        double value = 0.0;
        TORVO_TRY(r.read_tuple("a category pair", 2, [&](std::size_t j) -> Status {
          if (j == 0) {
            TORVO_TRY_ASSIGN(key, r.read_i64());
          } else {
            TORVO_TRY_ASSIGN(value, r.read_f64());
          }
          return ok_status();
        }));
        // A key repeated within one column keeps its last value.
        values.insert_or_assign(key, value);
        return ok_status();
      });
    }));
    // A column repeated in the list replaces the earlier one's table whole.
    table[column] = std::move(values);
    return ok_status();
  });
}

// One or more ASCII digits, nothing else, as an unsigned value that fits 64 bits.
bool parse_digits(std::string_view text, std::uint64_t& out) {
  // The digit loop runs before from_chars because from_chars stops at the first non-digit and
  // still succeeds. Without the loop, "12a" would parse as 12. from_chars then rejects only
  // overflow, such as "18446744073709551616".
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc();
}

// A column key: an optional "+" and digits.
bool parse_column_key(std::string_view text, std::uint64_t& out) {
  // "+5" gives 5. A "-" is left in place, so parse_digits rejects it.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return parse_digits(text, out);
}

// A category key: an optional "+" or "-" and digits, within the signed 64-bit range.
bool parse_category_key(std::string_view text, std::int64_t& out) {
  // The magnitude is parsed unsigned so that the negative bound, whose magnitude is 2^63, can be
  // read at all. Negatives accept up to 2^63 and positives up to 2^63 - 1.
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (!parse_digits(text, magnitude)) return false;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kLimit) return false;
    // A magnitude of exactly 2^63 does not fit int64 before negation, so it maps straight to the
    // minimum. "-9223372036854775808" becomes INT64_MIN, while "9223372036854775808" fails the
    // positive check below.
    out = magnitude == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    return true;
  }
  if (magnitude >= kLimit) return false;
  out = static_cast<std::int64_t>(magnitude);
  return true;
}

// Keys stay as raw text here. Whether they are valid indices or codes is decided only after the
// whole shape has been read.
struct LegacyColumn {
  std::string key;
  std::vector<std::pair<std::string, double>> values;
};

// The legacy form: {"column": {"key": value, ...}, ...}; the shape first, the keys after.
Status read_legacy_shape(JsonReader& r, std::vector<LegacyColumn>& columns) {
  TORVO_TRY(r.begin_object("a map"));
  while (true) {
    TORVO_TRY_ASSIGN(auto key, r.next_key());
    if (!key) return ok_status();
    LegacyColumn column{std::string(*key), {}};
    TORVO_TRY(r.begin_object("a map"));
    while (true) {
      TORVO_TRY_ASSIGN(auto inner, r.next_key());
      if (!inner) break;
      std::string inner_key(*inner);
      TORVO_TRY_ASSIGN(double value, r.read_f64());
      column.values.emplace_back(std::move(inner_key), value);
    }
    columns.push_back(std::move(column));
  }
}

// One output table: the written form, else the legacy form, else the untagged-enum refusal.
Result<OutputTable> read_wire_entry(JsonReader& r) {
  // The checkpoint lets a failed shape rewind to the start of the element. Only arrays and objects
  // are tried; any other kind falls straight to the mismatch.
  const JsonReader::Checkpoint start = r.checkpoint();
  TORVO_TRY_ASSIGN(JsonKind kind, r.peek());
  OutputTable table;
  Status shape = ok_status();
  std::vector<LegacyColumn> legacy;
  if (kind == JsonKind::Array) {
    shape = read_written_table(r, table);
  } else if (kind == JsonKind::Object) {
    shape = read_legacy_shape(r, legacy);
  } else {
    shape = r.error("not a table");
  }
  // Any shape fault, including a wrong value type deep inside, becomes the single untagged-enum
  // message. If skip_value itself fails, TORVO_TRY returns that error instead.
  if (!shape.ok()) {
    // Past the element, so a fault in the JSON text itself is still reported as such.
    r.restore(start);
    TORVO_TRY(r.skip_value());
    return r.error(kWireEntryMismatch);
  }
  // The written form's keys were already read as typed numbers, so it needs no further parsing.
  if (kind == JsonKind::Array) return table;
  // Key text is checked only once the shape is known to be good. A bad key therefore gets its own
  // message, not the mismatch. For example, "+3" becomes column 3, "-1" becomes category -1, and
  // "1.5" is refused.
  for (const LegacyColumn& column : legacy) {
    std::uint64_t index = 0;
    if (!parse_column_key(column.key, index))
      return r.error("legacy cat_encodings column key " + quoted_debug(column.key) + " is not a valid column index");
    CategoryTable values;
    for (const auto& [key_text, value] : column.values) {
      std::int64_t key = 0;
      if (!parse_category_key(key_text, key))
        return r.error("legacy cat_encodings category key " + quoted_debug(key_text) + " is not a valid integer code");
      values.insert_or_assign(key, value);
    }
    // "3" and "+3" name the same column, so whichever comes later replaces the other.
    table[index] = std::move(values);
  }
  return table;
}

}  // namespace

// Keys are written in the order of kFields in read_catboost_record. Category tables go through
// write_cat_encodings so their order is fixed.
void TrainedCatBoost::write_fields(JsonWriter& w) const {
  w.key("trees");
  w.begin_array();
  for (const ObliviousTree& t : trees) write_tree(w, t);
  w.end_array();
  w.key("initial");
  w.write_f64_list(initial);
  w.key("learning_rate");
  w.write_f64(learning_rate);
  w.key("mode");
  write_gb_mode(w, mode);
  w.key("feature_names");
  w.write_string_list(feature_names);
  w.key("cat_features");
  w.write_u64_list(cat_features);
  w.key("cat_encodings");
  write_cat_encodings(w, cat_encodings);
  w.key("prior");
  w.write_f64_list(prior);
}

// Everything is measured against p, the number of feature names. In multi-class mode, initial must
// hold exactly n_classes values; in any other mode it must only be non-empty.
Status TrainedCatBoost::check() const {
  const std::size_t p = feature_names.size();
  if (mode.variant == CBMode::Variant::MultiClassif) {
    if (mode.n_classes == 0 || mode.n_classes > kMaxClassLabel + 1)
      return record_fault(model_type(), "mode: n_classes must be between 1 and " + std::to_string(kMaxClassLabel + 1) +
                                            ", got " + std::to_string(mode.n_classes));
    if (initial.size() != mode.n_classes)
      return record_fault(model_type(), "initial has " + std::to_string(initial.size()) +
                                            " value(s) but the mode has " + std::to_string(mode.n_classes) +
                                            " classes");
  } else if (initial.empty()) {
    return record_fault(model_type(), "initial is empty; the model has one output");
  }
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const ObliviousTree& tree = trees[t];
    const std::size_t levels = tree.splits.size();
    // The depth limit is checked before the leaf count, so the shift below only runs on levels
    // within the limit. For example, a tree with 3 splits needs exactly 8 leaf weights.
    if (levels > kMaxCatBoostDepth)
      return record_fault(model_type(), "trees: tree " + std::to_string(t) + " has " + std::to_string(levels) +
                                            " levels; at most 16");
    if (tree.leaf_weights.size() != (std::size_t{1} << levels))
      return record_fault(model_type(), "trees: tree " + std::to_string(t) + " has " +
                                            std::to_string(tree.leaf_weights.size()) + " leaf weights for " +
                                            std::to_string(levels) + " levels (needs " +
                                            std::to_string(std::size_t{1} << levels) + ")");
    // Only the split features are bounded here; thresholds may be any double, including NaN.
    for (const auto& split : tree.splits)
      if (split.first >= p)
        return record_fault(model_type(), "trees: tree " + std::to_string(t) + " splits on feature " +
                                              std::to_string(split.first) + " but there are " + std::to_string(p) +
                                              " feature names");
  }
  // Columns come out of each std::map in ascending order, so the first fault reported is the
  // smallest bad column of the earliest output.
  for (std::size_t o = 0; o < cat_encodings.size(); ++o)
    for (const auto& entry : cat_encodings[o])
      if (entry.first >= p)
        return record_fault(model_type(), "cat_encodings: output " + std::to_string(o) + " has column " +
                                              std::to_string(entry.first) + " but there are " + std::to_string(p) +
                                              " feature names");
  return ok_status();
}

// Fields start from the defaults of a freshly built TrainedCatBoost. Nothing here checks
// consistency between fields; that is left to check().
Result<std::unique_ptr<SerializableModel>> read_catboost_record(JsonReader& r) {
  static constexpr JsonField kFields[] = {{"trees"},         {"initial"},      {"learning_rate"},
                                          {"mode"},          {"feature_names"}, {"cat_features"},
                                          {"cat_encodings", true}, {"prior", true}};
  auto model = std::make_unique<TrainedCatBoost>();
  TORVO_TRY(r.read_struct(
      "struct TrainedCatBoost", kFields,
      [&](std::size_t field) -> Status {
        switch (field) {
          case 0:
            // As in read_tree, clearing makes a repeated trees field keep only its last list.
            model->trees.clear();
            return r.read_list([&]() -> Status {
              TORVO_TRY_ASSIGN(ObliviousTree tree, read_tree(r));
              model->trees.push_back(std::move(tree));
              return ok_status();
            });
          case 1: {
            TORVO_TRY_ASSIGN(model->initial, r.read_f64_list());
            return ok_status();
          }
          case 2: {
            TORVO_TRY_ASSIGN(model->learning_rate, r.read_f64());
            return ok_status();
          }
          case 3: {
            TORVO_TRY_ASSIGN(model->mode, read_gb_mode(r, kCBModeForm));
            return ok_status();
          }
          case 4: {
            TORVO_TRY_ASSIGN(model->feature_names, r.read_string_list());
            return ok_status();
          }
          case 5: {
            TORVO_TRY_ASSIGN(model->cat_features, r.read_u64_list());
            return ok_status();
          }
          case 6:
            // Each element goes through read_wire_entry, so within one list the written and legacy
            // table forms can be mixed.
            model->cat_encodings.clear();
            return r.read_list([&]() -> Status {
              TORVO_TRY_ASSIGN(OutputTable table, read_wire_entry(r));
              model->cat_encodings.push_back(std::move(table));
              return ok_status();
            });
          default: {
            TORVO_TRY_ASSIGN(model->prior, r.read_f64_list());
            return ok_status();
          }
        }
      },
      kSurplusInSequence));
  // The record is returned as its base type without calling check().
  return std::unique_ptr<SerializableModel>(std::move(model));
}

}  // namespace torvo
