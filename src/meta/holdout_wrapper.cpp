/*
 * Helpers for the holdout wrappers. held_out_split checks calib_fraction, draws one seeded Holdout
 * split of n rows whose training side takes 1 - calib_fraction, and refuses a split with an empty
 * side; probability_rows extracts the probability matrix from a base prediction or returns an
 * incompatible-prediction error naming the owner.
 */
#include "meta/holdout_wrapper.hpp"

#include <string>
#include <utility>

#include "platform/number_text.hpp"

namespace torvo {

Result<Split> held_out_split(std::size_t n, double calib_fraction, std::uint64_t seed, std::string_view owner,
                             std::string_view held_name, std::string_view tail) {
  // Written as a negation so that a NaN fraction, for which both comparisons are false, is refused
  // too.
  if (!(calib_fraction > 0.0 && calib_fraction < 1.0))
    return TorvoError::invalid_parameter(std::string(owner) + " calib_fraction must be in (0, 1), got " +
                                         number_text(calib_fraction));
  // Holdout takes the fit share, so the complement is passed (0.3 becomes 0.7); only the first
  // split is used.
  TORVO_TRY_ASSIGN(std::vector<Split> splits, Holdout(1.0 - calib_fraction, seed).splits(n));
  Split split = std::move(splits.front());
  // Even with a fraction inside (0, 1), a small n can leave a side empty; both side sizes and n go
  // into the message.
  if (split.train.empty() || split.test.empty())
    return TorvoError::invalid_parameter(std::string(owner) + ": the fit/" + std::string(held_name) +
                                         " split left an empty side (" + std::to_string(split.train.size()) +
                                         " fit, " + std::to_string(split.test.size()) + " calib rows from " +
                                         std::to_string(n) + " samples)" + std::string(tail));
  return split;
}

Result<const Matrix*> probability_rows(const Prediction& prediction, std::string_view owner, bool name_examples) {
  const auto* c = std::get_if<ClassificationPrediction>(&prediction);
  if (c == nullptr)
    return TorvoError::incompatible_prediction(std::string(owner) + " requires classification predictions");
  if (!c->probabilities)
    return TorvoError::incompatible_prediction(
        std::string(owner) + " requires a base learner that produces probabilities" +
        (name_examples ? " (e.g. logistic_regression, random_forest, decision_tree, gaussian_nb)" : ""));
  // The pointer refers into `prediction`, so it is valid only while that prediction lives.
  return &*c->probabilities;
}

}  // namespace torvo
