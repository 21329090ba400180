/*
 * Saves a fitted model to a JSON file and reads one back for the Python learner classes, refusing
 * anything that does not fit. save_model turns the trained model into a serializable record and
 * writes it with the interpreter lock released. load_model_checked reads a record the same way and
 * refuses one whose model type differs from the expected kind. detail::save and detail::load adapt
 * both to Python arguments: save reads the learner's model while holding a shared borrow of the
 * object. load picks the record kind from is_classif and returns the model with that flag, so the
 * caller can build the new object.
 */
#include "common/model_file_members.hpp"

#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/learner_members.hpp"
#include "serialize/model_file.hpp"

namespace torvo::bind {

const char* const kSaveDoc = "Save the fitted model to a JSON file.";
const char* const kLoadDoc =
    "Load a previously saved model from a JSON file. `is_classif` must\n"
    "match how the model was originally trained -- the saved file\n"
    "carries no such flag of its own. Hyperparameters reset to the\n"
    "CONSTRUCTOR defaults (the file doesn't store them): a refit\n"
    "behaves like a fresh default-constructed learner, not like the\n"
    "(unknown) original configuration -- call `set_params` first to\n"
    "restore yours.";
// The same text, broken where the class-call classes break it.
const char* const kLoadDocClassCall =
    "Load a previously saved model from a JSON file. `is_classif`\n"
    "must match how the model was originally trained -- the saved\n"
    "file carries no such flag of its own. Hyperparameters reset\n"
    "to the CONSTRUCTOR defaults (the file doesn't store them): a\n"
    "refit behaves like a fresh default-constructed learner, not\n"
    "like the (unknown) original configuration -- call\n"
    "`set_params` first to restore yours.";

// A null model means fit never ran, which gives RuntimeError. A model whose to_serializable
// returns no record (a composite) gives NotImplementedError before any file is touched.
void save_model(const TrainedModel* model, const std::string& path) {
  if (model == nullptr) raise_py(PyExc_RuntimeError, "Model not fitted. Call fit() first.");
  std::unique_ptr<SerializableModel> record = model->to_serializable();
  if (!record) {
    raise_py(PyExc_NotImplementedError,
             "this model type does not support save()/load(): it holds other trained models internally (a "
             "factory-built composite), and torvo's serialization format has no variant for composite models. "
             "Persist your training data/pipeline configuration and re-train instead");
  }
  // Only the file write runs without the interpreter lock; its result is unwrapped after the lock
  // is taken back.
  unwrap(without_gil([&] { return save_json(*record, path); }));
}

TrainedModelPtr load_model_checked(const std::string& path, std::string_view kind) {
  std::unique_ptr<SerializableModel> record = unwrap(without_gil([&] { return load_json(path); }));
  // The kinds must match exactly: a file holding a different model type raises ValueError naming
  // the path and both kinds, and no model is returned.
  if (record->model_type() != kind) {
    raise_py(PyExc_ValueError, "expected a '" + std::string(kind) + "' model in " + path + ", found '" +
                                   std::string(record->model_type()) + "'");
  }
  return record;
}

namespace detail {

// With hold_first the shared borrow is taken before the path argument is converted; otherwise it
// is taken after, so a bad path raises before the borrow is ever held. Either way the borrow is
// held while the model is read and saved.
void save(LearnerObject& obj, py::handle path, bool hold_first) {
  std::optional<SharedBorrow> hold;
  if (hold_first) hold.emplace(obj.borrow);
  const std::string p = arg_str("path", path);
  if (!hold_first) hold.emplace(obj.borrow);
  save_model(obj.model.get(), p);
}

std::pair<TrainedModelPtr, bool> load(const LearnerClassSpec& spec, py::handle path, py::handle is_classif) {
  const std::string p = arg_str("path", path);
  // The path is converted before is_classif, so a bad path is the error reported when both
  // arguments are bad.
  const bool flag = arg_bool("is_classif", is_classif);
  // Only is_classif=True with a non-empty classif_record_kind selects that kind. Any other case,
  // including a class with an empty classif_record_kind, checks against record_kind.
  const std::string& kind = flag && !spec.classif_record_kind.empty() ? spec.classif_record_kind : spec.record_kind;
  return {load_model_checked(p, kind), flag};
}

}  // namespace detail

}  // namespace torvo::bind
