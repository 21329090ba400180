// Counting the records of a stretch of delimited text that holds no double quote: there no field can
// be quoted, so every CR or LF ends a record, and the records are found from byte masks alone
// without reading their fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace torvo::data {

struct UnquotedScan {
  std::size_t end = 0;        // the first record start at or after the limit (or the size)
  std::uint64_t records = 0;  // records that start at or after `begin` and before the limit
  std::uint64_t lines = 0;    // line terminators from `begin` to `end` (CR LF counts once)
};

// The records that start in [begin, limit) of `data` (`size` content bytes followed by at least 64
// readable bytes), with `begin` at a record start or just after a terminator, as a record reader
// would count them. Nothing when a double quote lies between `begin` and the end found.
std::optional<UnquotedScan> scan_unquoted(const char* data, std::size_t size, std::size_t begin, std::size_t limit);

}  // namespace torvo::data
