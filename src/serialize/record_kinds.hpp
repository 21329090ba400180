// The registry of model-file record kinds: the 25 names in their fixed order and, for each, the
// reader that turns the "model" object into its record.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "error.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

// Reads one record, its kind name already consumed or skipped (see JsonReader::read_struct).
using RecordReader = Result<std::unique_ptr<SerializableModel>> (*)(JsonReader& r);

// The 25 kind names in the file format's fixed order.
std::span<const std::string_view> record_kind_names();

// The reader of `kind`: nothing when the name is no kind at all; a null reader when the kind is
// known but this build cannot read its record.
std::optional<RecordReader> find_record_reader(std::string_view kind);

// Adds (or replaces) the reader of a kind at run time. Meant for tests and tools; the learners'
// own kinds are listed in record_kinds.cpp.
void register_record_kind(std::string_view kind, RecordReader reader);

}  // namespace torvo
