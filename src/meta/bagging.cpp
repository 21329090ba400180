#include "meta/bagging.hpp"

#include <utility>

#include "meta/subset_task.hpp"
#include "learner/setting_limits.hpp"
#include "platform/parallel.hpp"
#include "platform/random_stream.hpp"

namespace torvo {

namespace {

// Everything refused before any member trains; the weights come first.
Status check_training(const Bagging& bagging, const Task& task) {
  if (auto refusal = reject_sample_weights("Bagging", task)) return *refusal;
  if (bagging.n_estimators == 0)
    return TorvoError::invalid_parameter(
        "bagging n_estimators must be at least 1 (got 0): an ensemble with zero members would silently predict a "
        "constant");
  return check_setting_storage("n_estimators", bagging.n_estimators, bagging.n_estimators,
                               sizeof(Result<TrainedModelPtr>));
}

// The bootstrap sample of one member: n uniform draws from its own stream, in draw order.
std::vector<std::size_t> bootstrap_sample(std::size_t n, std::uint64_t seed) {
  RandomStream rng = RandomStream::seeded(seed);
  std::vector<std::size_t> rows(n);
  for (auto& row : rows) row = static_cast<std::size_t>(rng.index_in(0, n));
  return rows;
}

// The member's task holds only its own sample, with default feature names and kinds and no weights;
// a classification member keeps every class name of the training task, so its probability rows are
// as wide as the ensemble's even when its sample misses the highest classes.
Result<ClassificationTask> member_task(const ClassificationTask& task, const std::vector<std::size_t>& rows) {
  TORVO_TRY_ASSIGN(ClassificationTask member,
                   ClassificationTask::create(task.id(), task.x().select_rows(rows), gather_rows(task.y(), rows)));
  return with_class_names(std::move(member), task.class_names());
}

Result<RegressionTask> member_task(const RegressionTask& task, const std::vector<std::size_t>& rows) {
  return RegressionTask::create(task.id(), task.x().select_rows(rows), gather_rows(task.y(), rows));
}

Result<TrainedModelPtr> train_on(const Learner& learner, const ClassificationTask& task) {
  return learner.train_classif(task);
}
Result<TrainedModelPtr> train_on(const Learner& learner, const RegressionTask& task) {
  return learner.train_regress(task);
}

// One pool task per member; every member sized thing lives inside parallel_map, and the member count
// was checked before. The lowest failing member's error wins.
template <class TaskT>
Result<std::vector<TrainedModelPtr>> train_members(const Bagging& bagging, const TaskT& task) {
  TORVO_TRY(check_training(bagging, task));
  const std::size_t n = task.n_rows();
  auto train_member = [&](std::size_t i) -> Result<TrainedModelPtr> {
    std::vector<std::size_t> rows = bootstrap_sample(n, bagging.seed + static_cast<std::uint64_t>(i));
    TORVO_TRY_ASSIGN(TaskT member, member_task(task, rows));
    rows = {};
    TORVO_TRY_ASSIGN(LearnerPtr learner, bagging.base());
    return train_on(*learner, member);
  };
  return parallel_map(bagging.n_estimators, train_member, Grain::Fine);
}

}  // namespace

Result<TrainedModelPtr> Bagging::train_classif(const ClassificationTask& task) const {
  TORVO_TRY_ASSIGN(std::vector<TrainedModelPtr> members, train_members(*this, task));
  return TrainedModelPtr(std::make_unique<TrainedBagging>(std::move(members), task.n_classes()));
}

Result<TrainedModelPtr> Bagging::train_regress(const RegressionTask& task) const {
  TORVO_TRY_ASSIGN(std::vector<TrainedModelPtr> members, train_members(*this, task));
  return TrainedModelPtr(std::make_unique<TrainedBagging>(std::move(members), std::nullopt));
}

LearnerCapabilities Bagging::properties() const {
  LearnerCapabilities caps;
  caps.supports_classification = true;
  caps.supports_regression = true;
  caps.supports_proba = true;
  caps.provides_feature_importance = true;
  return caps;
}

}  // namespace torvo
