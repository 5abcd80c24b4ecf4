#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

// File helpers for files the programs trust: every open refuses to follow a
// final symbolic link and closes on exec; checks are made on the open
// descriptor, never by path before opening. Failures throw std::system_error
// carrying errno unless a function says otherwise.
namespace qx::support {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_NOFOLLOW | O_CLOEXEC added. Returns an empty UniqueFd and
// leaves errno set on failure (callers choose their own message).
UniqueFd openNoFollow(const std::string& path, int flags, mode_t mode = 0600);

// Writes all of `data`, retrying short writes and EINTR.
void writeAll(int fd, const void* data, size_t size);
inline void writeAll(int fd, std::string_view data) { writeAll(fd, data.data(), data.size()); }

// Reads to end of file, at most `limit` bytes; sets `truncated` when more
// was there. Retries EINTR.
std::string readAll(int fd, size_t limit, bool& truncated);

// Reads a regular file the program trusts: opened without following a final
// link and without blocking (a FIFO cannot hang the reader), checked on the
// descriptor, at most `limit` bytes (`truncated` when it is larger). Throws
// std::system_error; ENOENT when it does not exist, EINVAL when it is not a
// regular file.
std::string readRegularFile(const std::string& path, size_t limit, bool& truncated);

// Opens a trusted regular file as readRegularFile does and tells its size,
// for callers that read it into their own buffer. Throws as readRegularFile.
UniqueFd openRegularFile(const std::string& path, size_t& size);

// Reads up to `size` bytes into `data`, stopping early only at end of file.
// Returns how many were read. Retries EINTR.
size_t readUpTo(int fd, char* data, size_t size);

// Whether anything (a link included, not followed) stands at `path`.
bool pathExists(const std::string& path);

// Creates `path` and its missing parents; new directories get `mode`.
void createDirectories(const std::string& path, mode_t mode = 0700);

// An fsync failed: the bytes were written but may not be durable. Callers
// that report a failed sync differently from a failed write catch this first.
class SyncError : public std::system_error {
 public:
  using std::system_error::system_error;
};

// A new file beside `path` that replaces it only on commit: created
// exclusively with exactly `mode`, written in parts, optionally fsynced, then
// renamed over `path`. Destroyed uncommitted, it removes itself and `path` is
// untouched. Its name is "." + the name of `path` + "." + 16 random
// hexadecimal digits + ".tmp", so that a process killed while writing leaves
// a file that isTemporaryOf recognises. Not thread-safe.
class AtomicFile {
 public:
  AtomicFile(const std::string& path, mode_t mode);  // throws std::system_error
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends `size` bytes.
  void write(const void* data, size_t size);
  size_t size() const { return size_; }
  // fsync (SyncError when it fails) when asked, then the rename.
  void commit(bool syncData);

  // Whether `entry`, a name in the directory of `target`, is the name of a
  // temporary file an AtomicFile for `target` makes.
  static bool isTemporaryOf(std::string_view entry, std::string_view target);

 private:
  void abandon() noexcept;

  std::string path_;
  std::string temporary_;
  UniqueFd fd_;
  size_t size_ = 0;
  bool committed_ = false;
};

// Removes the regular files in the open directory `directoryFd` that are
// temporaries of an AtomicFile for `target` (a name in that directory):
// leftovers of a process that died while writing. Only call it while nothing
// else can be writing `target`. Returns how many it removed; failures to
// remove are skipped.
size_t removeTemporaries(int directoryFd, std::string_view target);

// Writes `data` to a new file beside `path` (created exclusively, with
// `mode`), optionally fsyncs it (SyncError when that fails), then renames it
// over `path`. On failure the temporary file is removed and `path` is untouched.
void atomicWrite(const std::string& path, std::string_view data, mode_t mode, bool syncData);

// Opens the directory read-only and fsyncs it. Returns false when it cannot
// be opened (`opened` false) or the sync fails (`opened` true).
bool syncDirectory(const std::string& path, bool& opened);

// `base` + "/" + `name`, without doubling a trailing slash.
std::string joinPath(std::string_view base, std::string_view name);

// The parent directory of `path` ("." when it has none).
std::string parentPath(std::string_view path);

std::system_error systemError(const std::string& what, int error = -1);

}  // namespace qx::support
