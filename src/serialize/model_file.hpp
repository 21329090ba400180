// The model file: a versioned JSON envelope around one record.
//
//   {
//     "format_version": 1,
//     "torvo_version": "3.2.0",
//     "model": {
//       "model_type": "<kind>",
//       <the record's members>
//     }
//   }
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

inline constexpr std::uint64_t kModelFormatVersion = 1;
inline constexpr std::string_view kTorvoVersion = "3.2.0";
// The largest model file load_json reads, in bytes.
inline constexpr std::uint64_t kModelFileMaxBytes = 100'000'000;

// The file's whole text. A record that breaks its rules, or whose text could not be read back
// (a non-finite number where null is refused, nesting beyond 127 levels, a text that is not
// UTF-8, a text longer than `max_bytes`), is a `Json` error. Writing stops as soon as the text
// passes `max_bytes`; a nesting refusal names the setting that bounds the record's nesting when
// its kind has one.
Result<std::string> model_file_text(const SerializableModel& model, std::uint64_t max_bytes = kModelFileMaxBytes);

// Reads a model file's text: the version probe, the envelope, the record, the record's check.
Result<std::unique_ptr<SerializableModel>> parse_model_file(std::string_view text);

// Writes the model file; an earlier file at `path` stays untouched unless the save succeeds (short
// of what write_file_replacing writes in place), and a refused record leaves no file behind. `max_bytes` is the load limit, lowered only by tests.
Status save_json(const SerializableModel& model, const std::string& path,
                 std::uint64_t max_bytes = kModelFileMaxBytes);

Result<std::unique_ptr<SerializableModel>> load_json(const std::string& path);

}  // namespace torvo
