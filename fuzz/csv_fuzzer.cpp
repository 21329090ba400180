// Fuzzes the CSV reader and the cell grammar: any input is read into a table or refused with a Csv or
// EmptyDataset error; every cell of a table can be trimmed and parsed without reading past its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data/cell_text.hpp"
#include "data/csv_reader.hpp"

using namespace torvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the delimiter and the row limit, the rest is the file.
  const char delimiter = (data[0] & 1) ? ';' : ',';
  const std::optional<std::uint64_t> max_rows =
      (data[0] & 2) ? std::optional<std::uint64_t>(data[0] >> 2) : std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto table = data::parse_csv(std::move(bytes), delimiter, max_rows);
  if (!table.ok()) {
    const auto kind = table.error().kind();
    if (kind != TorvoError::Kind::Csv && kind != TorvoError::Kind::EmptyDataset) std::abort();
    return 0;
  }
  if (max_rows && table->n_rows() > *max_rows) std::abort();
  for (std::size_t r = 0; r < table->n_rows(); ++r) {
    for (std::size_t c = 0; c < table->n_cols(); ++c) {
      const auto cell = data::trim(table->cell(r, c));
      (void)data::is_missing(cell);
      (void)data::parse_number(cell);
      (void)data::parse_unsigned(cell);
    }
  }
  return 0;
}
