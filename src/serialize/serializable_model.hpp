// The model-file record of one trained model. A record is itself a trained model, so a loaded
// model predicts like a fitted one.
//
// Adding a record kind (one learner, one place):
//   1. the learner's trained model derives from SerializableModel and implements model_type(),
//      write_fields() (its members in declaration order, through JsonWriter), check() (its
//      consistency rules) and to_serializable() (a deep copy);
//   2. it provides a reader `Result<std::unique_ptr<SerializableModel>> read_xxx_record(JsonReader&)`
//      that reads the record with one JsonReader::read_struct call (this also gives the
//      positional form) and returns the record unchecked;
//   3. it names that reader on its kind's line in src/learner/record_kinds.cpp (with the setting
//      that bounds its nesting, e.g. "max_depth", when one does).
#pragma once

#include <string_view>

#include "error.hpp"
#include "task/trained_model.hpp"

namespace torvo {

class JsonWriter;

class SerializableModel : public TrainedModel {
 public:
  // The record kind written as "model_type".
  virtual std::string_view model_type() const = 0;
  // Writes the record's members (key and value each) after "model_type", in the order the record
  // declares them. The envelope opens and closes the model object.
  virtual void write_fields(JsonWriter& w) const = 0;
  // The record's consistency rules: whatever predict relies on (feature indices below the feature
  // count, leaf kinds matching the model kind, probability widths matching the class count, array
  // sizes). Run on every loaded record before it is handed out and on every record before it is
  // saved; a violation is a `record_fault`.
  virtual Status check() const = 0;
  // The settings that make this record's file large, named when `save` refuses a file the loader
  // would refuse for its size (e.g. "n_estimators, max_depth"); empty: none to name.
  virtual std::string_view size_settings() const { return {}; }
};

// The `Json` error of a record that breaks its rules: "invalid {kind} record: {text}".
TorvoError record_fault(std::string_view model_type, std::string_view text);

}  // namespace torvo
