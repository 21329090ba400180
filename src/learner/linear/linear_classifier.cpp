/*
 * Holds a linear classifier's stored weights: one array per class, or a single array for two
 * classes, each with one weight per feature and the bias at index p. check enforces these shapes
 * before scores indexes into them, and the reader and writer share one field order. Rows are
 * scored on raw features or standardised by scale_means and scale_stds.
 */
#include "learner/linear/linear_classifier.hpp"

#include <cmath>

#include "learner/finite_fit.hpp"
#include "serialize/array_field.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

// Each feature's share is its summed absolute weight over all arrays, bias excluded, over the
// total; arrays [1, −3, b] and [1, 1, b] give 2 and 4, shares 1/3 and 2/3.
std::optional<FeatureImportanceList> LinearClassifierModel::feature_importance() const {
  const std::size_t p = feature_names.size();
  if (p == 0) return std::nullopt;
  std::vector<double> a(p, 0.0);
  for (const auto& w : classifiers)
    for (std::size_t j = 0; j < p && j < w.size(); ++j) a[j] += std::fabs(w[j]);
  double total = -0.0;
  for (double v : a) total += v;
  if (total == 0.0) return std::nullopt;
  FeatureImportanceList out;
  out.reserve(p);
  for (std::size_t j = 0; j < p; ++j) out.emplace_back(feature_names[j], a[j] / total);
  return out;
}

Status LinearClassifierModel::check() const {
  const std::size_t p = feature_names.size();
  if (n_classes == 0) return record_fault(model_type(), "n_classes is 0");
  // Two classes keep one array, any other count one per class: 2 needs 1, 3 needs 3.
  const std::uint64_t arrays = n_classes == 2 ? 1 : n_classes;
  if (classifiers.size() != arrays) {
    return record_fault(model_type(), "n_classes " + std::to_string(n_classes) + " needs " + std::to_string(arrays) +
                                          " weight array(s) but classifiers has " +
                                          std::to_string(classifiers.size()));
  }
  for (std::size_t k = 0; k < classifiers.size(); ++k) {
    // At least p + 1 because scores reads the bias at index p; longer arrays pass.
    if (classifiers[k].size() < p + 1) {
      return record_fault(model_type(), "classifier " + std::to_string(k) + " has " +
                                            std::to_string(classifiers[k].size()) + " weights but the " +
                                            std::to_string(p) + " features need " + std::to_string(p + 1));
    }
  }
  // Scale arrays may be absent only when statistics are optional and no stds were read; otherwise
  // both must cover every feature, since scores divides by scale_stds[j].
  const bool raw = statistics_optional() && scale_stds.empty();  // scores the raw features
  if (!raw && (scale_means.size() < p || scale_stds.size() < p)) {
    return record_fault(model_type(), "scale_means has " + std::to_string(scale_means.size()) + " and scale_stds " +
                                          std::to_string(scale_stds.size()) + " entries but there are " +
                                          std::to_string(p) + " features");
  }
  return ok_status();
}

bool LinearClassifierModel::parameters_finite() const {
  bool finite = all_finite(scale_means) && all_finite(scale_stds);
  for (const auto& w : classifiers) finite = finite && all_finite(w);
  return finite;
}

void LinearClassifierModel::write_fields(JsonWriter& w) const {
  w.key("classifiers");
  w.begin_array();
  for (const auto& c : classifiers) write_vector_field(w, c);
  w.end_array();
  w.key("n_classes");
  w.write_u64(n_classes);
  w.key("feature_names");
  w.write_string_list(feature_names);
  w.key("scale_means");
  w.write_f64_list(scale_means);
  w.key("scale_stds");
  w.write_f64_list(scale_stds);
}

Status LinearClassifierModel::read_fields(JsonReader& r, std::string_view expected, bool statistics_optional) {
  const JsonField fields[] = {{"classifiers"},
                              {"n_classes"},
                              {"feature_names"},
                              {"scale_means", statistics_optional},
                              {"scale_stds", statistics_optional}};
  return r.read_struct(expected, fields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0:
        // Arrays are appended in file order, which is the order scores writes their results to
        // out.
        return r.read_list([&]() -> Status {
          TORVO_TRY_ASSIGN(std::vector<double> c, read_vector_field(r));
          classifiers.push_back(std::move(c));
          return ok_status();
        });
      case 1: {
        TORVO_TRY_ASSIGN(n_classes, r.read_u64());
        return ok_status();
      }
      case 2: {
        TORVO_TRY_ASSIGN(feature_names, r.read_string_list());
        return ok_status();
      }
      case 3: {
        TORVO_TRY_ASSIGN(scale_means, r.read_f64_list());
        return ok_status();
      }
      default: {
        TORVO_TRY_ASSIGN(scale_stds, r.read_f64_list());
        return ok_status();
      }
    }
  }, kSurplusInSequence);
}

// Expects x to have p columns, since the row offset uses p, and out to hold one slot per array;
// each score starts from the bias and adds terms in column order.
void LinearClassifierModel::scores(const Matrix& x, std::size_t row, std::vector<double>& out) const {
  const std::size_t p = feature_names.size();
  const double* v = x.data() + row * p;
  const bool raw = scale_stds.empty();
  for (std::size_t k = 0; k < classifiers.size(); ++k) {
    const double* w = classifiers[k].data();
    double s = w[p];
    if (raw) {
      for (std::size_t j = 0; j < p; ++j) s = s + v[j] * w[j];
    } else {
      for (std::size_t j = 0; j < p; ++j) s = s + ((v[j] - scale_means[j]) / scale_stds[j]) * w[j];
    }
    out[k] = s;
  }
}

std::size_t argmax_ties_high(const std::vector<double>& values) {
  std::size_t best = 0;
  // Replacing on equality sends ties to the higher index, and any comparison involving NaN also
  // replaces: {0.2, 0.5, 0.5} gives 2.
  for (std::size_t k = 1; k < values.size(); ++k)
    if (!(values[best] > values[k])) best = k;
  return best;
}

std::vector<std::uint64_t> one_vs_rest_classes(std::uint64_t n_classes) {
  // With two classes only class 1 has an array, matching the single array check expects; zero
  // classes give an empty list.
  if (n_classes == 2) return {1};
  std::vector<std::uint64_t> out(n_classes);
  for (std::uint64_t k = 0; k < n_classes; ++k) out[k] = k;
  return out;
}

}  // namespace torvo
