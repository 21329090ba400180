#include "data/csv_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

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

}  // namespace

// One pass over the file bytes. Quoted fields are unescaped in place: the write position never
// passes the read position, because the opening quote is dropped.
class CsvParser {
 public:
  CsvParser(std::unique_ptr<char[]> bytes, std::size_t size, char delimiter)
      : delimiter_(static_cast<unsigned char>(delimiter)), stops_(bytes.get(), size, delimiter_) {
    table_.bytes_ = std::move(bytes);
    table_.size_ = size;
    // A UTF-8 byte-order mark at the very start is not part of the first header name.
    if (size >= 3 && std::memcmp(table_.bytes_.get(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
  }

  Result<RawTable> run(std::optional<std::uint64_t> max_rows) {
    std::vector<RawTable::CellSpan>& cells = table_.cells_;
    // Header: record 0.
    if (!read_record()) return TorvoError::empty_dataset();
    if (auto problem = utf8_problem(0, 0)) return std::move(*problem);
    const std::size_t n_cols = cells.size();
    table_.header_.reserve(n_cols);
    for (const auto& span : cells) table_.header_.emplace_back(table_.bytes_.get() + span.begin, span.length);
    cells.clear();

    for (std::uint64_t count = 0;; ++count) {
      const std::size_t first = cells.size();
      if (!read_record()) break;
      if (max_rows && count >= *max_rows) {
        cells.resize(first);
        break;
      }
      if (count == 0) reserve_rows(max_rows);
      const std::size_t n_fields = cells.size() - first;
      if (n_fields != n_cols) {
        return TorvoError::csv("CSV error: record " + std::to_string(count + 1) + " (line: " +
                               std::to_string(record_line_) + ", byte: " + std::to_string(record_byte_) +
                               "): found record with " + std::to_string(n_fields) +
                               " fields, but the previous record has " + std::to_string(n_cols) + " fields");
      }
      if (auto problem = utf8_problem(count + 1, first)) return std::move(*problem);
    }
    if (cells.empty()) return TorvoError::empty_dataset();
    return std::move(table_);
  }

 private:
  // Room for the expected rows, judged from the first data row, so that large files are not
  // copied over and over while the span list grows. A record takes at least one byte per field.
  void reserve_rows(std::optional<std::uint64_t> max_rows) {
    const std::size_t n_cols = table_.header_.size();
    const std::size_t first_bytes = std::max<std::size_t>(pos_ - record_byte_, 1);
    const std::size_t rest = table_.size_ - pos_;
    std::size_t rows = 1 + std::min(rest / first_bytes + rest / first_bytes / 8, rest / n_cols);
    if (max_rows) rows = static_cast<std::size_t>(std::min<std::uint64_t>(rows, *max_rows));
    table_.cells_.reserve(rows * n_cols);
  }

  // Reads the record at the current position, appending one span per field. False at the end of
  // the input (empty lines before it produce no record). Works on local copies of the position
  // and line count: stores through `char*` could alias members and would force reloads.
  bool read_record() {
    char* const data = table_.bytes_.get();
    const std::size_t n = table_.size_;
    const unsigned char delimiter = delimiter_;
    std::size_t pos = pos_;
    std::uint64_t line = line_;
    while (pos < n && (data[pos] == '\n' || data[pos] == '\r')) {
      if (data[pos] == '\r' && pos + 1 < n && data[pos + 1] == '\n') ++pos;
      ++pos;
      ++line;
    }
    if (pos >= n) {
      pos_ = pos;
      line_ = line;
      return false;
    }
    record_line_ = line;
    record_byte_ = pos;
    bool high = false;
    std::vector<RawTable::CellSpan>& cells = table_.cells_;
    for (;;) {
      const std::size_t start = pos;
      std::size_t write;
      if (pos < n && data[pos] == '"') {
        write = pos;
        ++pos;
        while (pos < n) {
          const char c = data[pos];
          if (c == '"') {
            if (pos + 1 < n && data[pos + 1] == '"') {
              data[write++] = '"';
              pos += 2;
              continue;
            }
            ++pos;  // closing quote; what follows up to the separator is kept as it is
            break;
          }
          if (c == '\n' || (c == '\r' && !(pos + 1 < n && data[pos + 1] == '\n'))) ++line;
          high = high || (static_cast<unsigned char>(c) & 0x80) != 0;
          data[write++] = c;
          ++pos;
        }
        const std::size_t rest = stops_.next(pos, high);
        if (write != pos) std::memmove(data + write, data + pos, rest - pos);
        write += rest - pos;
        pos = rest;
      } else {
        pos = stops_.next(pos, high);
        write = pos;
      }
      cells.push_back({start, write - start});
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
    return true;
  }

  // The UTF-8 failure of the record whose fields start at `first`, if any.
  std::optional<TorvoError> utf8_problem(std::uint64_t record, std::size_t first) const {
    if (!high_bits_) return std::nullopt;
    const auto& cells = table_.cells_;
    for (std::size_t f = first; f < cells.size(); ++f) {
      const std::string_view field(table_.bytes_.get() + cells[f].begin, cells[f].length);
      const std::size_t valid = valid_utf8_prefix(field);
      if (valid == field.size()) continue;
      const std::string index = std::to_string(f - first);
      return TorvoError::csv("CSV parse error: record " + std::to_string(record) + " (line " +
                             std::to_string(record_line_) + ", field: " + index + ", byte: " +
                             std::to_string(record_byte_) + "): invalid utf-8: invalid UTF-8 in field " + index +
                             " near byte index " + std::to_string(valid));
    }
    return std::nullopt;
  }

  RawTable table_;
  unsigned char delimiter_;
  StopFinder stops_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t record_line_ = 1;
  std::uint64_t record_byte_ = 0;
  bool high_bits_ = false;
};

Result<RawTable> parse_csv(std::string text, char delimiter, std::optional<std::uint64_t> max_rows) {
  auto bytes = std::make_unique<char[]>(text.size() + RawTable::kPadding);
  std::memcpy(bytes.get(), text.data(), text.size());
  return CsvParser(std::move(bytes), text.size(), delimiter).run(max_rows);
}

namespace {

TorvoError os_failure(int code) {
  return TorvoError::csv(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

struct FileBytes {
  std::unique_ptr<char[]> bytes;  // the content, then RawTable::kPadding zero bytes
  std::size_t size = 0;
};

// Grows the buffer to `capacity` content bytes, keeping the first `used`.
void grow(FileBytes& file, std::size_t used, std::size_t capacity) {
  std::unique_ptr<char[]> bigger(new char[capacity + RawTable::kPadding]);  // uninitialised: read() fills it
  if (used) std::memcpy(bigger.get(), file.bytes.get(), used);
  file.bytes = std::move(bigger);
  file.size = capacity;
}

Result<FileBytes> read_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return TorvoError::csv("file name contained an unexpected NUL byte");
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_failure(errno);
  // One byte more than the file's size, so that the end is seen without growing the buffer.
  struct stat info {};
  std::size_t capacity = 65536;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    capacity = static_cast<std::size_t>(info.st_size) + 1;
  }
  FileBytes file;
  grow(file, 0, capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == file.size) grow(file, used, file.size * 2);
    const ssize_t got = ::read(fd, file.bytes.get() + used, file.size - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return os_failure(code);
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  file.size = used;
  std::memset(file.bytes.get() + used, 0, RawTable::kPadding);
  return file;
}

}  // namespace

Result<RawTable> read_csv_file(const std::string& path, char delimiter, std::optional<std::uint64_t> max_rows) {
  TORVO_TRY_ASSIGN(FileBytes file, read_file(path));
  return CsvParser(std::move(file.bytes), file.size, delimiter).run(max_rows);
}

}  // namespace torvo::data
