// The delimited-text reader: header row, double-quote quoting with doubled quotes, a one-byte
// delimiter, any line ending, one field count for every record, UTF-8 fields, no trimming.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace torvo::data {

// The header and the data rows of a file, every cell as it stands once quoting is resolved.
// Cells are views into one buffer holding the file (quoted cells are unescaped in place there),
// so a table costs the file's size plus one span per cell.
class RawTable {
 public:
  // Zero bytes kept after the file's content, so that the scanner may read a block past the end.
  static constexpr std::size_t kPadding = 64;

  const std::vector<std::string>& header() const { return header_; }
  std::size_t n_cols() const { return header_.size(); }
  std::size_t n_rows() const { return n_cols() == 0 ? 0 : n_cells_ / n_cols(); }
  // Where a cell's text lies in the buffer.
  struct CellSpan {
    std::uint64_t begin;
    std::uint64_t length;
  };

  std::string_view cell(std::size_t row, std::size_t col) const {
    const CellSpan& span = cells_[row * header_.size() + col];
    return {bytes_.get() + span.begin, span.length};
  }

 private:
  friend class CsvParser;

  std::vector<std::string> header_;
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::unique_ptr<CellSpan[]> cells_;  // row-major, n_rows x n_cols
  std::size_t n_cells_ = 0;
};

// Data bytes per chunk of a parallel read.
inline constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// Reads a file. At most `max_rows` data rows are kept, and reading stops once they are in: what
// follows them is never looked at, so faults there do not matter. No data row: EmptyDataset.
// The data records are read in chunks in parallel; the table, and the fault reported when several
// records are faulty (the first in the file), are those of a sequential read.
Result<RawTable> read_csv_file(const std::string& path, char delimiter, std::optional<std::uint64_t> max_rows);

// The same for text already in memory; `chunk_bytes` sets the chunk size (any size gives the same
// table or the same error).
Result<RawTable> parse_csv(std::string bytes, char delimiter, std::optional<std::uint64_t> max_rows,
                           std::size_t chunk_bytes = kChunkBytes);

// Length of the longest valid UTF-8 prefix of `bytes`.
std::size_t valid_utf8_prefix(std::string_view bytes);

}  // namespace torvo::data
