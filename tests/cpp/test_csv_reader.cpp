#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <random>
#include <string>
#include <vector>

#include "data/csv_reader.hpp"

namespace torvo::data {
namespace {

constexpr std::size_t kOneChunk = std::numeric_limits<std::size_t>::max();

// A file whose cells mix numbers, missing spellings, labels, quoted fields holding the delimiter,
// doubled quotes and line breaks, with CRLF, LF and CR endings, empty lines and a byte-order mark.
// Without `quoted`, no cell holds a double quote (the reader then finds records by their ends alone).
std::string generated_file(unsigned seed, std::size_t rows, bool quoted = true) {
  std::mt19937 rng(seed);
  const std::vector<std::string> plain = {"1.5", "-2e3", "NA", "", " ? ", "red", "\xC3\xA9t\xC3\xA9", "7", "-0.125"};
  std::vector<std::string> cells = plain;
  if (quoted) {
    for (const char* cell : {"\"a,b\"", "\"x\"\"y\"", "\"two\nlines\"", "\"cr\r\nlf\"", "\"\"", "\"q\"tail", "\"\"\"\"x"})
      cells.emplace_back(cell);
  }
  const std::vector<std::string> ends = {"\n", "\r\n", "\r", "\n\n", "\r\n\r\n", "\r\r", "\n\r"};
  std::string text = "\xEF\xBB\xBF" "a,b,\"c,d\",y\r\n";
  for (std::size_t r = 0; r < rows; ++r) {
    for (int c = 0; c < 4; ++c) {
      if (c) text += ',';
      text += cells[rng() % cells.size()];
    }
    text += ends[rng() % ends.size()];
  }
  return text;
}

struct Records {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  std::size_t n_rows() const { return rows.size(); }
};

// Opens and reads text, keeping every record's fields; also checks that each record is visited once,
// by its own chunk, and that reading a chunk again gives the same fields.
Result<Records> parse_csv(const std::string& text, char delimiter, std::optional<std::uint64_t> max_rows,
                          std::size_t chunk_bytes) {
  TORVO_TRY_ASSIGN(const CsvTable table, open_csv_text(text, delimiter, max_rows, chunk_bytes));
  Records out;
  out.header = table.header();
  out.rows.resize(table.n_rows());
  std::vector<std::size_t> chunk_of(table.n_rows(), SIZE_MAX);
  TORVO_TRY(table.read([&](std::size_t chunk, std::uint64_t row, std::span<const std::string_view> fields) {
    EXPECT_EQ(chunk_of[row], SIZE_MAX) << row;
    chunk_of[row] = chunk;
    out.rows[row].assign(fields.begin(), fields.end());
  }));
  for (std::size_t chunk = 0; chunk < table.n_chunks(); ++chunk) {
    for (std::uint64_t r = table.chunk_first_row(chunk); r < table.chunk_first_row(chunk) + table.chunk_rows(chunk); ++r)
      EXPECT_EQ(chunk_of[r], chunk) << r;
    std::uint64_t next = table.chunk_first_row(chunk);
    table.reread(chunk, 2, [&](std::size_t c, std::uint64_t row, std::span<const std::string_view> fields) {
      EXPECT_EQ(c, chunk);
      EXPECT_EQ(row, next++);
      EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.end()), out.rows[row]);
    });
    EXPECT_EQ(next - table.chunk_first_row(chunk), std::min<std::uint64_t>(2, table.chunk_rows(chunk)));
  }
  return out;
}

void expect_same(const Result<Records>& a, const Result<Records>& b) {
  ASSERT_EQ(a.ok(), b.ok());
  if (!a.ok()) {
    EXPECT_EQ(a.error().display(), b.error().display());
    return;
  }
  ASSERT_EQ(a->header, b->header);
  ASSERT_EQ(a->rows, b->rows);
}

TEST(CsvReader, ChunkedReadsEqualOneChunk) {
  for (const bool quoted : {true, false}) {
    for (unsigned seed = 0; seed < 20; ++seed) {
      const std::string text = generated_file(seed, 200, quoted);
      const auto whole = parse_csv(text, ',', std::nullopt, kOneChunk);
      ASSERT_TRUE(whole.ok()) << whole.error().display();
      EXPECT_EQ(whole->n_rows(), 200u);
      EXPECT_EQ(whole->header[0], "a");
      for (std::size_t chunk : {1, 2, 3, 7, 64, 999}) expect_same(parse_csv(text, ',', std::nullopt, chunk), whole);
      for (std::uint64_t limit : {0, 1, 50, 199, 200, 500}) {
        const auto limited = parse_csv(text, ',', limit, kOneChunk);
        if (limit == 0) {
          EXPECT_EQ(limited.error().kind(), TorvoError::Kind::EmptyDataset);
        } else {
          EXPECT_EQ(limited->n_rows(), std::min<std::uint64_t>(limit, 200));
        }
        expect_same(parse_csv(text, ',', limit, 5), limited);
      }
    }
  }
}

// Chunks that start after the fault's line count the lines before them without reading their
// records; the line reported must still be the fault's own, whatever the endings before it.
TEST(CsvReader, FaultLinesCountEveryEndingBeforeThem) {
  const std::vector<std::string> ends = {"\n", "\r\n", "\r", "\n\n", "\r\n\r\n", "\r\r", "\n\r"};
  std::string text = "a,b\n";
  std::uint64_t line = 2;  // of the next record
  std::uint64_t fault_line = 0;
  for (int r = 0; r < 400; ++r) {
    if (r == 300) fault_line = line;
    text += r == 300 ? std::string("1,2,3") : std::to_string(r) + ",x";
    const std::string& end = ends[static_cast<std::size_t>(r * 5 + r / 7) % ends.size()];
    text += end;
    for (std::size_t i = 0; i < end.size(); ++i) line += end[i] == '\n' || !(i + 1 < end.size() && end[i + 1] == '\n');
  }
  const auto whole = parse_csv(text, ',', std::nullopt, kOneChunk);
  ASSERT_FALSE(whole.ok());
  EXPECT_NE(whole.error().display().find("record 301 (line: " + std::to_string(fault_line) + ", byte: "),
            std::string::npos)
      << whole.error().display();
  for (std::size_t chunk : {1, 4, 33, 200, 1000}) expect_same(parse_csv(text, ',', std::nullopt, chunk), whole);
}

TEST(CsvReader, TheFirstFaultInTheFileIsReported) {
  std::string text = "a,b\n";
  for (int r = 0; r < 300; ++r) text += std::to_string(r) + ",\"q\nq\"\n";
  std::string faulty = text;
  // Record 100 has three fields, record 200 invalid UTF-8, record 250 one field.
  const auto insert_after_record = [&](int record, const std::string& line) {
    std::size_t pos = 4;
    for (int r = 1; r < record; ++r) pos = faulty.find("\"\n", pos) + 2;
    faulty.insert(pos, line);
  };
  insert_after_record(250, "lonely\n");
  insert_after_record(200, "\xFF,1\n");
  insert_after_record(100, "1,2,3\n");
  const auto whole = parse_csv(faulty, ',', std::nullopt, kOneChunk);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().display().rfind("CSV error: CSV error: record 100 (line: 200, byte: ", 0), 0u)
      << whole.error().display();
  for (std::size_t chunk : {1, 5, 30, 200}) expect_same(parse_csv(faulty, ',', std::nullopt, chunk), whole);
  // Within a limit that stops before the faults, the file loads.
  const auto limited = parse_csv(faulty, ',', 99, 3);
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->n_rows(), 99u);
  EXPECT_EQ(limited->rows[98][1], "q\nq");
}

}  // namespace
}  // namespace torvo::data
