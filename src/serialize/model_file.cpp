/*
 * Writes a trained model's record as a versioned JSON envelope and reads it back. Loading makes
 * two passes over one JsonReader. probe_version walks the whole text to check the format version
 * and note the record's kind and its offset, then rewinds to the start. parse_model_file then
 * reads the envelope again and hands the "model" member to read_model, which picks a RecordReader
 * through the kind registry. A record is checked before it is written and again after it is read,
 * and save_json and load_json add the path, size and UTF-8 checks around the text functions.
 */
#include "serialize/model_file.hpp"

#include <optional>
#include <utility>

#include "serialize/file_io.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/json_writer.hpp"
#include "serialize/record_kinds.hpp"
#include "serialize/utf8.hpp"

namespace torvo {

namespace {

// Returned both for a top-level value that is not an object and for an object with no
// "format_version" member.
constexpr std::string_view kNoVersionText =
    "this file has no `format_version` field, so it predates the versioned model-file envelope "
    "introduced in torvo-ml 2.0 -- its raw pre-2.0 format is not supported by this version; "
    "re-train and re-save the model with the current torvo-ml release";

// Used in the "model" member's type errors in both the probe and the typed read, so both passes
// word them the same way.
constexpr std::string_view kModelExpected = "internally tagged enum SerializableModel";

// A record check that answers with another kind of error still reports a bad file.
Status checked(const SerializableModel& record) {
  Status status = record.check();
  // Only Json errors pass through unchanged; any other kind is rewrapped through record_fault with
  // its display text, so the caller gets either success or a Json error.
  if (status.ok() || status.error().kind() == TorvoError::Kind::Json) return status;
  return record_fault(record.model_type(), status.error().display());
}

// Shared by save_json and load_json; the test is made on the std::string before any file is
// touched.
TorvoError nul_in_path() { return TorvoError::io_message("file name contained an unexpected NUL byte"); }

// What the version probe learns about the first "model" member when it is an object: its kind
// (which may stand anywhere among the record's members) or the fault that the typed read reports.
struct ModelTag {
  // Set once a string "model_type" member has been read.
  std::optional<std::string> name;
  // Offset of the kind string in the text, so an unknown-kind error in the second pass points at
  // it rather than at wherever the reader then stands.
  std::size_t at = 0;
  // The first shape fault met; once set, later "model_type" members are skipped, so the typed read
  // reports that first fault.
  std::optional<TorvoError> fault;
};

// Errors the reader itself returns stop the scan at once, while a duplicate or non-string
// "model_type" is stored in tag and the scan goes on, because the probe must consume the whole
// value before it can test for trailing text.
Status scan_model_tag(JsonReader& r, ModelTag& tag) {
  TORVO_TRY(r.begin_object(kModelExpected));
  while (true) {
    TORVO_TRY_ASSIGN(auto key, r.next_key());
    if (!key) break;
    if (*key != "model_type" || tag.fault) {
      TORVO_TRY(r.skip_value());
      continue;
    }
    if (tag.name) {
      tag.fault = r.error("duplicate field `model_type`");
      TORVO_TRY(r.skip_value());
      continue;
    }
    TORVO_TRY_ASSIGN(JsonKind kind, r.peek());
    if (kind != JsonKind::String) {
      tag.fault = r.invalid_type("variant identifier");
      TORVO_TRY(r.skip_value());
      continue;
    }
    // Taken before read_string consumes the string, so it marks the string's start.
    tag.at = r.offset();
    TORVO_TRY_ASSIGN(tag.name, r.read_string());
  }
  // The offset is stepped back one place to the end of the object just closed, where the typed
  // read reports the same missing field.
  if (!tag.name && !tag.fault) tag.fault = r.error_at(r.offset() - 1, "missing field `model_type`");
  return ok_status();
}

// Step one of loading: the text must be one JSON value, an object carrying "format_version" 1.
// The same pass finds the record's kind.
Result<ModelTag> probe_version(JsonReader& r) {
  TORVO_TRY_ASSIGN(JsonKind top, r.peek());
  if (top != JsonKind::Object) {
    TORVO_TRY(r.skip_value());
    if (!r.at_end()) return r.error("trailing characters");
    return TorvoError::json(std::string(kNoVersionText));
  }
  // After the kind check above, this begin_object cannot fail on the value's kind.
  TORVO_TRY(r.begin_object("a map"));
  bool has_version = false;
  std::uint64_t version = 0;
  bool version_is_integer = false;  // a non-negative integer
  std::string written_by = "unknown";
  bool model_seen = false;
  ModelTag tag;
  while (true) {
    TORVO_TRY_ASSIGN(auto key, r.next_key());
    if (!key) break;
    if (*key == "format_version") {
      has_version = true;
      // read_u64 can fail partway into a negative, fractional or non-number value, so the reader
      // is rewound to the value's start and the whole value is skipped. The failure becomes the
      // "non-integer" wording below, and a repeated "format_version" overwrites the earlier one.
      const std::size_t at = r.offset();
      auto number = r.read_u64();
      version_is_integer = number.ok();
      if (number.ok()) {
        version = number.value();
      } else {
        r.rewind(at);
        TORVO_TRY(r.skip_value());
      }
    } else if (*key == "torvo_version") {
      TORVO_TRY_ASSIGN(JsonKind kind, r.peek());
      if (kind == JsonKind::String) {
        TORVO_TRY_ASSIGN(written_by, r.read_string());
      } else {
        written_by = "unknown";
        TORVO_TRY(r.skip_value());
      }
    } else if (*key == "model" && !model_seen) {
      model_seen = true;
      TORVO_TRY_ASSIGN(JsonKind kind, r.peek());
      if (kind == JsonKind::Object) {
        TORVO_TRY(scan_model_tag(r, tag));
      } else {
        TORVO_TRY(r.skip_value());
      }
    } else {
      TORVO_TRY(r.skip_value());
    }
  }
  // Trailing text is tested before the version, so garbage after the object is reported even when
  // the version is also wrong.
  if (!r.at_end()) return r.error("trailing characters");
  if (!has_version) return TorvoError::json(std::string(kNoVersionText));
  // For example, "format_version": 2 gives "model file has serialization format version 2, ...
  // expects version 1 (file was written by torvo-ml unknown)" when no string "torvo_version" was
  // present.
  if (!version_is_integer || version != kModelFormatVersion) {
    return TorvoError::json("model file has serialization format version " +
                            (version_is_integer ? std::to_string(version) : std::string("non-integer")) +
                            ", this build of torvo-ml (" + std::string(kTorvoVersion) + ") expects version " +
                            std::to_string(kModelFormatVersion) + " (file was written by torvo-ml " +
                            written_by + ")");
  }
  // The tag is returned even when "model" is absent or not an object, with neither name nor fault
  // set; read_model then refuses by shape before it reads the name.
  r.rewind(0);
  return tag;
}

// Two distinct refusals, both pointing at the kind string: a name absent from the registry lists
// every known kind, and a known kind with a null reader says this build cannot load it.
Result<RecordReader> reader_for(JsonReader& r, std::size_t tag_at, const std::string& kind) {
  std::optional<RecordReader> reader = find_record_reader(kind);
  if (!reader) {
    return r.error_at(tag_at, "unknown variant `" + kind + "`, expected " + json_one_of(record_kind_names()));
  }
  if (*reader == nullptr) {
    return r.error_at(tag_at, "model type `" + kind + "` cannot be loaded: this build has no reader for its record");
  }
  return *reader;
}

// A reader that leaves sequence_resume_pending() set, returns null or returns a record of another
// kind throws InternalFailure instead of returning an error, since the file did not cause it.
Result<std::unique_ptr<SerializableModel>> run_reader(JsonReader& r, RecordReader reader, const std::string& kind) {
  TORVO_TRY_ASSIGN(std::unique_ptr<SerializableModel> record, reader(r));
  if (r.sequence_resume_pending() || record == nullptr || record->model_type() != kind) {
    throw InternalFailure("the record reader of " + kind + " broke its contract");
  }
  return record;
}

// The "model" member: an object holding "model_type" anywhere among the record's members, or the
// positional form [kind, field values...].
Result<std::unique_ptr<SerializableModel>> read_model(JsonReader& r, const ModelTag& tag) {
  TORVO_TRY_ASSIGN(JsonKind kind, r.peek());
  if (kind == JsonKind::Array) {
    TORVO_TRY(r.begin_array(kModelExpected));
    TORVO_TRY_ASSIGN(bool has_tag, r.next_element());
    // An empty array has no kind element; the error points one place back from the current offset.
    if (!has_tag) return r.error_at(r.offset() - 1, "invalid length 0, expected " + std::string(kModelExpected));
    TORVO_TRY_ASSIGN(JsonKind tag_kind, r.peek());
    if (tag_kind != JsonKind::String) return r.invalid_type("variant identifier");
    const std::size_t tag_at = r.offset();
    TORVO_TRY_ASSIGN(std::string name, r.read_string());
    TORVO_TRY_ASSIGN(RecordReader reader, reader_for(r, tag_at, name));
    // Marks the open array for the record reader to continue with the kind element already
    // consumed; run_reader checks afterwards that the mark was taken up.
    r.resume_sequence_for_record();
    return run_reader(r, reader, name);
  }
  if (kind != JsonKind::Object) return r.invalid_type(kModelExpected);
  // For an object "model", scan_model_tag left either a fault or a name, so *tag.name is set past
  // this line.
  if (tag.fault) return *tag.fault;
  TORVO_TRY_ASSIGN(RecordReader reader, reader_for(r, tag.at, *tag.name));
  return run_reader(r, reader, *tag.name);
}

}  // namespace

Result<std::string> model_file_text(const SerializableModel& model, std::uint64_t max_bytes) {
  // The record is checked before any text is built, so a record that breaks its rules is refused
  // without writing.
  TORVO_TRY(checked(model));
  JsonWriter w(static_cast<std::size_t>(max_bytes));
  w.begin_object();
  w.key("format_version");
  w.write_u64(kModelFormatVersion);
  w.key("torvo_version");
  w.write_string(kTorvoVersion);
  w.key("model");
  w.begin_object();
  w.key("model_type");
  // The kind is written first inside the model object, ahead of the record's own members.
  w.write_string(model.model_type());
  model.write_fields(w);
  w.end_object();
  w.end_object();
  // All write calls run unconditionally and the writer's fault is inspected once at the end.
  if (w.fault()) {
    std::string text = *w.fault();
    if (w.fault_kind() == JsonWriter::Fault::Nesting) {
      const std::string setting = record_nesting_setting(model.model_type());
      // For a kind whose setting is "max_depth", this appends "; a lower `max_depth` gives a model
      // that can be saved".
      if (!setting.empty()) text += "; a lower `" + setting + "` gives a model that can be saved";
    }
    // A file the loader would refuse for its size is never written.
    if (w.fault_kind() == JsonWriter::Fault::Size && !model.size_settings().empty()) {
      text += "; train with smaller " + std::string(model.size_settings());
    }
    return TorvoError::json(std::move(text));
  }
  return w.take_text();
}

Result<std::unique_ptr<SerializableModel>> parse_model_file(std::string_view text) {
  JsonReader r(text);
  // A probe error ends loading before any typed read; on success the reader stands at the text's
  // start again.
  TORVO_TRY_ASSIGN(const ModelTag tag, probe_version(r));

  // Second pass: only "model" is read here, and the envelope's other members were already
  // validated by the probe.
  TORVO_TRY(r.begin_object("struct ModelFile"));
  std::unique_ptr<SerializableModel> record;
  while (true) {
    TORVO_TRY_ASSIGN(auto key, r.next_key());
    if (!key) break;
    if (*key != "model") {
      TORVO_TRY(r.skip_value());
      continue;
    }
    if (record) return r.error("duplicate field `model`");
    TORVO_TRY_ASSIGN(record, read_model(r, tag));
  }
  if (!record) return r.error_at(r.offset() - 1, "missing field `model`");
  // Record readers return their records unchecked, so the rules predict relies on are enforced
  // here before the record is handed out.
  TORVO_TRY(checked(*record));
  return record;
}

Status save_json(const SerializableModel& model, const std::string& path, std::uint64_t max_bytes) {
  // The full text is built before the path is examined, so a refused record is reported first and
  // no file is opened for it.
  TORVO_TRY_ASSIGN(std::string text, model_file_text(model, max_bytes));
  if (path.find('\0') != std::string::npos) return nul_in_path();
  return write_file_replacing(path, text);
}

Result<std::unique_ptr<SerializableModel>> load_json(const std::string& path) {
  // Checks run in this order: path, size cap, UTF-8, and only then JSON, so the parser sees only
  // valid UTF-8 within the cap.
  if (path.find('\0') != std::string::npos) return nul_in_path();
  TORVO_TRY_ASSIGN(CappedFileBytes file, read_file_capped(path, kModelFileMaxBytes));
  if (file.too_large) return TorvoError::json("Model file too large (>100MB)");
  if (!is_valid_utf8(file.bytes)) return TorvoError::io_message("stream did not contain valid UTF-8");
  return parse_model_file(file.bytes);
}

}  // namespace torvo
