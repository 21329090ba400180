#include "data/csv_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "data/unquoted_scan.hpp"
#include "platform/parallel.hpp"
#include "platform/page_release.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace torvo::data {

std::size_t valid_utf8_prefix(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return i;
    }
    if (i + len > n) return i;
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
    i += len;
  }
  return n;
}

namespace {

// Finds field ends: the next delimiter, LF or CR at or after a position. Works on a window of 64
// bytes at a time, kept as bit masks (stop bytes, bytes with the high bit set), so that short
// fields cost a bit scan rather than a byte loop. Reading a full window past the end is safe
// thanks to the buffer's padding; masks are cut at the end of the content.
class StopFinder {
 public:
  StopFinder(const char* data, std::size_t size, unsigned char delimiter)
      : data_(data), size_(size), delimiter_(delimiter) {
    if (size_ > 0) load(0);
  }

  // The first stop at or after `pos` (or the content's size); `high` is set when a byte in
  // between is not ASCII.
  std::size_t next(std::size_t pos, bool& high) {
    if (pos >= size_) return size_;
    if (pos < base_ || pos >= base_ + 64) load(pos);
    std::uint64_t from = ~std::uint64_t{0} << (pos - base_);
    for (;;) {
      const std::uint64_t hits = stops_ & from;
      if (hits) {
        const int k = __builtin_ctzll(hits);
        high = high || (high_ & from & ((std::uint64_t{1} << k) - 1)) != 0;
        return base_ + static_cast<std::size_t>(k);
      }
      high = high || (high_ & from) != 0;
      if (base_ + 64 >= size_) return size_;
      load(base_ + 64);
      from = ~std::uint64_t{0};
    }
  }

 private:
  void load(std::size_t base) {
    base_ = base;
    const char* p = data_ + base;
#if defined(__SSE2__)
    const __m128i vd = _mm_set1_epi8(static_cast<char>(delimiter_));
    const __m128i vn = _mm_set1_epi8('\n');
    const __m128i vr = _mm_set1_epi8('\r');
    std::uint64_t stops = 0, high = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, vd), _mm_cmpeq_epi8(v, vn)), _mm_cmpeq_epi8(v, vr));
      stops |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit))) << (16 * i);
      high |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))) << (16 * i);
    }
#else
    std::uint64_t stops = 0, high = 0;
    for (int i = 0; i < 64; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c == delimiter_ || c == '\n' || c == '\r') stops |= std::uint64_t{1} << i;
      if (c & 0x80) high |= std::uint64_t{1} << i;
    }
#endif
    const std::size_t left = size_ - base;
    if (left < 64) {
      const std::uint64_t keep = (std::uint64_t{1} << left) - 1;
      stops &= keep;
      high &= keep;
    }
    stops_ = stops;
    high_ = high;
  }

  const char* data_;
  std::size_t size_;
  unsigned char delimiter_;
  std::size_t base_ = 0;
  std::uint64_t stops_ = 0;
  std::uint64_t high_ = 0;
};

// A field of the record being read that lives in the reader's scratch space, where quoting had to be
// resolved (doubled quotes, text after the closing quote); its view is made once the record is read,
// as the scratch space may move while it grows.
struct ScratchField {
  std::size_t field;
  std::size_t begin;
  std::size_t length;
};

// Reads records from a position of the file bytes, which it never writes: several readers may work
// on one buffer at once.
class RecordReader {
 public:
  RecordReader(const char* data, std::size_t size, unsigned char delimiter, std::size_t pos, std::uint64_t line)
      : data_(data), size_(size), delimiter_(delimiter), stops_(data, size, delimiter), pos_(pos), line_(line) {}

  // Skips the terminators of empty lines (counting their lines); false at the end of the bytes.
  bool at_record() {
    std::size_t pos = pos_;
    std::uint64_t line = line_;
    while (pos < size_ && (data_[pos] == '\n' || data_[pos] == '\r')) {
      if (data_[pos] == '\r' && pos + 1 < size_ && data_[pos + 1] == '\n') ++pos;
      ++pos;
      ++line;
    }
    pos_ = pos;
    line_ = line;
    return pos < size_;
  }

  std::size_t pos() const { return pos_; }

  // Moves past a record that was read elsewhere and ends at `field_end` (its terminator, or the end
  // of the bytes).
  void skip_record(std::size_t field_end) {
    std::size_t pos = field_end;
    if (pos < size_) {
      if (data_[pos] == '\r' && pos + 1 < size_ && data_[pos + 1] == '\n') ++pos;
      ++pos;
      ++line_;
    }
    pos_ = pos;
  }
  std::uint64_t line() const { return line_; }
  std::uint64_t record_line() const { return record_line_; }
  std::uint64_t record_byte() const { return record_byte_; }

  // Reads the record that starts at the current position (after at_record) and returns its field
  // count. With Keep, its fields are then available from fields(); without, the bytes are only
  // looked at. Works on local copies of the position and line count.
  template <bool Keep>
  std::size_t read_record() {
    const char* const data = data_;
    const std::size_t n = size_;
    const unsigned char delimiter = delimiter_;
    std::size_t pos = pos_;
    std::uint64_t line = line_;
    record_line_ = line;
    record_byte_ = pos;
    bool high = false;
    std::size_t fields = 0;
    if constexpr (Keep) {
      views_.clear();
      scratch_fields_.clear();
      scratch_.clear();
    }
    for (;;) {
      if (pos < n && data[pos] == '"') {
        ++pos;
        std::size_t piece = pos;  // start of the quoted text not yet copied to scratch
        bool copied = false;      // whether the field lives in scratch
        std::size_t scratch_begin = 0;
        bool closed = false;
        while (pos < n) {
          const char c = data[pos];
          if (c == '"') {
            if (pos + 1 < n && data[pos + 1] == '"') {
              if constexpr (Keep) {
                if (!copied) scratch_begin = scratch_.size();
                scratch_.insert(scratch_.end(), data + piece, data + pos + 1);  // keeps one quote
              }
              copied = true;
              pos += 2;
              piece = pos;
              continue;
            }
            closed = true;
            break;
          }
          if (c == '\n' || (c == '\r' && !(pos + 1 < n && data[pos + 1] == '\n'))) ++line;
          high = high || (static_cast<unsigned char>(c) & 0x80) != 0;
          ++pos;
        }
        const std::size_t quoted_end = pos;
        if (closed) ++pos;  // what follows the closing quote up to the separator is kept as it is
        const std::size_t rest = stops_.next(pos, high);
        if constexpr (Keep) {
          if (!copied && rest == pos) {
            views_.emplace_back(data + piece, quoted_end - piece);
          } else {
            if (!copied) scratch_begin = scratch_.size();
            scratch_.insert(scratch_.end(), data + piece, data + quoted_end);
            scratch_.insert(scratch_.end(), data + pos, data + rest);
            scratch_fields_.push_back({views_.size(), scratch_begin, scratch_.size() - scratch_begin});
            views_.emplace_back();
          }
        }
        pos = rest;
      } else {
        const std::size_t start = pos;
        pos = stops_.next(pos, high);
        if constexpr (Keep) views_.emplace_back(data + start, pos - start);
      }
      ++fields;
      if (pos >= n) break;
      const char c = data[pos];
      if (static_cast<unsigned char>(c) == delimiter && c != '\n' && c != '\r') {
        ++pos;
        continue;
      }
      if (c == '\r' && pos + 1 < n && data[pos + 1] == '\n') ++pos;
      ++pos;
      ++line;
      break;
    }
    pos_ = pos;
    line_ = line;
    high_bits_ = high;
    if constexpr (Keep) {
      // The slack after fields in scratch; fields in the file are followed by the rest of the file
      // or by its padding.
      if (!scratch_.empty()) scratch_.insert(scratch_.end(), kFieldSlack, '\0');
      for (const ScratchField& f : scratch_fields_) views_[f.field] = {scratch_.data() + f.begin, f.length};
    }
    return fields;
  }

  // The fields of the record just read with Keep.
  std::span<const std::string_view> fields() const { return views_; }

  // The UTF-8 failure of the record just read with Keep, if any.
  std::optional<TorvoError> utf8_problem(std::uint64_t record) const {
    if (!high_bits_) return std::nullopt;
    for (std::size_t f = 0; f < views_.size(); ++f) {
      const std::string_view field = views_[f];
      const std::size_t valid = valid_utf8_prefix(field);
      if (valid == field.size()) continue;
      const std::string index = std::to_string(f);
      return TorvoError::csv("CSV parse error: record " + std::to_string(record) + " (line " +
                             std::to_string(record_line_) + ", field: " + index + ", byte: " +
                             std::to_string(record_byte_) + "): invalid utf-8: invalid UTF-8 in field " + index +
                             " near byte index " + std::to_string(valid));
    }
    return std::nullopt;
  }

 private:
  const char* data_;
  std::size_t size_;
  unsigned char delimiter_;
  StopFinder stops_;
  std::size_t pos_;
  std::uint64_t line_;
  std::uint64_t record_line_ = 1;
  std::uint64_t record_byte_ = 0;
  bool high_bits_ = false;
  std::vector<ScratchField> scratch_fields_;
  std::vector<char> scratch_;
  std::vector<std::string_view> views_;
};

// Where the bytes after `pos` hold `count` complete records: the position just past the last one's
// terminator, or nothing when the bytes end first. A record that runs into the end of the bytes is
// complete only when `at_end` (the file ends there); then fewer records than `count` are fine.
std::optional<std::size_t> end_of_records(const char* data, std::size_t size, char delimiter, std::size_t pos,
                                          std::uint64_t count, bool at_end) {
  RecordReader reader(data, size, static_cast<unsigned char>(delimiter), pos, 1);
  for (std::uint64_t k = 0; k < count; ++k) {
    if (!reader.at_record()) return at_end ? std::optional<std::size_t>(reader.pos()) : std::nullopt;
    (void)reader.read_record<false>();
    if (reader.pos() >= size && !at_end) return std::nullopt;
  }
  return reader.pos();
}

// A run of data records: the records that start at or after `begin` and before `limit`.
struct ChunkScan {
  std::size_t limit = 0;
  std::size_t end = 0;        // the first record start at or after the limit (or the size)
  std::uint64_t records = 0;
  std::uint64_t lines = 0;    // line terminators met from begin to end
};

ChunkScan scan_chunk(const char* data, std::size_t size, unsigned char delimiter, std::size_t begin,
                     std::size_t limit) {
  if (const auto fast = scan_unquoted(data, size, begin, limit)) return {limit, fast->end, fast->records, fast->lines};
  RecordReader reader(data, size, delimiter, begin, 0);
  ChunkScan scan;
  scan.limit = limit;
  while (reader.at_record() && reader.pos() < limit) {
    (void)reader.read_record<false>();
    ++scan.records;
  }
  scan.end = reader.pos();
  scan.lines = reader.line();
  return scan;
}

// The first record start at or after `at`: past the next terminator and any empty lines after it.
std::size_t guess_record_start(const char* data, std::size_t size, std::size_t at) {
  while (at < size && data[at] != '\n' && data[at] != '\r') ++at;
  while (at < size && (data[at] == '\n' || data[at] == '\r')) ++at;
  return at;
}

std::size_t bom_length(const char* data, std::size_t size) {
  // A UTF-8 byte-order mark at the very start is not part of the first header name.
  return size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
}

// The bytes up to the end of the header and `max_rows` data records; all of them without a limit.
std::size_t limited_size(const char* data, std::size_t size, char delimiter, std::optional<std::uint64_t> max_rows) {
  if (!max_rows) return size;
  const std::uint64_t records = *max_rows == UINT64_MAX ? UINT64_MAX : *max_rows + 1;
  return *end_of_records(data, size, delimiter, bom_length(data, size), records, true);
}

}  // namespace

void FileBytesRelease::operator()(char* bytes) const {
  if (mapped) {
    unmap_in_parallel(bytes, mapped);
  } else {
    delete[] bytes;
  }
}

bool CsvTable::in_file(std::string_view field) const {
  const auto p = reinterpret_cast<std::uintptr_t>(field.data());
  const auto base = reinterpret_cast<std::uintptr_t>(bytes_.get());
  return p >= base && p <= base + size_;
}

namespace {

// Reads up to `records` data records of a chunk and visits them; with Check, stops at the first
// faulty record and returns its fault.
template <bool Check>
std::optional<TorvoError> read_chunk(const char* data, std::size_t size, unsigned char delimiter, std::size_t begin,
                                     std::size_t limit, std::uint64_t first_row, std::uint64_t first_line,
                                     std::uint64_t records, std::size_t n_cols, std::size_t chunk,
                                     const RecordVisit& visit, DirectRecordReader* direct = nullptr) {
  RecordReader reader(data, size, delimiter, begin, first_line);
  const std::unique_ptr<DirectRecordReader::Chunk> direct_chunk = direct ? direct->chunk(chunk) : nullptr;
  for (std::uint64_t k = 0; k < records && reader.at_record() && reader.pos() < limit; ++k) {
    if (direct_chunk) {
      if (const char* field_end = direct_chunk->read(first_row + k, data + reader.pos(), data + size)) {
        reader.skip_record(static_cast<std::size_t>(field_end - data));
        continue;
      }
    }
    const std::size_t n_fields = reader.read_record<true>();
    if constexpr (Check) {
      const std::uint64_t record = first_row + k + 1;  // records count from 1 after the header
      if (n_fields != n_cols) {
        return TorvoError::csv("CSV error: record " + std::to_string(record) + " (line: " +
                               std::to_string(reader.record_line()) + ", byte: " +
                               std::to_string(reader.record_byte()) + "): found record with " +
                               std::to_string(n_fields) + " fields, but the previous record has " +
                               std::to_string(n_cols) + " fields");
      }
      if (auto problem = reader.utf8_problem(record)) return problem;
    }
    visit(chunk, first_row + k, reader.fields());
  }
  return std::nullopt;
}

}  // namespace

Status CsvTable::read(const RecordVisit& visit, DirectRecordReader* direct) const {
  const std::size_t n = n_chunks();
  std::vector<std::optional<TorvoError>> faults(n);
  parallel_run(n, [&](std::size_t i) {
    faults[i] = read_chunk<true>(bytes_.get(), size_, delimiter_, start_[i], start_[i + 1], first_row_[i],
                                 first_line_[i], chunk_rows(i), n_cols(), i, visit, direct);
  }, Grain::Fine);
  for (auto& fault : faults)
    if (fault) return std::move(*fault);
  return ok_status();
}

void CsvTable::reread(std::size_t chunk, std::uint64_t rows, const RecordVisit& visit) const {
  (void)read_chunk<false>(bytes_.get(), size_, delimiter_, start_[chunk], start_[chunk + 1], first_row_[chunk],
                          first_line_[chunk], std::min(rows, chunk_rows(chunk)), n_cols(), chunk, visit);
}

// Reads the header, then splits the data records into chunks. Chunk boundaries are guessed at line
// ends and checked in file order: a guess inside a quoted field (which may hold line breaks) is
// replaced by where the previous chunk's records really end.
class CsvParser {
 public:
  static Result<CsvTable> open(std::unique_ptr<char, FileBytesRelease> bytes, std::size_t size, char delimiter,
                               std::size_t chunk_bytes) {
    CsvTable table;
    table.bytes_ = std::move(bytes);
    table.size_ = size;
    table.delimiter_ = static_cast<unsigned char>(delimiter);
    const char* const data = table.bytes_.get();
    const unsigned char delim = table.delimiter_;
    chunk_bytes = std::max<std::size_t>(chunk_bytes, 1);

    RecordReader header(data, size, delim, bom_length(data, size), 1);
    if (!header.at_record()) return TorvoError::empty_dataset();
    (void)header.read_record<true>();
    if (auto problem = header.utf8_problem(0)) return std::move(*problem);
    for (const std::string_view name : header.fields()) table.header_.emplace_back(name);

    // Guessed chunk starts, then each chunk's records counted from its guess.
    const std::size_t begin = header.pos(), bytes_left = size - begin;
    const std::size_t n_chunks = std::max<std::size_t>(1, std::min<std::size_t>(bytes_left / chunk_bytes, 1 << 16));
    std::vector<std::size_t>& starts = table.start_;
    starts.assign(n_chunks + 1, 0);
    starts[0] = begin;
    starts[n_chunks] = size;
    for (std::size_t i = 1; i < n_chunks; ++i) {
      starts[i] = std::max(starts[i - 1], guess_record_start(data, size, begin + bytes_left / n_chunks * i));
    }
    std::vector<ChunkScan> scans(n_chunks);
    parallel_run(n_chunks, [&](std::size_t i) {
      scans[i] = scan_chunk(data, size, delim, starts[i], starts[i + 1]);
    }, Grain::Fine);
    // Chunk i really starts where chunk i - 1's records end; count it again from there if the guess
    // was elsewhere (rare: a quoted field across the guessed line end).
    for (std::size_t i = 1; i < n_chunks; ++i) {
      const std::size_t begin_i = scans[i - 1].end, limit = std::max(begin_i, starts[i + 1]);
      if (begin_i != starts[i] || scans[i].limit != limit) scans[i] = scan_chunk(data, size, delim, begin_i, limit);
      starts[i] = begin_i;
    }
    // Each chunk reads the records that start before the next chunk's start.
    for (std::size_t i = 0; i + 1 < n_chunks; ++i) starts[i + 1] = scans[i].end;
    table.first_row_.resize(n_chunks + 1);
    table.first_line_.resize(n_chunks + 1);
    std::uint64_t row = 0, line = header.line();
    for (std::size_t i = 0; i <= n_chunks; ++i) {
      table.first_row_[i] = row;
      table.first_line_[i] = line;
      if (i < n_chunks) {
        row += scans[i].records;
        line += scans[i].lines;
      }
    }
    if (row == 0) return TorvoError::empty_dataset();
    return table;
  }
};

Result<CsvTable> open_csv_text(std::string_view text, char delimiter, std::optional<std::uint64_t> max_rows,
                               std::size_t chunk_bytes) {
  std::unique_ptr<char, FileBytesRelease> bytes(new char[text.size() + CsvTable::kPadding]());
  std::memcpy(bytes.get(), text.data(), text.size());
  const std::size_t size = limited_size(bytes.get(), text.size(), delimiter, max_rows);
  return CsvParser::open(std::move(bytes), size, delimiter, chunk_bytes);
}

namespace {

TorvoError os_failure(int code) {
  return TorvoError::csv(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

struct FileBytes {
  std::unique_ptr<char, FileBytesRelease> bytes;  // the content, then at least CsvTable::kPadding readable bytes
  std::size_t size = 0;
};

// Grows a read buffer to `capacity` content bytes, keeping the first `used`.
void grow(FileBytes& file, std::size_t used, std::size_t capacity) {
  std::unique_ptr<char, FileBytesRelease> bigger(new char[capacity + CsvTable::kPadding]);  // read() fills it
  if (used) std::memcpy(bigger.get(), file.bytes.get(), used);
  file.bytes = std::move(bigger);
  file.size = capacity;
}

// A regular file's bytes mapped read-only, followed by zero pages: the mapping is made over a
// reserved region of anonymous memory a little longer than the file. Nothing is copied, and with a
// row limit only the pages that the records needed touch are ever read.
std::optional<FileBytes> map_file(int fd, std::size_t size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t length = (size + CsvTable::kPadding + page - 1) / page * page;
  void* region = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return std::nullopt;
  if (::mmap(region, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
    ::munmap(region, length);
    return std::nullopt;
  }
  FileBytes file;
  file.bytes = std::unique_ptr<char, FileBytesRelease>(static_cast<char*>(region), FileBytesRelease{length});
  file.size = size;
  return file;
}

// Reads what the descriptor gives (a pipe, or a file whose size is unknown). With a row limit, only
// as much is read as the header and `max_rows` data records need.
Result<FileBytes> read_stream(int fd, char delimiter, std::optional<std::uint64_t> max_rows, std::size_t capacity) {
  FileBytes file;
  grow(file, 0, capacity);
  std::size_t used = 0, scanned_at = 0;
  std::optional<std::size_t> limit;
  for (;;) {
    if (used == file.size) grow(file, used, file.size * 2);
    const ssize_t got = ::read(fd, file.bytes.get() + used, file.size - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
    // Each time the bytes have doubled, see whether the records needed are all there.
    if (max_rows && used >= 2 * scanned_at) {
      scanned_at = used;
      std::memset(file.bytes.get() + used, 0, CsvTable::kPadding);
      const char* data = file.bytes.get();
      const std::uint64_t records = *max_rows == UINT64_MAX ? UINT64_MAX : *max_rows + 1;
      limit = end_of_records(data, used, delimiter, bom_length(data, used), records, false);
      if (limit) break;
    }
  }
  std::memset(file.bytes.get() + used, 0, CsvTable::kPadding);
  file.size = limit ? *limit : limited_size(file.bytes.get(), used, delimiter, max_rows);
  return file;
}

// The file's bytes, cut after the header and `max_rows` data records.
Result<FileBytes> file_bytes(const std::string& path, char delimiter, std::optional<std::uint64_t> max_rows) {
  if (path.find('\0') != std::string::npos) return TorvoError::csv("file name contained an unexpected NUL byte");
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_failure(errno);
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
  std::optional<FileBytes> mapped;
  if (regular) mapped = map_file(fd, static_cast<std::size_t>(info.st_size));
  if (mapped) {
    ::close(fd);
    mapped->size = limited_size(mapped->bytes.get(), mapped->size, delimiter, max_rows);
    return std::move(*mapped);
  }
  Result<FileBytes> file = read_stream(fd, delimiter, max_rows, max_rows ? 65536 : std::size_t{1} << 20);
  ::close(fd);
  return file;
}

}  // namespace

Result<CsvTable> open_csv_file(const std::string& path, char delimiter, std::optional<std::uint64_t> max_rows) {
  TORVO_TRY_ASSIGN(FileBytes file, file_bytes(path, delimiter, max_rows));
  return CsvParser::open(std::move(file.bytes), file.size, delimiter, kChunkBytes);
}

}  // namespace torvo::data
