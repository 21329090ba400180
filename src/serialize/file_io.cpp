#include "serialize/file_io.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace torvo {

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the system's verdict.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string directory_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writing through a symbolic link replaces the file it names, not the link.
std::string resolve_link(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

}  // namespace

Result<CappedFileBytes> read_file_capped(const std::string& path, std::uint64_t max_bytes) {
  CappedFileBytes out;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return TorvoError::io_os(errno);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    out.too_large = true;
    return out;
  }
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return TorvoError::io_os(errno);

  // One byte beyond the expected size tells whether the file grew; devices and pipes report size 0.
  const std::uint64_t limit = max_bytes + 1;
  std::uint64_t capacity = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size) + 1, limit);
  capacity = std::max<std::uint64_t>(capacity, std::min<std::uint64_t>(limit, 4096));
  out.bytes.resize(capacity);
  std::uint64_t length = 0;
  while (true) {
    if (length == out.bytes.size()) {
      if (length >= limit) break;
      out.bytes.resize(std::min<std::uint64_t>(limit, 2 * length));
    }
    const std::size_t want = std::min<std::uint64_t>(out.bytes.size() - length, INT_MAX);
    const ssize_t got = ::read(fd.get(), out.bytes.data() + length, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return TorvoError::io_os(errno);
    }
    if (got == 0) break;
    length += static_cast<std::uint64_t>(got);
  }
  out.bytes.resize(length);
  out.too_large = length > max_bytes;
  return out;
}

namespace {

// Writes `bytes` through `fd`, at `offset` or (when negative) where the file stands: in chunks a single
// write call can take, retrying a write a signal interrupted.
Status write_all(int fd, std::string_view bytes, off_t offset = -1) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - written, INT_MAX);
    const ssize_t n = offset < 0 ? ::write(fd, bytes.data() + written, chunk)
                                 : ::pwrite(fd, bytes.data() + written, chunk, offset + static_cast<off_t>(written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return TorvoError::io_os(errno);
    }
    if (n == 0) return TorvoError::io_message("failed to write whole buffer");
    written += static_cast<std::size_t>(n);
  }
  return ok_status();
}

// Refuses a regular file of `size` bytes that the process's file size limit would cut short: before
// the first write, so that nothing is written, and without the signal a write past the limit raises
// (whose default action ends the process).
Status check_file_size_limit(std::uint64_t size) {
  rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur) {
    return TorvoError::io_os(EFBIG);
  }
  return ok_status();
}

// A writer without privilege clears a file's set-user-ID and set-group-ID bits; its owner may put
// them back, another user may not (and they stay cleared).
Status restore_set_id_bits(int fd, const struct stat& before) {
  if ((before.st_mode & (S_ISUID | S_ISGID)) == 0 || before.st_uid != ::geteuid()) return ok_status();
  if (::fchmod(fd, before.st_mode & 07777) != 0) return TorvoError::io_os(errno);
  return ok_status();
}

// Cuts or extends the file open as `fd` to `size` bytes, retrying a call a signal interrupted; false
// (with errno set) when it fails.
bool truncate_to(int fd, off_t size) {
  int rc;
  do {
    rc = ::ftruncate(fd, size);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Replaces the contents of the regular file open as `fd`, `old_size` bytes long, by `bytes`, finding
// the room the new contents need before the first old byte is overwritten: a file that cannot grow
// (a full device, a quota, the file size limit) fails with its old bytes as they were. A device error
// or a crash while the old bytes are overwritten still leaves the file damaged.
Status overwrite_contents(int fd, off_t old_size, std::string_view bytes) {
  TORVO_TRY(check_file_size_limit(bytes.size()));
  const off_t new_size = static_cast<off_t>(bytes.size());
  // A reservation that failed part-way may have extended the file; so may a write past the old end.
  auto put_back_old_size = [&] { truncate_to(fd, old_size); };
  // Reserving from the start also fills any holes of the old file, so that overwriting it takes no
  // new blocks. Where the file system reserves nothing, or refuses for another reason than room, the
  // writes below find out.
  bool reserved = false;
  if (new_size > 0) {
    int rc;
    do {
      rc = ::fallocate(fd, 0, 0, new_size);
    } while (rc != 0 && errno == EINTR);
    reserved = rc == 0;
    if (!reserved) {
      const int reason = errno;
      put_back_old_size();
      if (reason == ENOSPC || reason == EDQUOT || reason == EFBIG) return TorvoError::io_os(reason);
    }
  }
  // What lies past the old end first: writing it destroys nothing, so where nothing was reserved a
  // file that cannot grow fails here. A network file system may report a lack of room only when the
  // data reaches the server: the sync brings that forward, to before any old byte is touched.
  if (new_size > old_size) {
    Status grown = write_all(fd, bytes.substr(static_cast<std::size_t>(old_size)), old_size);
    if (grown.ok() && !reserved && ::fdatasync(fd) != 0 && errno != EINVAL) grown = TorvoError::io_os(errno);
    if (!grown.ok()) {
      put_back_old_size();
      return grown;
    }
  }
  TORVO_TRY(write_all(fd, bytes.substr(0, static_cast<std::size_t>(std::min(old_size, new_size))), 0));
  if (new_size < old_size && !truncate_to(fd, new_size)) return TorvoError::io_os(errno);
  return ok_status();
}

// Reserving, writing and cutting a file each clear its set-ID bits: its owner puts them back whether
// the save went through or failed with the old bytes kept.
Status overwrite_regular_file(int fd, const struct stat& before, std::string_view bytes) {
  Status written = overwrite_contents(fd, before.st_size, bytes);
  Status bits = restore_set_id_bits(fd, before);
  return written.ok() ? std::move(bits) : std::move(written);
}

// Opens `path` (following links, creating it if needed) and writes it in place. A device, a FIFO or a
// file with other names keeps its identity this way, and every write error (a full device, a closed
// reader) reaches the caller. A FIFO is opened without waiting: with no reader the open would block for
// good, past Ctrl-C, so it is refused instead.
Status write_in_place(const std::string& path, std::string_view bytes, bool fifo) {
  int raw_fd;
  do {
    raw_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (fifo ? O_NONBLOCK : 0), 0666);
  } while (raw_fd < 0 && errno == EINTR);
  if (raw_fd < 0) {
    if (fifo && errno == ENXIO) return TorvoError::io_message("no reader");
    return TorvoError::io_os(errno);
  }
  FileDescriptor fd(raw_fd);
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) return TorvoError::io_os(errno);
  if (S_ISREG(opened.st_mode)) {
    TORVO_TRY(overwrite_regular_file(fd.get(), opened, bytes));
  } else {
    // With a reader there, writes wait for it to take the data rather than failing on a full pipe.
    if (fifo) {
      const int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return TorvoError::io_os(errno);
    }
    TORVO_TRY(write_all(fd.get(), bytes));
  }
  if (fd.close() != 0) return TorvoError::io_os(errno);
  return ok_status();
}

// Writes `bytes` to a new file beside `target` and renames it over `target`, so a failed write
// leaves the earlier file untouched. `existing` is the target's metadata when it exists; its
// permission bits carry over, and its group where the user may set it. An existing file in a
// directory that takes no new entry (read-only for the user, or immutable) is written in place.
Status write_by_rename(const std::string& target, const struct stat* existing, std::string_view bytes) {
  // Replacing by rename would get past a file the user made read-only.
  if (existing != nullptr && ::access(target.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS)) {
    return TorvoError::io_os(errno);
  }
  static std::atomic<unsigned> counter{0};
  const std::string directory = directory_of(target);
  std::string temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
    temp = directory + "/.torvo-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw_fd < 0 && errno != EEXIST) {
      if (existing != nullptr && (errno == EACCES || errno == EPERM)) return write_in_place(target, bytes, false);
      return TorvoError::io_os(errno);
    }
  }
  if (raw_fd < 0) return TorvoError::io_os(EEXIST);
  FileDescriptor fd(raw_fd);
  auto fail = [&](TorvoError error) -> Status {
    if (fd.get() >= 0) fd.close();
    ::unlink(temp.c_str());
    return error;
  };

  if (existing != nullptr) {
    // The group and the permission bits before the data, so that the file is never more open than
    // the one it replaces; the set-user-ID and set-group-ID bits after it, since a change of group
    // by a user other than root, and writing, clear them. A group the user may not give (EPERM), or
    // one this system cannot name (EINVAL), leaves the new file's own.
    struct stat made;
    if (::fstat(fd.get(), &made) != 0) return fail(TorvoError::io_os(errno));
    if (made.st_gid != existing->st_gid && ::fchown(fd.get(), static_cast<uid_t>(-1), existing->st_gid) != 0 &&
        errno != EPERM && errno != EINVAL) {
      return fail(TorvoError::io_os(errno));
    }
    if (::fchmod(fd.get(), existing->st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0) {
      return fail(TorvoError::io_os(errno));
    }
  }
  if (Status s = check_file_size_limit(bytes.size()); !s.ok()) return fail(std::move(s).error());
  if (Status s = write_all(fd.get(), bytes); !s.ok()) return fail(std::move(s).error());
  if (existing != nullptr) {
    if (Status s = restore_set_id_bits(fd.get(), *existing); !s.ok()) return fail(std::move(s).error());
  }
  if (fd.close() != 0) return fail(TorvoError::io_os(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(TorvoError::io_os(errno));
  return ok_status();
}

}  // namespace

Status write_file_replacing(const std::string& path, std::string_view bytes) {
  struct stat link_meta;
  if (::lstat(path.c_str(), &link_meta) != 0) {
    if (errno != ENOENT) return TorvoError::io_os(errno);
    return write_by_rename(path, nullptr, bytes);  // a new file
  }
  // A symbolic link stays a link: what it names is written. A link that names nothing yet gets
  // its target created by opening through it.
  const std::string target = resolve_link(path);
  struct stat existing;
  if (::stat(target.c_str(), &existing) != 0) {
    if (errno == ENOENT && S_ISLNK(link_meta.st_mode)) return write_in_place(path, bytes, false);
    if (errno != ENOENT) return TorvoError::io_os(errno);
    return write_by_rename(target, nullptr, bytes);
  }
  if (S_ISDIR(existing.st_mode)) return TorvoError::io_os(EISDIR);
  // Renaming over anything but a plain file of ours with no other names would replace a device or
  // FIFO by a regular file, split a hard link, or hand someone else's file to us.
  const bool plain = S_ISREG(existing.st_mode) && existing.st_nlink == 1 && existing.st_uid == ::geteuid();
  if (!plain) return write_in_place(target, bytes, S_ISFIFO(existing.st_mode));
  return write_by_rename(target, &existing, bytes);
}

}  // namespace torvo
