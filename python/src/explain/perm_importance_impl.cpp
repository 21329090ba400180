/*
 * Computes permutation importance for a fitted model and returns one dict per feature. The metric
 * is resolved and the task is built while the Python lock is held. The scoring then runs without
 * the lock, picking the classification or regression routine by the task's kind. The records are
 * converted to dicts in the order the routine returns them.
 */
#include "explain/perm_importance_impl.hpp"

#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/resolve_measure.hpp"
#include "common/usage_hints.hpp"
#include "explain/explain_task.hpp"
#include "importance/permutation_importance.hpp"

namespace torvo::bind {

py::list perm_importance_impl(const TrainedModel& model, bool is_classifier, Matrix x, const py::handle& y,
                              const std::string& metric, std::uint64_t n_repeats, std::uint64_t seed,
                              std::optional<std::vector<std::string>> feature_names) {
  // The default names are generated before x is moved into the task, because x.cols() needs x to
  // still hold its data.
  std::vector<std::string> names = feature_names ? std::move(*feature_names) : generated_feature_names(x.cols());
  // The metric is resolved before the task is built, so an unknown metric is raised before y is
  // converted.
  const std::unique_ptr<Measure> measure = resolve_measure(metric);
  const ExplainTask task = build_explain_task("perm", is_classifier, std::move(x), y, std::move(names));
  std::vector<FeatureImportance> records = unwrap(without_gil([&] {
    // Only the classification result passes through with_default_metric_hint, together with the
    // metric and method names. The regression result is returned as the routine gives it.
    if (const auto* classif = std::get_if<ClassificationTask>(&task)) {
      return with_default_metric_hint(permutation_importance_classif(model, *classif, *measure, n_repeats, seed),
                                      metric, "permutation_importance");
    }
    return permutation_importance_regress(model, std::get<RegressionTask>(task), *measure, n_repeats, seed);
  }));
  py::list out;
  for (const FeatureImportance& record : records) {
    py::dict entry;
    entry["feature"] = record.feature;
    entry["importance"] = record.importance;
    entry["std_dev"] = record.std_dev;
    out.append(std::move(entry));
  }
  return out;
}

}  // namespace torvo::bind
