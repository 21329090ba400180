// Whole-file reading with a size cap and whole-file replacement that never leaves a half-written
// target behind, for the model file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace torvo {

struct CappedFileBytes {
  std::string bytes;
  // The file holds more than the cap (by its metadata, or by what reading found); `bytes` is then
  // incomplete.
  bool too_large = false;
};

// Reads the file at `path` whole, reading at most max_bytes + 1 bytes even if the file grows
// while it is read. System failures are `Io` with the system's description.
Result<CappedFileBytes> read_file_capped(const std::string& path, std::uint64_t max_bytes);

// Writes `bytes` to a new file in the target's directory and renames it over `path`, so a failed
// write leaves any earlier file untouched. An existing target keeps its permission bits; a new one
// gets 0666 less the process's file-creation mask. Failures are `Io`.
Status write_file_replacing(const std::string& path, std::string_view bytes);

}  // namespace torvo
