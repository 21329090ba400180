// Loads that read plain records straight from the bytes must give exactly what the field-by-field
// reader gives: every value bit for bit, the labels, names and feature kinds, or the same error,
// whatever the chunking.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "data/csv_loader.hpp"
#include "data/csv_reader.hpp"

namespace torvo::data {
namespace {

// The largest size_t as a chunk size reads the whole text as one chunk.
constexpr std::size_t kOneChunk = std::numeric_limits<std::size_t>::max();

// Cells that a direct parse must take as the field reader does: plain decimals at the edges of the
// two-word form, numbers in other forms, missing spellings, padded and quoted cells, text and bytes
// of other characters.
const std::vector<std::string> kCells = {
    "0", "7", "-1", "+1", "1.5", "-0.000000", "0.123456", "-12.345678", "1234567", "12345678", "1234567.1234567",
    "12345678.5", "1.12345678", "123.456789", ".5", "5.", "-.5", ".", "-", "+", "1e5", "1E-3", "inf", "-Infinity",
    "nan", "NA", "n/a", "?", "", " 1.5", "1.5 ", "\t2", "1.2.3", "--1", "+-1", "0x10", "1_0", "label7", "red",
    "\"1.5\"", "\"a,b\"", "\"x\"\"y\"", "\"two\nlines\"", "1\"5", "\xC3\xA9t\xC3\xA9", "\xC2\xA0" "1", "1\xC2\xA0",
    "99999999999999999999", "3", "4", "00012", "0000000.0000001"};

// Matches the header names c0, c1, ... that generated_file writes.
std::string column_name(std::size_t c) {
  std::string name = "c";
  name += std::to_string(c);
  return name;
}

// The seed drives every random choice and also the file's form. Odd seeds add a byte-order mark,
// multiples of 3 drop the final line end, and multiples of 4 mix line endings. Even seeds with two
// or more columns mark a second column categorical.
struct FileShape {
  unsigned seed;
  std::size_t columns;
  char delimiter;
  bool faulty;     // one record with a field too many or too few
  bool plain_ish;  // mostly plain decimals, as data files are
};

std::string generated_file(const FileShape& shape, std::size_t rows) {
  std::mt19937 rng(shape.seed);
  const std::vector<std::string> ends = {"\n", "\r\n", "\r", "\n\n", "\r\n\r\n"};
  std::string text = shape.seed % 2 ? "\xEF\xBB\xBF" : "";
  for (std::size_t c = 0; c < shape.columns; ++c) {
    if (c) text += shape.delimiter;
    text += 'c';
    text += std::to_string(c);
  }
  text += "\n";
  // A fault_row equal to rows means no faulty record, since the loop stops before reaching it.
  const std::size_t fault_row = shape.faulty ? rng() % rows : rows;
  for (std::size_t r = 0; r < rows; ++r) {
    std::size_t columns = shape.columns;
    // Adding -1 to the unsigned count wraps to one less, so the faulty record has one field fewer
    // or one more than the header.
    if (r == fault_row) columns += rng() % 2 ? 1 : -1;
    for (std::size_t c = 0; c < columns; ++c) {
      if (c) text += shape.delimiter;
      if (shape.plain_ish && rng() % 8 != 0) {
        // A draw of 12345 gives (12345 - 1000000) / 1000 = -987.655, which std::to_string writes
        // as -987.655000. Every value lies in [-1000, 1000) with three decimals.
        const double v = static_cast<double>(static_cast<std::int64_t>(rng() % 2000000) - 1000000) / 1000.0;
        text += std::to_string(v);
      } else {
        std::string cell = kCells[rng() % kCells.size()];
        // Commas in the sample cells become the file's delimiter, so the quoted a,b cell still
        // holds a delimiter inside its quotes.
        for (char& ch : cell)
          if (ch == ',') ch = shape.delimiter;
        text += cell;
      }
    }
    // Seed 12, for example, drops the last line end and picks the others from all five endings.
    // Seeds not divisible by 4 use only a newline.
    text += (r + 1 == rows && shape.seed % 3 == 0) ? "" : ends[rng() % (shape.seed % 4 == 0 ? ends.size() : 1)];
  }
  return text;
}

template <class Task>
void expect_same(const Result<Task>& direct, const Result<Task>& reference, const std::string& what) {
  // On a mismatch, the message shows the error of whichever side failed.
  ASSERT_EQ(direct.ok(), reference.ok()) << what << (reference.ok() ? direct.error().display() : reference.error().display());
  if (!reference.ok()) {
    EXPECT_EQ(direct.error().display(), reference.error().display()) << what;
    return;
  }
  const auto& a = direct->x().values();
  const auto& b = reference->x().values();
  ASSERT_EQ(a.size(), b.size()) << what;
  // memcmp compares bits, so -0.0 against 0.0 fails and a NaN against the same NaN passes, unlike
  // ==.
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << what;
  ASSERT_EQ(direct->y().size(), reference->y().size()) << what;
  EXPECT_EQ(std::memcmp(direct->y().data(), reference->y().data(), direct->y().size() * sizeof(direct->y()[0])), 0)
      << what;
  EXPECT_EQ(direct->feature_names(), reference->feature_names()) << what;
  EXPECT_EQ(direct->feature_types(), reference->feature_types()) << what;
}

TEST(PlainRecords, LoadsAsTheFieldByFieldReader) {
  const std::vector<FileShape> shapes = {
      {1, 4, ',', false, true},  {2, 4, ',', false, false}, {3, 1, ',', false, false}, {4, 6, ';', false, true},
      {5, 3, '\t', true, true},  {6, 5, ',', true, false},  {7, 2, ' ', false, false}, {8, 9, ',', false, true},
      {9, 3, ',', true, true},   {10, 4, '|', false, false}, {11, 7, ',', false, true}, {12, 2, ',', false, false}};
  for (const FileShape& shape : shapes) {
    const std::string text = generated_file(shape, 3000);
    // Targets are the first, last and middle columns; with one column, all three are column 0.
    for (const std::size_t target : {std::size_t{0}, shape.columns - 1, shape.columns / 2}) {
      CsvLoader loader;
      loader.target = column_name(target);
      loader.delimiter = shape.delimiter;
      // The categorical column is column 1 when the target is column 0, and column 0 otherwise, so
      // it is never the target.
      if (shape.seed % 2 == 0 && shape.columns > 1) loader.categorical = {column_name(target == 0 ? 1 : 0)};
      // The reference is read in one chunk and loaded field by field. The direct loads use
      // 97-byte, 4096-byte and single chunks, so records split across chunk boundaries must still
      // match.
      auto reference_table = open_csv_text(text, shape.delimiter, std::nullopt, kOneChunk);
      ASSERT_TRUE(reference_table.ok()) << reference_table.error().display();
      for (const std::size_t chunk_bytes : {std::size_t{97}, std::size_t{4096}, kOneChunk}) {
        auto table = open_csv_text(text, shape.delimiter, std::nullopt, chunk_bytes);
        ASSERT_TRUE(table.ok());
        std::string what = "seed ";
        what += std::to_string(shape.seed) + " target " + std::to_string(target);
        what += " chunk " + std::to_string(chunk_bytes);
        expect_same(CsvLoader::load_regress(loader, *table, RecordPath::Direct),
                    CsvLoader::load_regress(loader, *reference_table, RecordPath::FieldByField), "regress " + what);
        expect_same(CsvLoader::load_classif(loader, *table, RecordPath::Direct),
                    CsvLoader::load_classif(loader, *reference_table, RecordPath::FieldByField), "classif " + what);
      }
    }
  }
}

// Delimiters that a number could hold, or that quote, are read field by field only; the results stay.
TEST(PlainRecords, DelimitersInsideNumbersStillLoad) {
  for (const char delimiter : {'.', '-', '+', '5', '"'}) {
    std::string text = "a";
    text += delimiter;
    text += "y\n";
    for (int r = 0; r < 50; ++r) {
      // With '5' as the delimiter, even 1.25 contains it, so each row splits into more fields than
      // the header. The two paths must then agree, error included.
      text += (delimiter == '5' ? "1.25" : "1,25");
      text += delimiter;
      text += std::to_string(r % 3) + "\n";
    }
    CsvLoader loader;
    loader.target = "y";
    loader.delimiter = delimiter;
    // 64-byte chunks make some records cross a chunk boundary.
    auto table = open_csv_text(text, delimiter, std::nullopt, 64);
    ASSERT_TRUE(table.ok());
    // Both paths read the same table here, so only the record path differs.
    expect_same(CsvLoader::load_classif(loader, *table, RecordPath::Direct),
                CsvLoader::load_classif(loader, *table, RecordPath::FieldByField), std::string(1, delimiter));
  }
}

}  // namespace
}  // namespace torvo::data
