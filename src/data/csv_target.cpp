/*
 * Collects one CSV column as a task target while CsvTable::read visits records in parallel chunks,
 * either as finite numbers or as unsigned labels. Each chunk writes only its own rows and keeps
 * its own first faults, so no locking is needed. numbers() or labels() runs after the read and
 * reports the file's first missing target before any other fault; text labels are coded afterwards
 * by reading the chunks again.
 */
#include "data/csv_target.hpp"

#include <cmath>
#include <string>

#include "data/cell_text.hpp"
#include "data/local_texts.hpp"
#include "platform/parallel.hpp"

namespace torvo::data {

// Per-chunk state. A chunk visits its records in file order and chunks are checked in index order,
// so the first fault found is the file's first.
struct TargetColumn::Chunk {
  std::optional<TorvoError> missing;  // at the chunk's first missing cell
  std::optional<TorvoError> bad;      // at its first other faulty cell
  bool text_seen = false;             // a Label cell that is no unsigned integer
};

// Only the vector for this kind is sized, with one slot per data row, so any chunk can write its
// rows without resizing.
TargetColumn::TargetColumn(const CsvTable& table, std::size_t col, Kind kind)
    : table_(table), col_(col), kind_(kind), chunks_(table.n_chunks()) {
  const auto n = static_cast<std::size_t>(table.n_rows());
  if (kind == Kind::Number) {
    numbers_.resize(n);
  } else {
    labels_.resize(n);
  }
}

TargetColumn::~TargetColumn() = default;

namespace {

TorvoError missing_target(std::string_view cell, std::uint64_t row) {
  return TorvoError::csv("target value '" + std::string(cell) + "' at data row " + std::to_string(row) +
                         " is missing -- drop the row or fill the target before loading (features may be "
                         "missing, the target may not)");
}

}  // namespace

void TargetColumn::take(std::size_t chunk, std::uint64_t row, std::span<const std::string_view> fields) {
  take_cell(chunk, row, fields[col_]);
}

void TargetColumn::take_cell(std::size_t chunk_index, std::uint64_t row, std::string_view cell) {
  Chunk& chunk = chunks_[chunk_index];
  const std::string_view trimmed = trim_fast(cell);
  const auto r = static_cast<std::size_t>(row);
  if (kind_ == Kind::Number) {
    // A plain decimal is never missing and always finite.
    if (parse_short_decimal(trimmed, numbers_[r])) return;
    if (is_missing_trimmed(trimmed)) {
      if (!chunk.missing) chunk.missing = missing_target(cell, row);
      return;
    }
    // Only the chunk's first bad cell is kept, so the general parse is skipped once one is found;
    // missing cells above are still noted.
    if (chunk.bad) return;
    const auto value = parse_number_padded_general(trimmed);
    if (!value) {
      chunk.bad = TorvoError::csv("cannot parse target '" + std::string(cell) + "' as number");
    } else if (!std::isfinite(*value)) {
      chunk.bad = TorvoError::csv("target value '" + std::string(cell) + "' at data row " + std::to_string(row) +
                                  " is not finite");
    } else {
      numbers_[r] = *value;
    }
    return;
  }
  // An unsigned integer is stored as is. Any other non-missing text marks the chunk, since the
  // labels may turn out to be text.
  if (const auto label = parse_unsigned(trimmed)) {
    labels_[r] = *label;
    return;
  }
  if (is_missing_trimmed(trimmed)) {
    if (!chunk.missing) chunk.missing = missing_target(cell, row);
    return;
  }
  if (!chunk.bad) chunk.bad = TorvoError::csv("cannot parse target '" + std::string(trimmed) + "' as integer");
  chunk.text_seen = true;
}

// Takes a pointer to either fault member, so one chunk-order search serves both missing and bad
// cells.
Status TargetColumn::first_fault(std::optional<TorvoError> Chunk::*fault) const {
  for (const Chunk& chunk : chunks_)
    if (chunk.*fault) return *(chunk.*fault);
  return ok_status();
}

Result<std::vector<double>> TargetColumn::numbers() {
  TORVO_TRY(first_fault(&Chunk::missing));
  TORVO_TRY(first_fault(&Chunk::bad));
  return std::move(numbers_);
}

Result<std::vector<std::uint64_t>> TargetColumn::labels() {
  TORVO_TRY(first_fault(&Chunk::missing));
  // The first target decides: when it is an unsigned integer, every target must be one. It is,
  // unless its chunk met a cell that is not.
  std::size_t first = 0;
  while (table_.chunk_rows(first) == 0) ++first;
  // The table holds at least one data row, so a chunk with rows exists. If that chunk saw no text,
  // its first target is an integer; otherwise one record is read again to check. Example: targets
  // 3 then cat give integers and an error for cat, while cat then 3 code both as text.
  bool integers = !chunks_[first].text_seen;
  if (!integers) {
    table_.reread(first, 1, [&](std::size_t, std::uint64_t, std::span<const std::string_view> fields) {
      integers = parse_unsigned(trim_fast(fields[col_])).has_value();
    });
  }
  if (integers) {
    TORVO_TRY(first_fault(&Chunk::bad));
    return std::move(labels_);
  }
  code_texts();
  return std::move(labels_);
}

// Text labels: each chunk codes its targets through its own table (reading its records again), and
// the tables are merged into codes by byte-wise order.
void TargetColumn::code_texts() {
  // Chunk-local codes go into labels_ first and are later replaced by the merged code looked up
  // for that chunk.
  std::vector<LocalTexts> tables(chunks_.size());
  parallel_run(chunks_.size(), [&](std::size_t i) {
    table_.reread(i, table_.chunk_rows(i), [&](std::size_t, std::uint64_t row, std::span<const std::string_view> fields) {
      labels_[static_cast<std::size_t>(row)] = tables[i].code(trim_fast(fields[col_]));
    });
  }, Grain::Fine);
  std::vector<const LocalTexts*> pointers;
  for (const LocalTexts& table : tables) pointers.push_back(&table);
  const std::vector<std::vector<std::size_t>> codes = sorted_codes(pointers);
  parallel_run(chunks_.size(), [&](std::size_t i) {
    const auto first = static_cast<std::size_t>(table_.chunk_first_row(i));
    const auto end = first + static_cast<std::size_t>(table_.chunk_rows(i));
    for (std::size_t r = first; r < end; ++r) labels_[r] = codes[i][static_cast<std::size_t>(labels_[r])];
  }, Grain::Fine);
}

}  // namespace torvo::data
