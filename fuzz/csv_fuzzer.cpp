// Fuzzes the CSV reader and the cell grammar: any input is read or refused with a Csv or
// EmptyDataset error; a read in many small chunks (in parallel) gives the same records or the same
// error as a read in one chunk; every field can be trimmed and parsed without reading past its
// bytes, and the word-at-a-time number parse agrees with the plain one. A load that reads plain
// records straight from the bytes, in small chunks, gives what a field-by-field load in one chunk
// gives: the same values bit for bit, labels, names and feature kinds, or the same error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "data/cell_text.hpp"
#include "data/csv_loader.hpp"
#include "data/csv_reader.hpp"

using namespace torvo;

namespace {

struct Records {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

Result<Records> read_all(const std::string& bytes, char delimiter, std::optional<std::uint64_t> max_rows,
                         std::size_t chunk_bytes) {
  TORVO_TRY_ASSIGN(const data::CsvTable table, data::open_csv_text(bytes, delimiter, max_rows, chunk_bytes));
  Records out;
  out.header = table.header();
  out.rows.resize(table.n_rows());
  TORVO_TRY(table.read([&](std::size_t, std::uint64_t row, std::span<const std::string_view> fields) {
    out.rows[row].assign(fields.begin(), fields.end());
    for (const std::string_view field : fields) {
      const auto cell = data::trim(field);
      (void)data::is_missing(cell);
      const auto plain = data::parse_number(cell);
      const auto wide = data::parse_number_padded(cell);  // fields are followed by kFieldSlack bytes
      if (plain.has_value() != wide.has_value()) std::abort();
      if (plain && std::memcmp(&*plain, &*wide, sizeof(double)) != 0) std::abort();
      (void)data::parse_unsigned(cell);
    }
  }));
  return out;
}

template <class Task>
void require_same(const Result<Task>& direct, const Result<Task>& reference) {
  if (direct.ok() != reference.ok()) std::abort();
  if (!reference.ok()) {
    if (direct.error().display() != reference.error().display()) std::abort();
    return;
  }
  const auto& a = direct->x().values();
  const auto& b = reference->x().values();
  if (a.size() != b.size() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) != 0) std::abort();
  const auto& ya = direct->y();
  const auto& yb = reference->y();
  if (ya.size() != yb.size() || std::memcmp(ya.data(), yb.data(), ya.size() * sizeof(ya[0])) != 0) std::abort();
  if (direct->feature_names() != reference->feature_names()) std::abort();
  if (direct->feature_types() != reference->feature_types()) std::abort();
}

// Loads with the last column as the target (and the first declared categorical when `declare`).
void compare_loads(const std::string& bytes, char delimiter, std::optional<std::uint64_t> max_rows,
                   std::size_t chunk_bytes, bool declare) {
  auto reference_table = data::open_csv_text(bytes, delimiter, max_rows, std::numeric_limits<std::size_t>::max());
  auto table = data::open_csv_text(bytes, delimiter, max_rows, chunk_bytes);
  if (!reference_table.ok() || !table.ok()) return;
  data::CsvLoader loader;
  loader.target = reference_table->header().back();
  loader.delimiter = delimiter;
  if (declare) loader.categorical = {reference_table->header().front()};
  require_same(data::CsvLoader::load_regress(loader, *table, data::RecordPath::Direct),
               data::CsvLoader::load_regress(loader, *reference_table, data::RecordPath::FieldByField));
  require_same(data::CsvLoader::load_classif(loader, *table, data::RecordPath::Direct),
               data::CsvLoader::load_classif(loader, *reference_table, data::RecordPath::FieldByField));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the delimiter, the row limit and the chunk size; the rest is the file.
  const char delimiter = (data[0] & 1) ? ';' : ',';
  const std::optional<std::uint64_t> max_rows =
      (data[0] & 2) ? std::optional<std::uint64_t>(data[0] >> 4) : std::nullopt;
  const std::size_t chunk_bytes = 1 + ((data[0] >> 2) & 3) * 5;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto table = read_all(bytes, delimiter, max_rows, std::numeric_limits<std::size_t>::max());
  auto chunked = read_all(bytes, delimiter, max_rows, chunk_bytes);
  if (table.ok() != chunked.ok()) std::abort();
  if (!table.ok()) {
    const auto kind = table.error().kind();
    if (kind != TorvoError::Kind::Csv && kind != TorvoError::Kind::EmptyDataset) std::abort();
    if (chunked.error().kind() != kind || chunked.error().display() != table.error().display()) std::abort();
    return 0;
  }
  if (max_rows && table->rows.size() > *max_rows) std::abort();
  for (const auto& row : table->rows)
    if (row.size() != table->header.size()) std::abort();
  if (chunked->header != table->header || chunked->rows != table->rows) std::abort();
  compare_loads(bytes, delimiter, max_rows, chunk_bytes, (data[0] & 0x40) != 0);
  return 0;
}
