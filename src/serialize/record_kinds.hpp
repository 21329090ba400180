// The registry of model-file record kinds: their names in a fixed order and, for each, the
// reader that turns the "model" object into its record. The table itself sits beside the learners
// (src/learner/record_kinds.cpp), so this layer names no learner; it reaches that table, a floor above
// it, only when the library is linked, which no include shows.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

// Reads one record, its kind name already consumed or skipped (see JsonReader::read_struct).
using RecordReader = Result<std::unique_ptr<SerializableModel>> (*)(JsonReader& r);

struct RecordKind {
  std::string_view name;
  // Null when this build cannot read the kind's record.
  RecordReader reader = nullptr;
  // The learner setting that bounds how deeply the record nests (e.g. "max_depth"), named when a
  // model nests too deeply to be saved; empty when no setting does.
  std::string_view nesting_setting = {};
};

// Every kind, one entry each, in the file format's fixed order. Defined beside the learners.
std::span<const RecordKind> record_kind_table();

// The kind names in the file format's fixed order.
std::span<const std::string_view> record_kind_names();

// The reader of `kind`: nothing when the name is no kind at all; a null reader when the kind is
// known but this build cannot read its record.
std::optional<RecordReader> find_record_reader(std::string_view kind);

// The setting that bounds the nesting of `kind`'s records; empty when none does or the kind is unknown.
std::string record_nesting_setting(std::string_view kind);

// Adds (or replaces) a kind at run time. Meant for tests and tools; the learners' own kinds are
// listed in src/learner/record_kinds.cpp.
void register_record_kind(std::string_view kind, RecordReader reader, std::string_view nesting_setting = {});

}  // namespace torvo
