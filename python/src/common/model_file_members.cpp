// save_model and load_model_checked: the learner members' road to the model file.
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/learner_members.hpp"
#include "serialize/model_file.hpp"

namespace torvo::bind {

void save_model(const TrainedModel* model, const std::string& path) {
  if (model == nullptr) raise_py(PyExc_RuntimeError, "Model not fitted. Call fit() first.");
  std::unique_ptr<SerializableModel> record = model->to_serializable();
  if (!record) {
    raise_py(PyExc_NotImplementedError,
             "this model type does not support save()/load(): it holds other trained models internally (a "
             "factory-built composite), and torvo's serialization format has no variant for composite models. "
             "Persist your training data/pipeline configuration and re-train instead");
  }
  unwrap(without_gil([&] { return save_json(*record, path); }));
}

TrainedModelPtr load_model_checked(const std::string& path, std::string_view kind) {
  std::unique_ptr<SerializableModel> record = unwrap(without_gil([&] { return load_json(path); }));
  if (record->model_type() != kind) {
    raise_py(PyExc_ValueError, "expected a '" + std::string(kind) + "' model in " + path + ", found '" +
                                   std::string(record->model_type()) + "'");
  }
  return record;
}

}  // namespace torvo::bind
