/*
 * Builds the labelled task that the explanation bodies hand to the model. The targets are read as
 * class labels or as doubles according to the classifier flag. Every creation or naming failure is
 * raised to Python through unwrap.
 */
#include "explain/explain_task.hpp"

#include "common/convert.hpp"
#include "common/errors.hpp"
#include "platform/number_text.hpp"

namespace torvo::bind {

std::vector<std::string> generated_feature_names(std::size_t n_cols) {
  std::vector<std::string> names;
  names.reserve(n_cols);
  // For example, n_cols = 3 gives f0, f1 and f2, with the index running from zero in column order.
  for (std::size_t c = 0; c < n_cols; ++c) names.push_back(numbered_name("f", c));
  return names;
}

ExplainTask build_explain_task(const char* id, bool is_classifier, Matrix x, const py::handle& y,
                               std::vector<std::string> names) {
  if (is_classifier) {
    // arg wraps the label extraction so that a conversion failure is reported against the argument
    // named y.
    auto labels = arg("y", [&] { return extract_class_labels(y); });
    auto task = unwrap(ClassificationTask::create(id, std::move(x), std::move(labels)));
    return unwrap(with_feature_names(std::move(task), std::move(names)));
  }
  auto values = arg_f64_list("y", y);
  auto task = unwrap(RegressionTask::create(id, std::move(x), std::move(values)));
  return unwrap(with_feature_names(std::move(task), std::move(names)));
}

}  // namespace torvo::bind
