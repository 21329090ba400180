// The model-file form shared by the "RandomForest" and "ExtraTrees" records: the keys "trees",
// "feature_names", "feature_importances", "n_classes" (null when absent) and "is_classifier".
#pragma once

#include <string_view>

#include "error.hpp"
#include "learner/tree/forest_model.hpp"

namespace torvo {

class JsonWriter;
class JsonReader;

void write_forest_fields(JsonWriter& w, const ForestFields& forest);

// `expected` names the record in the reader's messages, e.g. "struct TrainedRandomForest".
Result<ForestFields> read_forest_fields(JsonReader& r, std::string_view expected);

// The rules a forest record must keep before it predicts, as the record's `Json` fault.
Status check_forest_record(std::string_view model_type, const ForestFields& forest);

}  // namespace torvo
