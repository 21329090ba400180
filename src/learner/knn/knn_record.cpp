// The "KnnClassifier" and "KnnRegressor" model-file records: fields, writers, readers and load-time rules.
#include <string>

#include "learner/knn/knn.hpp"
#include "learner/knn/neighbour_search.hpp"
#include "serialize/array_field.hpp"
#include "serialize/json_writer.hpp"
#include "task/task.hpp"

namespace torvo {

namespace {

// What both kinds need of a record before a query is answered from it.
std::optional<std::string> stored_rows_fault(const Matrix& features, std::size_t n_targets, std::uint64_t k) {
  // Checks run in a fixed order, so a record with no rows reports that even when its targets also
  // mismatch; 3 targets for 4 rows reads "3 targets for 4 stored rows".
  if (features.rows() == 0) return "no stored rows";
  if (n_targets != features.rows()) {
    return std::to_string(n_targets) + " targets for " + std::to_string(features.rows()) + " stored rows";
  }
  if (k == 0) return "k must be at least 1";
  return std::nullopt;
}

}  // namespace

// Keys are written in the order of the reader's field table (features, target, n_classes, k); the
// search is not written and is rebuilt on load.
void TrainedKnnClassifier::write_fields(JsonWriter& w) const {
  w.key("features");
  write_matrix_field(w, features);
  w.key("target");
  w.write_u64_list(target);
  w.key("n_classes");
  w.write_u64(n_classes);
  w.key("k");
  w.write_u64(k);
}

void TrainedKnnRegressor::write_fields(JsonWriter& w) const {
  w.key("features");
  write_matrix_field(w, features);
  w.key("target");
  w.write_f64_list(target);
  w.key("k");
  w.write_u64(k);
}

Status TrainedKnnClassifier::check() const {
  // The class count is checked before the rows, so n_classes 0 is reported even for an empty
  // record; labels run from 0 to kMaxClassLabel, hence the + 1 bound.
  if (n_classes == 0 || n_classes > kMaxClassLabel + 1) {
    return record_fault(model_type(), "n_classes must be between 1 and " + std::to_string(kMaxClassLabel + 1) +
                                          ", got " + std::to_string(n_classes));
  }
  if (auto fault = stored_rows_fault(features, target.size(), k)) return record_fault(model_type(), *fault);
  // Runs only once the target count equals the row count; the first label not below n_classes is
  // reported, e.g. label 3 at row 2 when n_classes is 3.
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] >= n_classes) {
      return record_fault(model_type(), "label " + std::to_string(target[i]) + " at row " + std::to_string(i) +
                                            " is not below n_classes " + std::to_string(n_classes));
    }
  }
  return ok_status();
}

Status TrainedKnnRegressor::check() const {
  // Only the shared row rules apply here; the target values themselves are not examined.
  if (auto fault = stored_rows_fault(features, target.size(), k)) return record_fault(model_type(), *fault);
  return ok_status();
}

Result<std::unique_ptr<SerializableModel>> read_knn_classifier_record(JsonReader& r) {
  static constexpr JsonField kFields[] = {{"features"}, {"target"}, {"n_classes"}, {"k"}};
  auto m = std::make_unique<TrainedKnnClassifier>();
  // The callback gets the index of the matched kFields entry; k is index 3 and is handled by the
  // default case.
  TORVO_TRY(r.read_struct("struct TrainedKnnClassifier", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: {
        TORVO_TRY_ASSIGN(m->features, read_matrix_field(r));
        return ok_status();
      }
      case 1: {
        TORVO_TRY_ASSIGN(m->target, r.read_u64_list());
        return ok_status();
      }
      case 2: {
        TORVO_TRY_ASSIGN(m->n_classes, r.read_u64());
        return ok_status();
      }
      default: {
        TORVO_TRY_ASSIGN(m->k, r.read_u64());
        return ok_status();
      }
    }
  }, kSurplusInSequence));
  // Built only after read_struct succeeds, from the features just read, since the record holds no
  // search; prediction reuses it only while its shape matches the features.
  m->search = std::make_shared<const NeighbourSearch>(m->features);
  return std::unique_ptr<SerializableModel>(std::move(m));
}

Result<std::unique_ptr<SerializableModel>> read_knn_regressor_record(JsonReader& r) {
  static constexpr JsonField kFields[] = {{"features"}, {"target"}, {"k"}};
  auto m = std::make_unique<TrainedKnnRegressor>();
  TORVO_TRY(r.read_struct("struct TrainedKnnRegressor", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: {
        TORVO_TRY_ASSIGN(m->features, read_matrix_field(r));
        return ok_status();
      }
      case 1: {
        TORVO_TRY_ASSIGN(m->target, r.read_f64_list());
        return ok_status();
      }
      default: {
        TORVO_TRY_ASSIGN(m->k, r.read_u64());
        return ok_status();
      }
    }
  }, kSurplusInSequence));
  m->search = std::make_shared<const NeighbourSearch>(m->features);
  return std::unique_ptr<SerializableModel>(std::move(m));
}

}  // namespace torvo
