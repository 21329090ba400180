// The delimited-text reader: header row, double-quote quoting with doubled quotes, a one-byte
// delimiter, any line ending, one field count for every record, UTF-8 fields, no trimming.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace torvo::data {

// Data bytes per chunk of a parallel read.
inline constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// Every field handed to a visit is followed by at least this many readable bytes, so that number
// parsing may load whole words past a field's end.
inline constexpr std::size_t kFieldSlack = 8;

// Called once per data record with its fields (as they stand once quoting is resolved); `chunk`
// names the chunk the record belongs to and `row` counts data records from 0. The views are valid
// during the call only.
using RecordVisit = std::function<void(std::size_t chunk, std::uint64_t row, std::span<const std::string_view> fields)>;

// Takes whole records straight from the bytes, where it can: the plain records of a typical file
// are read without first cutting them into field views.
class DirectRecordReader {
 public:
  // Reads the records of one chunk, on the thread that reads the chunk.
  class Chunk {
   public:
    virtual ~Chunk() = default;
    // `record` is the start of a data record and `end` the end of the content (at least
    // kFieldSlack readable bytes follow it). Returns where the record's last field ends (at its
    // terminator, or at `end`) once the record is taken, exactly as the visit would have taken its
    // fields; or nullptr, having changed nothing, to leave the record to the field-by-field reader
    // (quoted or non-ASCII fields, a wrong field count).
    virtual const char* read(std::uint64_t row, const char* record, const char* end) = 0;
  };

  virtual ~DirectRecordReader() = default;
  virtual std::unique_ptr<Chunk> chunk(std::size_t index) = 0;
};

// Frees a file's bytes: a memory map, or a buffer from new[].
struct FileBytesRelease {
  std::size_t mapped = 0;  // length of the memory map; 0 for a buffer
  void operator()(char* bytes) const;
};

// A file opened for reading: its bytes (mapped or read), its header, and its data records split into
// chunks that are read in parallel. No per-cell storage is kept: each read goes through the bytes.
class CsvTable {
 public:
  // Zero bytes kept after a read buffer's content, so that the scanner may read a block past the end.
  static constexpr std::size_t kPadding = 64;

  CsvTable(CsvTable&&) noexcept = default;
  CsvTable& operator=(CsvTable&&) noexcept = default;
  ~CsvTable() = default;

  const std::vector<std::string>& header() const { return header_; }
  std::size_t n_cols() const { return header_.size(); }
  std::uint64_t n_rows() const { return first_row_.back(); }
  std::size_t n_chunks() const { return first_row_.size() - 1; }
  std::uint64_t chunk_first_row(std::size_t chunk) const { return first_row_[chunk]; }
  std::uint64_t chunk_rows(std::size_t chunk) const { return first_row_[chunk + 1] - first_row_[chunk]; }
  // Whether a field view points into the file's bytes (rather than into a reader's scratch space).
  bool in_file(std::string_view field) const;

  // Reads every data record, the chunks in parallel (each chunk's records in file order), and
  // visits each sound record. The first faulty record of the file is reported, as a sequential
  // read would meet it; a chunk stops at its first fault. With `direct`, each record is offered to it
  // first, and visited only when it declines.
  Status read(const RecordVisit& visit, DirectRecordReader* direct = nullptr) const;
  unsigned char delimiter() const { return delimiter_; }
  // Visits the first `rows` records of a chunk again (after a read that succeeded).
  void reread(std::size_t chunk, std::uint64_t rows, const RecordVisit& visit) const;

 private:
  friend class CsvParser;
  CsvTable() = default;

  std::vector<std::string> header_;
  std::unique_ptr<char, FileBytesRelease> bytes_;
  std::size_t size_ = 0;
  unsigned char delimiter_ = ',';
  std::vector<std::size_t> start_;        // n_chunks + 1 record offsets
  std::vector<std::uint64_t> first_row_;  // n_chunks + 1 data row numbers
  std::vector<std::uint64_t> first_line_;
};

// Opens a file: reads its header and finds its data records. At most `max_rows` data rows are kept,
// and reading stops once they are in: what follows them is never looked at, so faults there do not
// matter. No data row: EmptyDataset. Faults within the data records are reported by read().
Result<CsvTable> open_csv_file(const std::string& path, char delimiter, std::optional<std::uint64_t> max_rows);

// The same for text already in memory; `chunk_bytes` sets the chunk size (any size gives the same
// records or the same error).
Result<CsvTable> open_csv_text(std::string_view text, char delimiter, std::optional<std::uint64_t> max_rows,
                               std::size_t chunk_bytes = kChunkBytes);

// Length of the longest valid UTF-8 prefix of `bytes`.
std::size_t valid_utf8_prefix(std::string_view bytes);

}  // namespace torvo::data
