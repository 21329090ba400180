// The target column of a delimited text file, read while its records are read: each chunk parses
// its cells into the result at once and remembers only its first faulty cell of each kind, so
// that the faults are reported afterwards in the order a pass over the rows would meet them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data/csv_reader.hpp"
#include "error.hpp"

namespace torvo::data {

class TargetColumn {
 public:
  enum class Kind { Number, Label };

  TargetColumn(const CsvTable& table, std::size_t col, Kind kind);
  ~TargetColumn();

  // Takes one record of a read (the visit of CsvTable::read); records of different chunks may come
  // at the same time.
  void take(std::size_t chunk, std::uint64_t row, std::span<const std::string_view> fields);
  // The same for the target cell alone.
  void take_cell(std::size_t chunk, std::uint64_t row, std::string_view cell);
  // Where a Number column's value of a row goes, for a cell that is a plain decimal (as
  // parse_short_decimal reads it).
  double* number_at(std::uint64_t row) { return numbers_.data() + static_cast<std::size_t>(row); }
  std::size_t column() const { return col_; }
  Kind kind() const { return kind_; }

  // After a read that succeeded: the values of a Number column. The first row with a missing cell
  // fails; then the first whose cell is no number or not finite.
  Result<std::vector<double>> numbers();
  // After a read that succeeded: the labels of a Label column. The first row with a missing cell
  // fails. When the first target is an unsigned integer, every target must be one and is its own
  // label; otherwise the labels are the texts' positions in byte-wise order.
  Result<std::vector<std::uint64_t>> labels();

 private:
  struct Chunk;
  Status first_fault(std::optional<TorvoError> Chunk::*fault) const;
  void code_texts();

  const CsvTable& table_;
  std::size_t col_;
  Kind kind_;
  std::vector<double> numbers_;
  std::vector<std::uint64_t> labels_;
  std::vector<Chunk> chunks_;
};

}  // namespace torvo::data
