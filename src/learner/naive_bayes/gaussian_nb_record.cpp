// The "GaussianNB" model-file record: fields, writer, reader and load-time rules.
#include <string>

#include "learner/naive_bayes/gaussian_nb.hpp"
#include "serialize/json_writer.hpp"
#include "task/task.hpp"

namespace torvo {

namespace {

// Each inner list becomes its own float array inside one outer array, so the [class][feature]
// shape survives the round trip through read_nested.
void write_nested(JsonWriter& w, const std::vector<std::vector<double>>& lists) {
  w.begin_array();
  for (const auto& list : lists) w.write_f64_list(list);
  w.end_array();
}

// Inner lists are appended in file order, so list c is read back as class c. The first failing
// inner read stops the loop and its error is returned. An empty outer array gives zero lists.
Result<std::vector<std::vector<double>>> read_nested(JsonReader& r) {
  std::vector<std::vector<double>> lists;
  TORVO_TRY(r.read_list([&]() -> Status {
    TORVO_TRY_ASSIGN(auto list, r.read_f64_list());
    lists.push_back(std::move(list));
    return ok_status();
  }));
  return lists;
}

}  // namespace

// Keys match the kFields names in read_gaussian_nb_record, which picks each field by its position
// in that table.
void TrainedGaussianNB::write_fields(JsonWriter& w) const {
  w.key("means");
  write_nested(w, means);
  w.key("variances");
  write_nested(w, variances);
  w.key("class_priors");
  w.write_f64_list(class_priors);
  w.key("n_classes");
  w.write_u64(n_classes);
  w.key("feature_names");
  w.write_string_list(feature_names);
}

// The class count is checked first, so the per-class loop below only indexes lists already known
// to hold n_classes entries.
Status TrainedGaussianNB::check() const {
  auto fault = [&](const std::string& why) { return record_fault(model_type(), why); };
  if (n_classes == 0 || n_classes > kMaxClassLabel + 1) {
    return fault("n_classes must be between 1 and " + std::to_string(kMaxClassLabel + 1) + ", got " +
                 std::to_string(n_classes));
  }
  if (means.size() != n_classes || variances.size() != n_classes || class_priors.size() != n_classes) {
    return fault("means, variances and class_priors have " + std::to_string(means.size()) + ", " +
                 std::to_string(variances.size()) + " and " + std::to_string(class_priors.size()) +
                 " entries but n_classes is " + std::to_string(n_classes));
  }
  // The feature count comes from feature_names, so an empty name list requires every class to hold
  // empty mean and variance lists.
  const std::size_t p = feature_names.size();
  for (std::size_t c = 0; c < n_classes; ++c) {
    if (means[c].size() != p || variances[c].size() != p) {
      return fault("class " + std::to_string(c) + " has " + std::to_string(means[c].size()) + " means and " +
                   std::to_string(variances[c].size()) + " variances for " + std::to_string(p) + " features");
    }
  }
  return ok_status();
}

Result<std::unique_ptr<SerializableModel>> read_gaussian_nb_record(JsonReader& r) {
  static constexpr JsonField kFields[] = {
      {"means"}, {"variances"}, {"class_priors"}, {"n_classes"}, {"feature_names"}};
  auto m = std::make_unique<TrainedGaussianNB>();
  // The lambda receives the matched field's index in kFields: 0 means, 1 variances, 2
  // class_priors, 3 n_classes, and the default branch handles 4, feature_names.
  TORVO_TRY(r.read_struct("struct TrainedGaussianNB", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: {
        TORVO_TRY_ASSIGN(m->means, read_nested(r));
        return ok_status();
      }
      case 1: {
        TORVO_TRY_ASSIGN(m->variances, read_nested(r));
        return ok_status();
      }
      case 2: {
        TORVO_TRY_ASSIGN(m->class_priors, r.read_f64_list());
        return ok_status();
      }
      case 3: {
        TORVO_TRY_ASSIGN(m->n_classes, r.read_u64());
        return ok_status();
      }
      default: {
        TORVO_TRY_ASSIGN(m->feature_names, r.read_string_list());
        return ok_status();
      }
    }
  }, kSurplusInSequence));
  // The model is returned as read; this function does not call check().
  return std::unique_ptr<SerializableModel>(std::move(m));
}

}  // namespace torvo
