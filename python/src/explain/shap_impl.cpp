/*
 * Computes SHAP values for a fitted model over every row of x. The task is built from x and y with
 * either the given names or generated ones. explain_shap then runs with the lock released, using
 * the classifier flag and the target class as its output choice. The resulting explanation is
 * copied into a dict, with global importance given as a list of (name, value) tuples.
 */
#include "explain/shap_impl.hpp"

#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "explain/explain_task.hpp"
#include "importance/shap.hpp"

namespace torvo::bind {

py::dict shap_impl(const TrainedModel& model, bool is_classifier, Matrix x, const py::handle& y,
                   std::uint64_t n_background, std::optional<std::vector<std::string>> feature_names,
                   std::uint64_t target_class) {
  // The default names are taken before x is moved into the task, since x.cols() reads the matrix.
  std::vector<std::string> names = feature_names ? std::move(*feature_names) : generated_feature_names(x.cols());
  const ExplainTask task = build_explain_task("shap", is_classifier, std::move(x), y, std::move(names));
  // For a regression model, target_class is still passed through here; shap_values_regression
  // passes 0.
  const ShapOutput output{is_classifier, target_class};
  ShapExplanation explanation =
      unwrap(without_gil([&] { return explain_shap(model, task_base(task), output, n_background); }));

  py::list global;
  for (const auto& [name, value] : explanation.global_importance) global.append(py::make_tuple(name, value));
  py::dict out;
  out["values"] = to_numpy(explanation.values);
  out["base_value"] = explanation.base_value;
  py::list names_out;
  // The names returned are those the explanation reports, which may differ from the argument list
  // if explain_shap changes them.
  for (const std::string& name : explanation.feature_names) names_out.append(name);
  out["feature_names"] = std::move(names_out);
  out["global_importance"] = std::move(global);
  return out;
}

}  // namespace torvo::bind
