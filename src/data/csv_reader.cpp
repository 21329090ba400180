#include "data/csv_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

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

// One pass over the file bytes. Quoted fields are unescaped in place: the write position never
// passes the read position, because the opening quote is dropped.
class CsvParser {
 public:
  CsvParser(std::string bytes, char delimiter) {
    table_.bytes_ = std::move(bytes);
    delimiter_ = static_cast<unsigned char>(delimiter);
    stop_['\n'] = stop_['\r'] = stop_[delimiter_] = true;
    // A UTF-8 byte-order mark at the very start is not part of the first header name.
    if (table_.bytes_.size() >= 3 && std::memcmp(table_.bytes_.data(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
  }

  Result<RawTable> run(std::optional<std::uint64_t> max_rows) {
    std::vector<RawTable::CellSpan>& cells = table_.cells_;
    // Header: record 0.
    if (!read_record()) return TorvoError::empty_dataset();
    if (auto problem = utf8_problem(0, 0)) return std::move(*problem);
    const std::size_t n_cols = cells.size();
    table_.header_.reserve(n_cols);
    for (const auto& span : cells) table_.header_.emplace_back(table_.bytes_.data() + span.begin, span.length);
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
    const std::size_t rest = table_.bytes_.size() - pos_;
    std::size_t rows = 1 + std::min(rest / first_bytes + rest / first_bytes / 8, rest / n_cols);
    if (max_rows) rows = static_cast<std::size_t>(std::min<std::uint64_t>(rows, *max_rows));
    table_.cells_.reserve(rows * n_cols);
  }

  // Reads the record at the current position, appending one span per field. False at the end of
  // the input (empty lines before it produce no record).
  bool read_record() {
    std::string& b = table_.bytes_;
    const std::size_t n = b.size();
    char* data = b.data();
    while (pos_ < n && (data[pos_] == '\n' || data[pos_] == '\r')) end_line(data, n);
    if (pos_ >= n) return false;
    record_line_ = line_;
    record_byte_ = pos_;
    high_bits_ = 0;
    std::vector<RawTable::CellSpan>& cells = table_.cells_;
    for (;;) {
      const std::size_t start = pos_;
      std::size_t write = pos_;
      unsigned char acc = 0;
      if (pos_ < n && data[pos_] == '"') {
        ++pos_;
        while (pos_ < n) {
          const char c = data[pos_];
          if (c == '"') {
            if (pos_ + 1 < n && data[pos_ + 1] == '"') {
              data[write++] = '"';
              pos_ += 2;
              continue;
            }
            ++pos_;  // closing quote; what follows up to the separator is kept as it is
            break;
          }
          if (c == '\n' || (c == '\r' && !(pos_ + 1 < n && data[pos_ + 1] == '\n'))) ++line_;
          acc |= static_cast<unsigned char>(c);
          data[write++] = c;
          ++pos_;
        }
        while (pos_ < n && !stop_[static_cast<unsigned char>(data[pos_])]) {
          acc |= static_cast<unsigned char>(data[pos_]);
          data[write++] = data[pos_++];
        }
      } else {
        while (pos_ < n && !stop_[static_cast<unsigned char>(data[pos_])]) {
          acc |= static_cast<unsigned char>(data[pos_]);
          ++pos_;
        }
        write = pos_;
      }
      high_bits_ |= acc;
      cells.push_back({start, write - start});
      if (pos_ >= n) return true;
      if (static_cast<unsigned char>(data[pos_]) == delimiter_ && data[pos_] != '\n' && data[pos_] != '\r') {
        ++pos_;
        continue;
      }
      end_line(data, n);
      return true;
    }
  }

  // Consumes one line terminator: LF, CR, or CR LF.
  void end_line(const char* data, std::size_t n) {
    if (data[pos_] == '\r' && pos_ + 1 < n && data[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  }

  // The UTF-8 failure of the record whose fields start at `first`, if any.
  std::optional<TorvoError> utf8_problem(std::uint64_t record, std::size_t first) const {
    if ((high_bits_ & 0x80) == 0) return std::nullopt;
    const auto& cells = table_.cells_;
    for (std::size_t f = first; f < cells.size(); ++f) {
      const std::string_view field(table_.bytes_.data() + cells[f].begin, cells[f].length);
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
  unsigned char delimiter_ = ',';
  std::array<bool, 256> stop_{};
  std::size_t pos_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t record_line_ = 1;
  std::uint64_t record_byte_ = 0;
  unsigned char high_bits_ = 0;
};

Result<RawTable> parse_csv(std::string bytes, char delimiter, std::optional<std::uint64_t> max_rows) {
  return CsvParser(std::move(bytes), delimiter).run(max_rows);
}

namespace {

TorvoError os_failure(int code) {
  return TorvoError::csv(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

Result<std::string> read_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return TorvoError::csv("file name contained an unexpected NUL byte");
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_failure(errno);
  // One byte more than the file's size, so that the end is seen without growing the buffer.
  std::string bytes;
  struct stat info {};
  std::size_t size_hint = 65536;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    size_hint = static_cast<std::size_t>(info.st_size) + 1;
  }
  bytes.resize(size_hint);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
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
  bytes.resize(used);
  return bytes;
}

}  // namespace

Result<RawTable> read_csv_file(const std::string& path, char delimiter, std::optional<std::uint64_t> max_rows) {
  TORVO_TRY_ASSIGN(std::string bytes, read_file(path));
  return parse_csv(std::move(bytes), delimiter, max_rows);
}

}  // namespace torvo::data
