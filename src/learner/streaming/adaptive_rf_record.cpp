// The "AdaptiveRandomForest" model-file record: the members' trees as Hoeffding learner records.
#include <string>

#include "learner/streaming/adaptive_rf.hpp"
#include "serialize/json_writer.hpp"
#include "task/task.hpp"

namespace torvo {

void TrainedAdaptiveRandomForest::write_fields(JsonWriter& w) const {
  w.key("trees");
  w.begin_array();
  // Each member is written as a full Hoeffding learner record, with its settings and column
  // subset, not only its node tree.
  for (const HoeffdingTree& t : trees) {
    if (w.fault()) break;  // the file will not be written
    write_hoeffding_learner(w, t);
  }
  w.end_array();
  w.key("n_features");
  w.write_u64(n_features);
  w.key("n_classes");
  w.write_u64(n_classes);
}

Status TrainedAdaptiveRandomForest::check() const {
  // n_classes equal to kMaxClassLabel + 1 passes; only counts above it are refused.
  if (n_classes > kMaxClassLabel + 1)
    return record_fault(model_type(), "n_classes " + std::to_string(n_classes) + " is above " +
                                          std::to_string(kMaxClassLabel + 1));
  // Only split features are checked, through tree_fault. The first faulty tree is reported by its
  // index, e.g. "tree 3: split feature 7 is not below n_features 5".
  for (std::size_t i = 0; i < trees.size(); ++i) {
    if (auto fault = tree_fault(trees[i].tree, n_features))
      return record_fault(model_type(), "tree " + std::to_string(i) + ": " + *fault);
  }
  return ok_status();
}

Result<std::unique_ptr<SerializableModel>> read_adaptive_rf_record(JsonReader& r) {
  // The field index follows this array's order: 0 is trees, 1 is n_features, and any other index
  // is n_classes.
  static constexpr JsonField kFields[] = {{"trees"}, {"n_features"}, {"n_classes"}};
  auto m = std::make_unique<TrainedAdaptiveRandomForest>();
  TORVO_TRY(r.read_struct("struct TrainedAdaptiveRandomForest", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0:
        // The list is cleared first, so a repeated "trees" key replaces the earlier list instead
        // of appending to it.
        m->trees.clear();
        return r.read_list([&]() -> Status {
          TORVO_TRY_ASSIGN(HoeffdingTree tree, read_hoeffding_learner(r));
          m->trees.push_back(std::move(tree));
          return ok_status();
        });
      case 1: {
        TORVO_TRY_ASSIGN(m->n_features, r.read_u64());
        return ok_status();
      }
      default: {
        TORVO_TRY_ASSIGN(m->n_classes, r.read_u64());
        return ok_status();
      }
    }
  }));
  return std::unique_ptr<SerializableModel>(std::move(m));
}

}  // namespace torvo
