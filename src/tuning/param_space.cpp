/*
 * Implements the shared tuning vocabulary: text forms of values for messages, choosing the winning
 * trial by score with its NaN and tie rules, checking each search-space entry, drawing one
 * configuration from a space, and enumerating a grid. Drawing and enumeration walk names through
 * sorted_names, so a given seed or grid yields the same configurations whatever the map's
 * iteration order. select_best finds its pair through best_index, which ScoredTrials also calls
 * directly so that both agree on the winner.
 */
#include "tuning/param_space.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "platform/number_text.hpp"

namespace torvo {

std::string float_debug_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const double magnitude = std::fabs(value);
  char buffer[400];
  // Zero takes the fixed branch, so 0.0 prints as "0.0" rather than in exponent form.
  if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    // Shortest scientific digits, then the exponent without a '+' or leading zeros: "1e-7".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    (void)ec;
    std::string text(buffer, end);
    const auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    // std::stoi drops the sign and leading zeros of the exponent text: "1.5e+16" gives 16, "1e-07"
    // gives -7, so the results are "1.5e16" and "1e-7".
    const int exponent = std::stoi(text.substr(e + 1));
    return mantissa + "e" + std::to_string(exponent);
  }
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  (void)ec;
  std::string text(buffer, end);
  // Shortest fixed digits of an integral value carry no point: 2.0 converts to "2" and becomes
  // "2.0", while 0.5 is already "0.5".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::optional<double> ParamValue::as_number() const {
  switch (kind()) {
    case Kind::Float: return float_value();
    case Kind::Int: return static_cast<double>(int_value());
    case Kind::Bool: return bool_value() ? 1.0 : 0.0;
    case Kind::Str: break;
  }
  return std::nullopt;
}

Result<std::string_view> ParamValue::as_str() const {
  if (kind() == Kind::Str) return std::string_view(str_value());
  // The message shows the offending value in debug form, e.g. "got Int(3)".
  return TorvoError::invalid_parameter("expected a string parameter value, got " + debug_text());
}

std::string ParamValue::debug_text() const {
  switch (kind()) {
    case Kind::Float: return "Float(" + float_debug_text(float_value()) + ")";
    case Kind::Int: return "Int(" + std::to_string(int_value()) + ")";
    case Kind::Bool: return bool_value() ? "Bool(true)" : "Bool(false)";
    case Kind::Str: return "Str(" + quoted_debug(str_value()) + ")";
  }
  return {};
}

// One pass that compares each later score against the running best, so the result depends on the
// order of `results`.
std::size_t TuneResult::best_index(const std::vector<TrialResult>& results, bool maximize) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < results.size(); ++i) {
    const double running = results[best].second;
    const double score = results[i].second;
    bool replace;
    if (std::isnan(running)) {
      // Any number beats a NaN; between NaNs the tie rule of the direction holds.
      replace = maximize || !std::isnan(score);
    } else if (std::isnan(score)) {
      // A NaN never displaces a number already held.
      replace = false;
    } else {
      // Maximising replaces on ties as well, so the last equal score wins; minimising replaces
      // only on a strictly lower score. Scores [0.7, 0.7] give index 1 when maximising and index 0
      // when minimising.
      replace = maximize ? !(running > score) : running > score;
    }
    if (replace) best = i;
  }
  return best;
}

Result<TuneResult> TuneResult::select_best(std::vector<TrialResult> results, std::string measure, bool maximize) {
  if (results.empty())
    return TorvoError::invalid_parameter("tuning produced no candidates to select from (n_iter=0 or an empty grid?)");
  const std::size_t best = best_index(results, maximize);
  TuneResult out;
  out.best_params = results[best].first;
  out.best_score = results[best].second;
  out.all_results = std::move(results);
  out.measure = std::move(measure);
  out.higher_is_better = maximize;
  return out;
}

namespace {

std::string bounds_text(double low, double high) {
  // Appended piece by piece: GCC 12 reports a false -Wrestrict on `"(" + text + ...`.
  std::string text = "(";
  text += number_text(low);
  text += ", ";
  text += number_text(high);
  text += ')';
  return text;
}

// Gives the message for the first rule the entry breaks, or nothing when it passes.
std::optional<std::string> entry_fault(const std::string& name, const ParamDistribution& entry) {
  if (const auto* u = std::get_if<UniformRange>(&entry)) {
    // A width that overflows could only be sampled as inf or NaN.
    const bool ok = std::isfinite(u->low) && std::isfinite(u->high) && u->high >= u->low &&
                    std::isfinite(u->high - u->low);
    // Bounds (-1e308, 1e308) are both finite, but high - low overflows to inf, so they are
    // refused.
    if (!ok)
      return "param '" + name + "': Uniform bounds must be finite with low <= high, got " +
             bounds_text(u->low, u->high);
  } else if (const auto* l = std::get_if<LogUniformRange>(&entry)) {
    // low must be above zero because the draw takes log10 of both bounds.
    const bool ok = std::isfinite(l->low) && l->low > 0.0 && std::isfinite(l->high) && l->high >= l->low;
    if (!ok)
      return "param '" + name + "': LogUniform bounds must be finite with 0 < low <= high, got " +
             bounds_text(l->low, l->high);
  } else if (std::get<ChoiceList>(entry).values.empty()) {
    // Only a Choice reaches this branch, so the std::get above cannot throw.
    return "param '" + name + "': Choice requires at least one value";
  }
  return std::nullopt;
}

// The rounding of the draw's arithmetic (10^x in particular) can land one step outside the bounds;
// a draw inside them is left as it is.
double within(double value, double low, double high) { return std::min(high, std::max(low, value)); }

ParamValue draw(const ParamDistribution& entry, RandomStream& stream) {
  if (const auto* u = std::get_if<UniformRange>(&entry))
    return ParamValue::from_float(within(stream.double_in(u->low, u->high), u->low, u->high));
  if (const auto* l = std::get_if<LogUniformRange>(&entry)) {
    // The exponent is drawn uniformly, giving each decade equal weight: bounds (1e-3, 10) draw x
    // in [-3, 1] and return 10^x.
    const double x = stream.double_in(std::log10(l->low), std::log10(l->high));
    return ParamValue::from_float(within(std::pow(10.0, x), l->low, l->high));
  }
  const auto& values = std::get<ChoiceList>(entry).values;
  // The chosen ParamValue is returned as a copy, leaving the space's list intact.
  return values[static_cast<std::size_t>(stream.index_in(0, values.size()))];
}

}  // namespace

// Walks the map directly rather than in sorted order, so with several bad entries the one reported
// follows the map's iteration order.
Status validate_param_space(const SearchSpace& space) {
  for (const auto& [name, entry] : space)
    if (auto fault = entry_fault(name, entry)) return TorvoError::invalid_parameter(std::move(*fault));
  return ok_status();
}

// Expects a space that validate_param_space accepted. at() cannot throw because every name comes
// from the space itself.
Configuration sample_param_space(const SearchSpace& space, RandomStream& stream) {
  Configuration config;
  for (const auto& name : sorted_names(space)) config.emplace(name, draw(space.at(name), stream));
  return config;
}

std::vector<Configuration> cartesian_product(const ParamGrid& grid) {
  const auto names = sorted_names(grid);
  std::vector<const std::vector<ParamValue>*> lists;
  for (const auto& name : names) {
    lists.push_back(&grid.at(name));
    // Any name with no values rules out every combination, so nothing is built.
    if (lists.back()->empty()) return {};
  }
  std::vector<Configuration> out;
  // position[k] is the current index into the k-th sorted name's list. With a having 2 values and
  // b having 3, the visits run (0,0), (0,1), (0,2), (1,0) and so on, six configurations in all.
  std::vector<std::size_t> position(names.size(), 0);
  while (true) {
    Configuration config;
    for (std::size_t k = 0; k < names.size(); ++k) config.emplace(names[k], (*lists[k])[position[k]]);
    out.push_back(std::move(config));
    // Odometer step: the last name moves fastest.
    std::size_t k = names.size();
    while (k > 0) {
      --k;
      if (++position[k] < lists[k]->size()) break;
      position[k] = 0;
      // A carry past the first name means every combination has been emitted.
      if (k == 0) return out;
    }
    // With no names the step loop never runs, so without this return an empty grid would push
    // empty configurations forever; it yields exactly one instead.
    if (names.empty()) return out;
  }
}

}  // namespace torvo
