// save_model and load_model_checked: the learner members' road to the model file.
#include "common/errors.hpp"
#include "common/learner_members.hpp"

namespace torvo::bind {

void save_model(const TrainedModel* model, const std::string& path) {
  if (model == nullptr) raise_py(PyExc_RuntimeError, "Model not fitted. Call fit() first.");
  (void)path;
  raise_py(PyExc_RuntimeError, "the model file is not available in this build");
}

TrainedModelPtr load_model_checked(const std::string& path, std::string_view kind) {
  (void)path;
  (void)kind;
  raise_py(PyExc_RuntimeError, "the model file is not available in this build");
}

}  // namespace torvo::bind
