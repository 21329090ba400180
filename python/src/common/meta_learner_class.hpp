// The frame of the seven meta-learner classes (Bagging, Stacking, DynamicEnsemble,
// CalibratedClassifier, CostSensitiveClassifier, TargetTransformRegressor, ThresholdedClassifier):
// learner classes whose base learners are registry identifiers, stored as text, checked when stored,
// and turned into fresh factories at every fit.
//
// A class is `meta_learner_spec(...)` plus its parameters (required ones first, counted in
// `n_required`), their checks and a make_learner that builds the core learner from
// `factory_for`/`factories_for` and the stored settings:
//
//   LearnerClassSpec spec = meta_learner_spec("Bagging", "(base, n_estimators=10, seed=42)", true, true);
//   spec.params = {{"base", ParamKind::Str, std::monostate{}, learner_id_check()}, ...};
//   spec.n_required = 1;
//   spec.members |= kPredictProba | kFeatureImportances;
//   spec.make_learner = [](const Params& p) { ... factory_for(p, "base", "Bagging") ... };
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/learner_members.hpp"
#include "registry/registry.hpp"

namespace torvo::bind {

// What every meta-learner class has: no properties, no supports_sample_weight, no cat_features.
inline constexpr unsigned kMetaLearnerMembers =
    kFit | kPredict | kGetParams | kSetParams | kSave | kLoad | kSupportsTaskAttributes | kExplanationMembers;

// A declaration with the name, text signature, member set, the two supports_ answers and the
// shared docstrings; `load` expects a record kind named like the class, which no model file holds,
// and the trained composites have no record, so save and load always refuse. save takes the object
// shared before it looks at `path`.
LearnerClassSpec meta_learner_spec(std::string name, std::string class_signature, bool classification,
                                   bool regression);

// A registry identifier (ParamKind::Str): `validate_learner_id` at construction and in set_params.
ParamCheck learner_id_check();
// A list of registry identifiers (ParamKind::StrList): an empty list raises `empty_text`, as
// RuntimeError at construction and as ValueError in set_params; then every identifier in list order.
ParamCheck learner_id_list_check(std::string empty_text);

// The factory of the stored identifier `param` of class `class_name` (failure text
// "validated in {class_name}::new").
LearnerFactory factory_for(const Params& params, std::string_view param, std::string_view class_name);
// One factory per entry of the stored identifier list `param`, in list order.
std::vector<LearnerFactory> factories_for(const Params& params, std::string_view param, std::string_view class_name);

}  // namespace torvo::bind
