// The "ExtremeLearningMachine" model-file record: fields, writer, reader and load-time rules.
#include <string>

#include "learner/elm/elm.hpp"
#include "serialize/array_field.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

namespace {

// "Sigmoid", or the map form {"Sigmoid": null}.
Result<Activation> read_activation(JsonReader& r) {
  // Peeks at the kind so the value is consumed only by the branch that matches it.
  TORVO_TRY_ASSIGN(JsonKind kind, r.peek());
  if (kind == JsonKind::String) {
    TORVO_TRY_ASSIGN(std::string name, r.read_string());
    // Positions in kActivationNames equal the enum values (Sigmoid 0, Tanh 1, Relu 2), so the cast
    // gives the named activation.
    TORVO_TRY_ASSIGN(std::size_t index, r.variant_index(name, kActivationNames));
    return static_cast<Activation>(index);
  }
  if (kind != JsonKind::Object) return r.invalid_type("string or map");
  TORVO_TRY(r.begin_object("string or map"));
  TORVO_TRY_ASSIGN(auto key, r.next_key());
  // An empty map {} is refused, since it names no activation.
  if (!key) return r.error_at(r.offset() - 1, "invalid length 0, expected map with a single key");
  TORVO_TRY_ASSIGN(std::size_t index, r.variant_index(*key, kActivationNames));
  // The variant carries no data, so its value must be null: {"Tanh": null} is accepted, {"Tanh":
  // 1} is refused.
  TORVO_TRY_ASSIGN(bool was_null, r.read_null_if_present());
  if (!was_null) return r.invalid_type("unit variant");
  // The offset is taken before the next key is read, so the error for a second key points where
  // that key begins, as in {"Tanh": null, "Relu": null}.
  const std::size_t after = r.offset();
  TORVO_TRY_ASSIGN(auto more, r.next_key());
  if (more) return r.error_at(after, "invalid value: map, expected map with a single key");
  return static_cast<Activation>(index);
}

}  // namespace

// Writes fields in kFields order; activation always goes out in the plain string form, which
// read_activation accepts along with the map form.
void TrainedELM::write_fields(JsonWriter& w) const {
  w.key("input_weights");
  write_matrix_field(w, input_weights);
  w.key("biases");
  write_vector_field(w, biases);
  w.key("output_weights");
  write_matrix_field(w, output_weights);
  w.key("activation");
  // Indexed by the enum value, which relies on kActivationNames following the enum's order.
  w.write_string(kActivationNames[static_cast<std::size_t>(activation)]);
  w.key("is_classifier");
  w.write_bool(is_classifier);
  w.key("n_features");
  w.write_u64(n_features);
  w.key("feature_mean");
  write_vector_field(w, feature_mean);
  w.key("feature_std");
  write_vector_field(w, feature_std);
}

// n_hidden is taken from biases.size(); with n_features 3 and 5 biases, input_weights must be 3 ×
// 5, output_weights 5 × k with k ≥ 1, and both statistic vectors length 3.
Status TrainedELM::check() const {
  auto fault = [&](const std::string& why) { return record_fault(model_type(), why); };
  const std::size_t n_hidden = biases.size();
  if (input_weights.rows() != n_features || input_weights.cols() != n_hidden) {
    return fault("input_weights is " + std::to_string(input_weights.rows()) + " x " +
                 std::to_string(input_weights.cols()) + " but n_features is " + std::to_string(n_features) +
                 " and biases has " + std::to_string(n_hidden) + " entries");
  }
  // At least one output column is required, since predict reads k from output_weights.cols() and a
  // classifier's argmax and regression's column 0 both need one.
  if (output_weights.rows() != n_hidden || output_weights.cols() == 0) {
    return fault("output_weights is " + std::to_string(output_weights.rows()) + " x " +
                 std::to_string(output_weights.cols()) + " but needs " + std::to_string(n_hidden) +
                 " rows and at least one column");
  }
  if (feature_mean.size() != n_features || feature_std.size() != n_features) {
    return fault("feature_mean has " + std::to_string(feature_mean.size()) + " and feature_std " +
                 std::to_string(feature_std.size()) + " entries but n_features is " + std::to_string(n_features));
  }
  return ok_status();
}

Result<std::unique_ptr<SerializableModel>> read_elm_record(JsonReader& r) {
  static constexpr JsonField kFields[] = {{"input_weights"}, {"biases"},     {"output_weights"}, {"activation"},
                                          {"is_classifier"}, {"n_features"}, {"feature_mean"},   {"feature_std"}};
  auto m = std::make_unique<TrainedELM>();
  // read_struct calls the lambda with the field's index into kFields each time a field is read.
  TORVO_TRY(r.read_struct("struct TrainedELM", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: {
        TORVO_TRY_ASSIGN(m->input_weights, read_matrix_field(r));
        return ok_status();
      }
      case 1: {
        TORVO_TRY_ASSIGN(m->biases, read_vector_field(r));
        return ok_status();
      }
      case 2: {
        TORVO_TRY_ASSIGN(m->output_weights, read_matrix_field(r));
        return ok_status();
      }
      case 3: {
        TORVO_TRY_ASSIGN(m->activation, read_activation(r));
        return ok_status();
      }
      case 4: {
        TORVO_TRY_ASSIGN(m->is_classifier, r.read_bool());
        return ok_status();
      }
      case 5: {
        TORVO_TRY_ASSIGN(m->n_features, r.read_u64());
        return ok_status();
      }
      case 6: {
        TORVO_TRY_ASSIGN(m->feature_mean, read_vector_field(r));
        return ok_status();
      }
      // Field index 7, feature_std; the reader does not run check, so shape agreement is enforced
      // separately.
      default: {
        TORVO_TRY_ASSIGN(m->feature_std, read_vector_field(r));
        return ok_status();
      }
    }
  }, kSurplusInSequence));
  return std::unique_ptr<SerializableModel>(std::move(m));
}

}  // namespace torvo
