// Whole-file reading with a size cap, and whole-file writing that replaces a plain file atomically,
// for the model file.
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

// Writes `bytes` to the file at `path`. A new file, or a regular file of this user with no other
// names, is written to a new file beside it and renamed over it, so a failed write leaves the
// earlier file untouched; the replaced file's permission bits carry over (the set-user-ID and
// set-group-ID bits too), and its group where the user may set it, and a new one gets 0666 less the
// process's file-creation mask. A symbolic link is followed and stays a link. Any other existing path
// (a device, a FIFO, a file with several links or another owner), and an existing file in a
// directory that takes no new entry, is written in place. A regular file written in place gets the
// room its new contents need before any old byte is overwritten, so a save that fails for want of
// room (a full device, a quota, the file size limit) leaves its old bytes as they were; a device
// error or a crash while the old bytes are overwritten still leaves it damaged. Its owner keeps its
// set-user-ID and set-group-ID bits. A FIFO with no reader is refused with `Io` "no reader" rather
// than waited on. Failures are `Io`.
Status write_file_replacing(const std::string& path, std::string_view bytes);

}  // namespace torvo
