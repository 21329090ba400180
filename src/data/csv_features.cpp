#include "data/csv_features.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>

#include "data/cell_text.hpp"
#include "data/local_texts.hpp"
#include "platform/parallel.hpp"

namespace torvo::data {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// What one chunk has learnt of each feature column.
struct FeatureColumns::Chunk {
  std::vector<char> text;                // met a text cell (or declared categorical)
  std::vector<std::uint64_t> text_from;  // the first row whose cell went to the chunk's text table
  std::vector<LocalTexts> texts;         // the chunk's text table
};

FeatureColumns::FeatureColumns(const CsvTable& table, std::size_t target_col,
                               const std::vector<std::string>& categorical)
    : table_(table), categorical_(categorical) {
  const std::vector<std::string>& header = table.header();
  for (std::size_t c = 0; c < header.size(); ++c) {
    if (c == target_col) continue;
    columns_.push_back(c);
    out_.names.push_back(header[c]);
  }
  const std::size_t p = columns_.size();
  const auto n = static_cast<std::size_t>(table.n_rows());
  // Unfilled, since take() writes every cell; each chunk faults in its own rows' pages as it writes them.
  out_.x = Matrix::uninitialized(n, p);
  chunks_.resize(table.n_chunks());
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    Chunk& chunk = chunks_[i];
    chunk.text.assign(p, 0);
    chunk.text_from.assign(p, table.chunk_first_row(i) + table.chunk_rows(i));
    chunk.texts.resize(p);
    for (std::size_t j = 0; j < p; ++j) {
      if (std::find(categorical.begin(), categorical.end(), out_.names[j]) != categorical.end()) {
        chunk.text[j] = 1;
        chunk.text_from[j] = table.chunk_first_row(i);
      }
    }
  }
}

FeatureColumns::~FeatureColumns() = default;

const char* FeatureColumns::text_flags(std::size_t chunk) const { return chunks_[chunk].text.data(); }

void FeatureColumns::take_cell(std::size_t chunk_index, std::uint64_t row, std::size_t j, std::string_view cell,
                               double* values) {
  Chunk& chunk = chunks_[chunk_index];
  if (!chunk.text[j]) {
    const std::string_view trimmed = trim_fast(cell);
    // A plain decimal is never a missing-value spelling.
    if (parse_short_decimal(trimmed, values[j])) return;
    if (is_missing_trimmed(trimmed)) {
      values[j] = kNaN;
      return;
    }
    if (const auto value = parse_number_padded_general(trimmed)) {
      values[j] = *value;
      return;
    }
    // From here on the chunk codes this column's cells; the rows before are coded by finish().
    chunk.text[j] = 1;
    chunk.text_from[j] = row;
  }
  const std::string_view trimmed = trim_fast(cell);
  values[j] = is_missing_trimmed(trimmed) ? kNaN : static_cast<double>(chunk.texts[j].code(trimmed));
}

void FeatureColumns::take(std::size_t chunk, std::uint64_t row, std::span<const std::string_view> fields) {
  double* const values = row_values(row);
  for (std::size_t j = 0; j < columns_.size(); ++j) take_cell(chunk, row, j, fields[columns_[j]], values);
}

// A column with text anywhere is coded in every row. Each chunk first codes the rows it read as
// numbers before meeting text (or all its rows, if it met none), reading them again; the chunk
// tables are then merged per column into the sorted distinct texts, and the local codes replaced.
void FeatureColumns::code_text_columns() {
  const std::size_t p = columns_.size();
  for (std::size_t j = 0; j < p; ++j) {
    const bool text = std::any_of(chunks_.begin(), chunks_.end(), [&](const Chunk& c) { return c.text[j] != 0; });
    if (text) out_.encoded.push_back(j);
  }
  if (out_.encoded.empty()) return;
  double* const values = out_.x.data();
  parallel_run(chunks_.size(), [&](std::size_t i) {
    Chunk& chunk = chunks_[i];
    const std::uint64_t first = table_.chunk_first_row(i);
    std::uint64_t rows = 0;
    for (const std::size_t j : out_.encoded) rows = std::max(rows, chunk.text_from[j] - first);
    if (rows == 0) return;
    table_.reread(i, rows, [&](std::size_t, std::uint64_t row, std::span<const std::string_view> fields) {
      for (const std::size_t j : out_.encoded) {
        if (row >= chunk.text_from[j]) continue;
        const std::string_view cell = fields[columns_[j]];
        values[static_cast<std::size_t>(row) * p + j] =
            is_missing(cell) ? kNaN : static_cast<double>(chunk.texts[j].code(trim(cell)));
      }
    });
  }, Grain::Fine);

  // Per column: for each chunk, its local codes' final codes.
  std::vector<std::vector<std::vector<std::size_t>>> final_codes(out_.encoded.size());
  parallel_run(out_.encoded.size(), [&](std::size_t e) {
    std::vector<const LocalTexts*> tables;
    for (const Chunk& chunk : chunks_) tables.push_back(&chunk.texts[out_.encoded[e]]);
    final_codes[e] = sorted_codes(tables);
  }, Grain::Fine);
  for (const auto& codes : final_codes) {
    std::size_t distinct = 0;
    for (const auto& chunk_codes : codes)
      for (const std::size_t code : chunk_codes) distinct = std::max(distinct, code + 1);
    out_.categories.push_back(distinct);
  }
  parallel_run(chunks_.size(), [&](std::size_t i) {
    const std::uint64_t first = table_.chunk_first_row(i), end = first + table_.chunk_rows(i);
    for (std::size_t e = 0; e < out_.encoded.size(); ++e) {
      const std::vector<std::size_t>& codes = final_codes[e][i];
      const std::size_t j = out_.encoded[e];
      for (std::uint64_t r = first; r < end; ++r) {
        double& value = values[static_cast<std::size_t>(r) * p + j];
        if (!std::isnan(value)) value = static_cast<double>(codes[static_cast<std::size_t>(value)]);
      }
    }
  }, Grain::Fine);
}

Result<CsvFeatures> FeatureColumns::finish() {
  const std::vector<std::string>& header = table_.header();
  for (const std::string& name : categorical_) {
    if (std::find(header.begin(), header.end(), name) == header.end()) return TorvoError::feature_not_found(name);
  }
  code_text_columns();
  return std::move(out_);
}

}  // namespace torvo::data
