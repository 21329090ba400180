// The vocabulary every tuner shares: one hyperparameter value, one search-space entry, a
// configuration, and the outcome of a tuning run, with the operations on them.
//
// The maps are unordered; whatever must be reproducible (draws, grid order) visits names sorted
// byte-wise, never in map order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "platform/random_stream.hpp"

namespace torvo {

class ParamValue {
 public:
  enum class Kind : std::uint8_t { Float, Int, Bool, Str };

  static ParamValue from_float(double v) { return ParamValue(Payload(std::in_place_index<0>, v)); }
  static ParamValue from_int(std::int64_t v) { return ParamValue(Payload(std::in_place_index<1>, v)); }
  static ParamValue from_bool(bool v) { return ParamValue(Payload(std::in_place_index<2>, v)); }
  static ParamValue from_str(std::string v) { return ParamValue(Payload(std::in_place_index<3>, std::move(v))); }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  double float_value() const { return std::get<0>(payload_); }
  std::int64_t int_value() const { return std::get<1>(payload_); }
  bool bool_value() const { return std::get<2>(payload_); }
  const std::string& str_value() const { return std::get<3>(payload_); }

  // A Float as is, an Int converted, a Bool as 1 or 0; nothing for a Str.
  std::optional<double> as_number() const;
  // The text of a Str; InvalidParameter "expected a string parameter value, got {debug}" otherwise.
  Result<std::string_view> as_str() const;
  // "Float(0.5)", "Int(3)", "Bool(true)", "Str(\"a\")": the form messages show a value in.
  std::string debug_text() const;

  bool operator==(const ParamValue&) const = default;

 private:
  using Payload = std::variant<double, std::int64_t, bool, std::string>;
  explicit ParamValue(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

// A Float's debug digits: shortest round trip, ".0" on integral values, exponent form below 1e-4
// and from 1e16 on in magnitude ("2.0", "1e-7", "1.5e16").
std::string float_debug_text(double value);

struct UniformRange {
  double low = 0.0;
  double high = 0.0;
};
struct LogUniformRange {
  double low = 0.0;
  double high = 0.0;
};
struct ChoiceList {
  std::vector<ParamValue> values;
};
// One search-space entry: Uniform, LogUniform or Choice, in that order.
using ParamDistribution = std::variant<UniformRange, LogUniformRange, ChoiceList>;

using Configuration = std::unordered_map<std::string, ParamValue>;
using SearchSpace = std::unordered_map<std::string, ParamDistribution>;
using ParamGrid = std::unordered_map<std::string, std::vector<ParamValue>>;

using TrialResult = std::pair<Configuration, double>;

struct TuneResult {
  std::vector<TrialResult> all_results;  // in the order the tuner produced them
  std::string measure;
  Configuration best_params;
  double best_score = 0.0;
  bool higher_is_better = false;

  // The best pair of `results`. A number always beats NaN; among equal scores (NaNs count as equal
  // to each other) the last wins when maximising and the first when minimising.
  // InvalidParameter when `results` is empty.
  static Result<TuneResult> select_best(std::vector<TrialResult> results, std::string measure, bool maximize);
  // The position select_best takes its pair from. Precondition: `results` is not empty.
  static std::size_t best_index(const std::vector<TrialResult>& results, bool maximize);
};

// The names of a map, sorted byte-wise.
template <class Map>
std::vector<std::string> sorted_names(const Map& map) {
  std::vector<std::string> names;
  names.reserve(map.size());
  for (const auto& entry : map) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  return names;
}

// Refuses non-finite or reversed bounds, a LogUniform low at or below 0, a range whose width
// overflows, and an empty Choice; the first bad entry met is reported.
Status validate_param_space(const SearchSpace& space);

// One configuration drawn from a validated space: names in sorted order, one 64-bit draw per range,
// one (rarely two) 32-bit draws per Choice.
Configuration sample_param_space(const SearchSpace& space, RandomStream& stream);

// Every combination of the grid, the last sorted name varying fastest. An empty grid gives one empty
// configuration; a name with no values gives none.
std::vector<Configuration> cartesian_product(const ParamGrid& grid);

}  // namespace torvo
