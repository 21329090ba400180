// The feature columns of a delimited text file, filled while its records are read: number cells
// are parsed into the matrix at once; a column that holds text (or is declared categorical) is coded
// through per-chunk text tables, merged afterwards into codes by ascending byte-wise text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/csv_reader.hpp"
#include "error.hpp"
#include "platform/matrix.hpp"

namespace torvo::data {

struct CsvFeatures {
  Matrix x;
  std::vector<std::string> names;
  std::vector<std::size_t> encoded;     // label-encoded feature positions, ascending
  std::vector<std::size_t> categories;  // per encoded column, its distinct texts (its codes are below)
};

class FeatureColumns {
 public:
  // Every column of the table but `target_col` is a feature; `categorical` names the ones always
  // coded (names that are no column are refused by finish()).
  FeatureColumns(const CsvTable& table, std::size_t target_col, const std::vector<std::string>& categorical);
  ~FeatureColumns();

  // Takes one record of a read (the visit of CsvTable::read); records of different chunks may come
  // at the same time.
  void take(std::size_t chunk, std::uint64_t row, std::span<const std::string_view> fields);

  // For a reader that splits records itself: the header position of feature j, which features a chunk
  // codes as text, the cells of a row, and one cell taken as take() would.
  std::size_t column(std::size_t j) const { return columns_[j]; }
  std::size_t n_features() const { return columns_.size(); }
  // Per feature, 1 where the chunk codes its cells as text by now (a cell taken may change it).
  const char* text_flags(std::size_t chunk) const;
  double* row_values(std::uint64_t row) { return out_.x.data() + static_cast<std::size_t>(row) * columns_.size(); }
  void take_cell(std::size_t chunk, std::uint64_t row, std::size_t j, std::string_view cell, double* values);

  // After a read that succeeded: codes the text columns and hands the features over.
  Result<CsvFeatures> finish();

 private:
  struct Chunk;
  void code_text_columns();

  const CsvTable& table_;
  std::vector<std::string> categorical_;
  std::vector<std::size_t> columns_;  // header position of each feature
  CsvFeatures out_;
  std::vector<Chunk> chunks_;
};

}  // namespace torvo::data
