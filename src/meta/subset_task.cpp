/*
 * Builds a task from chosen rows of another task and carries over its identifier, feature names,
 * feature kinds and, for classification, its class names; each step returns its error at once.
 */
#include "meta/subset_task.hpp"

#include <utility>

namespace torvo {

Result<ClassificationTask> subset_task(const ClassificationTask& task, const std::vector<std::size_t>& rows) {
  // The same index list picks both the feature rows and the targets, so each row stays paired with
  // its own label, and a repeated index is copied again.
  TORVO_TRY_ASSIGN(ClassificationTask subset,
                   ClassificationTask::create(task.id(), task.x().select_rows(rows), gather_rows(task.y(), rows)));
  TORVO_TRY_ASSIGN(subset, with_feature_names(std::move(subset), task.feature_names()));
  TORVO_TRY_ASSIGN(subset, with_feature_types(std::move(subset), task.feature_types()));
  return with_class_names(std::move(subset), task.class_names());
}

Result<RegressionTask> subset_task(const RegressionTask& task, const std::vector<std::size_t>& rows) {
  TORVO_TRY_ASSIGN(RegressionTask subset,
                   RegressionTask::create(task.id(), task.x().select_rows(rows), gather_rows(task.y(), rows)));
  TORVO_TRY_ASSIGN(subset, with_feature_names(std::move(subset), task.feature_names()));
  return with_feature_types(std::move(subset), task.feature_types());
}

}  // namespace torvo
