#include "data/csv_loader.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "data/cell_text.hpp"
#include "data/csv_features.hpp"
#include "data/csv_reader.hpp"
#include "data/label_encoder.hpp"
#include "platform/parallel.hpp"

namespace torvo::data {

namespace {

// Rows per parallel task of the target passes.
constexpr std::size_t kRowsPerTask = 4096;

// Runs check(r) over the rows in parallel blocks; the failure of the lowest failing row, as a pass
// in row order would meet it.
template <class Check>
Status rows_pass(std::size_t n, const Check& check) {
  const std::size_t blocks = (n + kRowsPerTask - 1) / kRowsPerTask;
  return parallel_for_each(blocks, [&](std::size_t block) -> Status {
    const std::size_t end = std::min(n, (block + 1) * kRowsPerTask);
    for (std::size_t r = block * kRowsPerTask; r < end; ++r) TORVO_TRY(check(r));
    return ok_status();
  }, Grain::Fine);
}

// The target column's cells as views of the file; a cell whose quoting was resolved into a
// reader's scratch space is copied into its chunk's own store.
class TargetCells {
 public:
  TargetCells(const CsvTable& table, std::size_t col)
      : table_(table), col_(col), cells_(static_cast<std::size_t>(table.n_rows())), copies_(table.n_chunks()) {}

  void take(std::size_t chunk, std::uint64_t row, std::span<const std::string_view> fields) {
    const std::string_view cell = fields[col_];
    cells_[static_cast<std::size_t>(row)] = table_.in_file(cell) ? cell : std::string_view(copies_[chunk].emplace_back(cell));
  }
  const std::vector<std::string_view>& cells() const { return cells_; }

 private:
  const CsvTable& table_;
  std::size_t col_;
  std::vector<std::string_view> cells_;
  std::vector<std::deque<std::string>> copies_;
};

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

// Reads the file's target cells and features in one pass. The file's faults come first, then a
// missing target column, then a missing target value (the first row with one).
Status read_all(const CsvLoader& loader, const CsvTable& table, std::optional<TargetCells>& targets,
                std::unique_ptr<FeatureColumns>& features) {
  const auto t = target_col(loader, table.header());
  if (!t) {
    TORVO_TRY(table.read([](std::size_t, std::uint64_t, std::span<const std::string_view>) {}));
    return no_target(loader);
  }
  targets.emplace(table, *t);
  features = std::make_unique<FeatureColumns>(table, *t, loader.categorical);
  TORVO_TRY(table.read([&](std::size_t chunk, std::uint64_t row, std::span<const std::string_view> fields) {
    targets->take(chunk, row, fields);
    features->take(chunk, row, fields);
  }));
  // The first row whose target cell is missing fails; rows count from 0 after the header.
  const std::vector<std::string_view>& cells = targets->cells();
  return rows_pass(cells.size(), [&](std::size_t r) -> Status {
    const std::string_view cell = cells[r];
    if (!is_missing(cell)) return ok_status();
    return TorvoError::csv("target value '" + std::string(cell) + "' at data row " + std::to_string(r) +
                           " is missing -- drop the row or fill the target before loading (features may be "
                           "missing, the target may not)");
  });
}

template <class TaskT>
Result<TaskT> with_features(TaskT task, CsvFeatures features) {
  TORVO_TRY_ASSIGN(task, with_feature_names(std::move(task), std::move(features.names)));
  return with_categorical_features(std::move(task), std::span<const std::size_t>(features.encoded));
}

}  // namespace

Result<ClassificationTask> CsvLoader::load_classif(const CsvLoader& loader) {
  TORVO_TRY_ASSIGN(const CsvTable table, open_csv_file(loader.path, loader.delimiter, loader.max_rows));
  std::optional<TargetCells> target_cells;
  std::unique_ptr<FeatureColumns> feature_columns;
  TORVO_TRY(read_all(loader, table, target_cells, feature_columns));

  const std::size_t n = target_cells->cells().size();
  std::vector<std::string_view> targets(n);
  for (std::size_t r = 0; r < n; ++r) targets[r] = trim(target_cells->cells()[r]);

  // The first target decides: digits that fit in 64 bits mean integer labels, used as they are.
  std::vector<std::uint64_t> labels;
  if (parse_unsigned(targets[0])) {
    labels.resize(n);
    TORVO_TRY(rows_pass(n, [&](std::size_t r) -> Status {
      const auto label = parse_unsigned(targets[r]);
      if (!label) return TorvoError::csv("cannot parse target '" + std::string(targets[r]) + "' as integer");
      labels[r] = *label;
      return ok_status();
    }));
  } else {
    const LabelEncoder encoder = LabelEncoder::fit(std::span<const std::string_view>(targets));
    TORVO_TRY_ASSIGN(labels, encoder.encode(std::span<const std::string_view>(targets)));
  }

  TORVO_TRY_ASSIGN(CsvFeatures features, feature_columns->finish());
  // Labels above the supported bound are refused here, before any per-class storage exists.
  TORVO_TRY_ASSIGN(ClassificationTask task, ClassificationTask::create("csv", std::move(features.x), std::move(labels)));
  return with_features(std::move(task), std::move(features));
}

Result<RegressionTask> CsvLoader::load_regress(const CsvLoader& loader) {
  TORVO_TRY_ASSIGN(const CsvTable table, open_csv_file(loader.path, loader.delimiter, loader.max_rows));
  std::optional<TargetCells> target_cells;
  std::unique_ptr<FeatureColumns> feature_columns;
  TORVO_TRY(read_all(loader, table, target_cells, feature_columns));

  const std::vector<std::string_view>& cells = target_cells->cells();
  std::vector<double> values(cells.size());
  TORVO_TRY(rows_pass(cells.size(), [&](std::size_t r) -> Status {
    const std::string_view cell = cells[r];
    const auto value = parse_number(trim(cell));
    if (!value) return TorvoError::csv("cannot parse target '" + std::string(cell) + "' as number");
    if (!std::isfinite(*value)) {
      return TorvoError::csv("target value '" + std::string(cell) + "' at data row " + std::to_string(r) +
                             " is not finite");
    }
    values[r] = *value;
    return ok_status();
  }));

  TORVO_TRY_ASSIGN(CsvFeatures features, feature_columns->finish());
  TORVO_TRY_ASSIGN(RegressionTask task, RegressionTask::create("csv", std::move(features.x), std::move(values)));
  return with_features(std::move(task), std::move(features));
}

}  // namespace torvo::data
