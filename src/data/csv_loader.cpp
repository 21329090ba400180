#include "data/csv_loader.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>

#include "data/cell_text.hpp"
#include "data/csv_features.hpp"
#include "data/csv_reader.hpp"
#include "data/csv_target.hpp"
#include "data/plain_records.hpp"

namespace torvo::data {

namespace {

std::optional<std::size_t> target_col(const CsvLoader& loader, const std::vector<std::string>& header) {
  if (!loader.target) return std::nullopt;
  const auto it = std::find(header.begin(), header.end(), *loader.target);
  if (it == header.end()) return std::nullopt;
  return static_cast<std::size_t>(it - header.begin());
}

// Why there is no target column (after the records were found sound).
TorvoError no_target(const CsvLoader& loader) {
  if (!loader.target) return TorvoError::invalid_parameter("target column not specified");
  return TorvoError::feature_not_found(*loader.target);
}

// Reads the file's target column and features in one pass; the file's faults come first, then a
// missing target column.
Status read_all(const CsvLoader& loader, const CsvTable& table, RecordPath path, TargetColumn::Kind kind,
                std::unique_ptr<TargetColumn>& target, std::unique_ptr<FeatureColumns>& features) {
  const auto t = target_col(loader, table.header());
  if (!t) {
    TORVO_TRY(table.read([](std::size_t, std::uint64_t, std::span<const std::string_view>) {}));
    return no_target(loader);
  }
  target = std::make_unique<TargetColumn>(table, *t, kind);
  features = std::make_unique<FeatureColumns>(table, *t, loader.categorical);
  PlainRecords plain(table, *target, *features);
  return table.read([&](std::size_t chunk, std::uint64_t row, std::span<const std::string_view> fields) {
    target->take(chunk, row, fields);
    features->take(chunk, row, fields);
  }, path == RecordPath::Direct && PlainRecords::usable(table.delimiter()) ? &plain : nullptr);
}

// Names and feature kinds. The kinds are known from the coding (codes 0 to the distinct count
// minus 1, one category for a column without any text), so the matrix is not scanned for them.
template <class TaskT>
Result<TaskT> with_features(TaskT task, CsvFeatures features) {
  TORVO_TRY_ASSIGN(task, with_feature_names(std::move(task), std::move(features.names)));
  std::vector<FeatureKind> kinds(task.n_cols(), FeatureKind::numeric());
  for (std::size_t e = 0; e < features.encoded.size(); ++e) {
    kinds[features.encoded[e]] = FeatureKind::categorical(std::max<std::size_t>(1, features.categories[e]));
  }
  return with_feature_types(std::move(task), std::move(kinds));
}

}  // namespace

Result<ClassificationTask> CsvLoader::load_classif(const CsvLoader& loader) {
  TORVO_TRY_ASSIGN(const CsvTable table, open_csv_file(loader.path, loader.delimiter, loader.max_rows));
  return load_classif(loader, table, RecordPath::Direct);
}

Result<RegressionTask> CsvLoader::load_regress(const CsvLoader& loader) {
  TORVO_TRY_ASSIGN(const CsvTable table, open_csv_file(loader.path, loader.delimiter, loader.max_rows));
  return load_regress(loader, table, RecordPath::Direct);
}

Result<ClassificationTask> CsvLoader::load_classif(const CsvLoader& loader, const CsvTable& table, RecordPath path) {
  std::unique_ptr<TargetColumn> target;
  std::unique_ptr<FeatureColumns> feature_columns;
  TORVO_TRY(read_all(loader, table, path, TargetColumn::Kind::Label, target, feature_columns));
  TORVO_TRY_ASSIGN(std::vector<std::uint64_t> labels, target->labels());
  TORVO_TRY_ASSIGN(CsvFeatures features, feature_columns->finish());
  // Labels above the supported bound are refused here, before any per-class storage exists.
  TORVO_TRY_ASSIGN(ClassificationTask task, ClassificationTask::create("csv", std::move(features.x), std::move(labels)));
  return with_features(std::move(task), std::move(features));
}

Result<RegressionTask> CsvLoader::load_regress(const CsvLoader& loader, const CsvTable& table, RecordPath path) {
  std::unique_ptr<TargetColumn> target;
  std::unique_ptr<FeatureColumns> feature_columns;
  TORVO_TRY(read_all(loader, table, path, TargetColumn::Kind::Number, target, feature_columns));
  TORVO_TRY_ASSIGN(std::vector<double> values, target->numbers());
  TORVO_TRY_ASSIGN(CsvFeatures features, feature_columns->finish());
  TORVO_TRY_ASSIGN(RegressionTask task, RegressionTask::create("csv", std::move(features.x), std::move(values)));
  return with_features(std::move(task), std::move(features));
}

}  // namespace torvo::data
