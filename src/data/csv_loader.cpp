#include "data/csv_loader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "data/cell_text.hpp"
#include "data/label_encoder.hpp"
#include "platform/parallel.hpp"

namespace torvo::data {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Rows per parallel task of the numeric pass.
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

// The first row whose target cell is missing fails; rows count from 0 after the header.
Status check_targets_present(const RawTable& table, std::size_t t) {
  return rows_pass(table.n_rows(), [&](std::size_t r) -> Status {
    const std::string_view cell = table.cell(r, t);
    if (!is_missing(cell)) return ok_status();
    return TorvoError::csv("target value '" + std::string(cell) + "' at data row " + std::to_string(r) +
                           " is missing -- drop the row or fill the target before loading (features may be "
                           "missing, the target may not)");
  });
}

// Codes of the trimmed non-missing cells of column `col`, written into feature column j of x.
void encode_column(const RawTable& table, std::size_t col, Matrix& x, std::size_t j) {
  const std::size_t n = table.n_rows();
  std::vector<std::string_view> present;
  present.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    const std::string_view cell = table.cell(r, col);
    if (!is_missing(cell)) present.push_back(trim(cell));
  }
  const LabelEncoder encoder = LabelEncoder::fit(std::span<const std::string_view>(present));
  for (std::size_t r = 0; r < n; ++r) {
    const std::string_view cell = table.cell(r, col);
    // Every present text was seen by fit, so the code always exists.
    x(r, j) = is_missing(cell) ? kNaN : static_cast<double>(*encoder.code_of(trim(cell)));
  }
}

// Cells that need no trimming (the usual case) skip the White_Space scan.
inline std::string_view trim_fast(std::string_view cell) {
  if (!cell.empty()) {
    const auto first = static_cast<unsigned char>(cell.front());
    const auto last = static_cast<unsigned char>(cell.back());
    if (first > ' ' && first < 0x80 && last > ' ' && last < 0x80) return cell;
  }
  return trim(cell);
}

bool is_missing_trimmed(std::string_view t) {
  if (t.empty() || t == "?") return true;
  if (t.size() > 4 || t.size() < 2) return false;
  return is_missing(t);
}

}  // namespace

Result<RawTable> CsvLoader::read_raw(const CsvLoader& loader) {
  return read_csv_file(loader.path, loader.delimiter, loader.max_rows);
}

Result<std::size_t> CsvLoader::find_target_col(const CsvLoader& loader, const std::vector<std::string>& header) {
  if (!loader.target) return TorvoError::invalid_parameter("target column not specified");
  const auto it = std::find(header.begin(), header.end(), *loader.target);
  if (it == header.end()) return TorvoError::feature_not_found(*loader.target);
  return static_cast<std::size_t>(it - header.begin());
}

Result<CsvFeatures> CsvLoader::parse_features(const std::vector<std::string>& categorical, const RawTable& table,
                                              std::size_t target_col) {
  const std::vector<std::string>& header = table.header();
  for (const std::string& name : categorical) {
    if (std::find(header.begin(), header.end(), name) == header.end()) return TorvoError::feature_not_found(name);
  }
  std::vector<std::size_t> columns;  // header position of each feature
  CsvFeatures out;
  for (std::size_t c = 0; c < header.size(); ++c) {
    if (c == target_col) continue;
    columns.push_back(c);
    out.names.push_back(header[c]);
  }
  const std::size_t n = table.n_rows(), p = columns.size();
  out.x = Matrix(n, p);

  // Numeric pass over blocks of rows in parallel: each block reads its rows over the columns not yet
  // known to hold text, and notes a column where it meets a cell that is neither missing nor a
  // number. Such a column is label-encoded afterwards, which overwrites whatever the numeric pass
  // wrote into it, so the matrix does not depend on which block saw the text first.
  std::vector<char> encode(p, 0);
  for (std::size_t j = 0; j < p; ++j) {
    encode[j] = std::find(categorical.begin(), categorical.end(), header[columns[j]]) != categorical.end();
  }
  const std::size_t blocks = (n + kRowsPerTask - 1) / kRowsPerTask;
  std::vector<char> text_seen(blocks * p, 0);
  double* values = out.x.data();
  parallel_run(blocks, [&](std::size_t block) {
    char* seen = text_seen.data() + block * p;
    std::copy(encode.begin(), encode.end(), seen);
    const std::size_t end = std::min(n, (block + 1) * kRowsPerTask);
    for (std::size_t r = block * kRowsPerTask; r < end; ++r) {
      double* row = values + r * p;
      for (std::size_t j = 0; j < p; ++j) {
        if (seen[j]) continue;
        const std::string_view cell = trim_fast(table.cell(r, columns[j]));
        if (is_missing_trimmed(cell)) {
          row[j] = kNaN;
        } else if (const auto value = parse_number(cell)) {
          row[j] = *value;
        } else {
          seen[j] = 1;
        }
      }
    }
  }, Grain::Fine);
  for (std::size_t block = 0; block < blocks; ++block)
    for (std::size_t j = 0; j < p; ++j) encode[j] = encode[j] || text_seen[block * p + j];
  for (std::size_t j = 0; j < p; ++j)
    if (encode[j]) out.encoded.push_back(j);
  // Each encoded column writes only its own cells of the matrix.
  parallel_run(out.encoded.size(), [&](std::size_t i) {
    const std::size_t j = out.encoded[i];
    encode_column(table, columns[j], out.x, j);
  }, Grain::Fine);
  return out;
}

Result<ClassificationTask> CsvLoader::load_classif(const CsvLoader& loader) {
  TORVO_TRY_ASSIGN(const RawTable table, read_raw(loader));
  TORVO_TRY_ASSIGN(const std::size_t t, find_target_col(loader, table.header()));
  TORVO_TRY(check_targets_present(table, t));

  const std::size_t n = table.n_rows();
  std::vector<std::string_view> targets(n);
  for (std::size_t r = 0; r < n; ++r) targets[r] = trim(table.cell(r, t));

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

  TORVO_TRY_ASSIGN(CsvFeatures features, parse_features(loader.categorical, table, t));
  // Labels above the supported bound are refused here, before any per-class storage exists.
  TORVO_TRY_ASSIGN(ClassificationTask task, ClassificationTask::create("csv", std::move(features.x), std::move(labels)));
  TORVO_TRY_ASSIGN(task, with_feature_names(std::move(task), std::move(features.names)));
  return with_categorical_features(std::move(task), std::span<const std::size_t>(features.encoded));
}

Result<RegressionTask> CsvLoader::load_regress(const CsvLoader& loader) {
  TORVO_TRY_ASSIGN(const RawTable table, read_raw(loader));
  TORVO_TRY_ASSIGN(const std::size_t t, find_target_col(loader, table.header()));
  TORVO_TRY(check_targets_present(table, t));

  const std::size_t n = table.n_rows();
  std::vector<double> values(n);
  TORVO_TRY(rows_pass(n, [&](std::size_t r) -> Status {
    const std::string_view cell = table.cell(r, t);
    const auto value = parse_number(trim_fast(cell));
    if (!value) return TorvoError::csv("cannot parse target '" + std::string(cell) + "' as number");
    if (!std::isfinite(*value)) {
      return TorvoError::csv("target value '" + std::string(cell) + "' at data row " + std::to_string(r) +
                             " is not finite");
    }
    values[r] = *value;
    return ok_status();
  }));

  TORVO_TRY_ASSIGN(CsvFeatures features, parse_features(loader.categorical, table, t));
  TORVO_TRY_ASSIGN(RegressionTask task, RegressionTask::create("csv", std::move(features.x), std::move(values)));
  TORVO_TRY_ASSIGN(task, with_feature_names(std::move(task), std::move(features.names)));
  return with_categorical_features(std::move(task), std::span<const std::size_t>(features.encoded));
}

}  // namespace torvo::data
