#include "common/learner_members.hpp"

#include <deque>

namespace torvo::bind {

const char* const kPropertiesDocShort =
    "Declarative capability metadata as a dict (same values as\n`torvo.learner_properties(id)`).";
const char* const kPropertiesDocLong =
    "Declarative capability metadata as a dict (task support,\n"
    "weights, proba, NaN/categorical tolerance, feature importance,\n"
    "serializability), the same values as\n"
    "`torvo.learner_properties(id)`.";
const char* const kSupportsClassificationDoc = "Whether this learner can train on classification targets (integer y).";
const char* const kSupportsRegressionDoc = "Whether this learner can train on regression targets (continuous y).";
const char* const kSupportsSampleWeightDoc =
    "Whether `fit(..., sample_weight=...)` is actually consumed by\n"
    "this learner (passing weights to a non-supporting learner raises ValueError).";

py::dict properties_to_dict(const LearnerCapabilities& caps) {
  py::dict d;
  d["supports_classification"] = caps.supports_classification;
  d["supports_regression"] = caps.supports_regression;
  d["supports_weights"] = caps.supports_weights;
  d["supports_proba"] = caps.supports_proba;
  d["supports_nan"] = caps.supports_nan;
  d["supports_categorical"] = caps.supports_categorical;
  d["provides_feature_importance"] = caps.provides_feature_importance;
  d["serializable"] = caps.serializable;
  return d;
}

namespace detail {

const LearnerClassSpec& keep(LearnerClassSpec spec) {
  // Never destroyed: the class's members point at their declaration for the life of the process.
  static auto* kept = new std::deque<LearnerClassSpec>();
  kept->push_back(std::move(spec));
  return kept->back();
}

std::string class_doc(const LearnerClassSpec& spec) {
  return spec.name + spec.class_signature + "\n--\n\n" + spec.class_doc;
}

std::string method_doc(const char* signature, const char* text) {
  return std::string(signature) + "\n--\n\n" + text;
}

}  // namespace detail

}  // namespace torvo::bind
