// Fuzzes the CSV reader and the cell grammar: any input is read into a table or refused with a Csv or
// EmptyDataset error; a read in many small chunks gives the same table or the same error as a read
// in one chunk; every cell of a table can be trimmed and parsed without reading past its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "data/cell_text.hpp"
#include "data/csv_reader.hpp"

using namespace torvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the delimiter, the row limit and the chunk size; the rest is the file.
  const char delimiter = (data[0] & 1) ? ';' : ',';
  const std::optional<std::uint64_t> max_rows =
      (data[0] & 2) ? std::optional<std::uint64_t>(data[0] >> 4) : std::nullopt;
  const std::size_t chunk_bytes = 1 + ((data[0] >> 2) & 3) * 5;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto table = data::parse_csv(bytes, delimiter, max_rows, std::numeric_limits<std::size_t>::max());
  auto chunked = data::parse_csv(bytes, delimiter, max_rows, chunk_bytes);
  if (table.ok() != chunked.ok()) std::abort();
  if (!table.ok()) {
    const auto kind = table.error().kind();
    if (kind != TorvoError::Kind::Csv && kind != TorvoError::Kind::EmptyDataset) std::abort();
    if (chunked.error().kind() != kind || chunked.error().display() != table.error().display()) std::abort();
    return 0;
  }
  if (max_rows && table->n_rows() > *max_rows) std::abort();
  if (chunked->header() != table->header() || chunked->n_rows() != table->n_rows()) std::abort();
  for (std::size_t r = 0; r < table->n_rows(); ++r) {
    for (std::size_t c = 0; c < table->n_cols(); ++c) {
      if (chunked->cell(r, c) != table->cell(r, c)) std::abort();
      const auto cell = data::trim(table->cell(r, c));
      (void)data::is_missing(cell);
      (void)data::parse_number(cell);
      (void)data::parse_unsigned(cell);
    }
  }
  return 0;
}
