/*
 * Builds meta-learner class declarations, checks for stored learner identifiers, and turns stored
 * identifiers into factories whose failure text names the class.
 */
#include "common/meta_learner_class.hpp"

#include <utility>

#include "common/errors.hpp"
#include "common/learner_ids.hpp"
#include "registry/learner_factory.hpp"

namespace torvo::bind {

namespace {
std::string failure_text(std::string_view class_name) {
  return "validated in " + std::string(class_name) + "::new";
}
}  // namespace

LearnerClassSpec meta_learner_spec(std::string name, std::string class_signature, bool classification,
                                   bool regression) {
  LearnerClassSpec spec;
  // Copied before the move below; the other order would copy a moved-from string.
  spec.record_kind = name;
  spec.name = std::move(name);
  spec.class_signature = std::move(class_signature);
  spec.members = kMetaLearnerMembers;
  spec.capabilities.supports_classification = classification;
  spec.capabilities.supports_regression = regression;
  spec.get_params_doc = "";
  spec.set_params_doc = "";
  spec.save_holds_before_converting = true;
  return spec;
}

ParamCheck learner_id_check() {
  // The parameter must be of Str kind, or std::get throws.
  return [](const ParamValue& value) { validate_learner_id(std::get<std::string>(value)); };
}

ParamCheck learner_id_list_check(std::string empty_text) {
  // The message is captured by value, so the check keeps it after the caller's string is gone.
  return [empty_text = std::move(empty_text)](const ParamValue& value, CheckStage stage) {
    const auto& ids = std::get<std::vector<std::string>>(value);
    if (ids.empty())
      raise_py(stage == CheckStage::Construction ? PyExc_RuntimeError : PyExc_ValueError, empty_text);
    for (const auto& id : ids) validate_learner_id(id);
  };
}

LearnerFactory factory_for(const Params& params, std::string_view param, std::string_view class_name) {
  return factory_from_id(params.str(param), failure_text(class_name));
}

std::vector<LearnerFactory> factories_for(const Params& params, std::string_view param, std::string_view class_name) {
  std::vector<LearnerFactory> out;
  // Each call builds new factories from the identifiers stored at that moment, so a set_params
  // change shows at the next call.
  for (const auto& id : params.str_list(param)) out.push_back(factory_from_id(id, failure_text(class_name)));
  return out;
}

}  // namespace torvo::bind
