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
// leftovers of a process that died while writing. With `target` empty, the
// temporaries of every name, and the older form "." + 16 hexadecimal digits
// + ".tmp" that earlier versions wrote. Only call it while nothing else can
// be writing such a file. Returns how many it removed; failures to remove
// are skipped.
size_t removeTemporaries(int directoryFd, std::string_view target);

// A folder a program keeps its own files in (the bridge's state directory,
// the file secret store, the calendar). It is opened once, without following
// a link, and checked on that descriptor; its files are opened and written
// relative to the descriptor, so each one certainly lives in the folder that
// passed the checks.
//
// A write goes through a hidden temporary named after its file (the form
// AtomicFile uses), created exclusively, fsynced, then put in place. A
// process killed in between leaves the temporary behind; `sweep` removes
// such leftovers. Writers hold a shared lock (flock) on the folder from
// creating a temporary until it is placed, and a sweep runs only under the
// exclusive lock taken without waiting, so no sweep removes a temporary that
// another process is still writing.
//
// One object per thread: its lock is that of its own descriptor.
class PrivateFolder {
 public:
  enum class Others {
    kNone,      // no permission bits for group or others
    kReadOnly,  // group and others may read, never write
  };

  // The folder at `path`, created first (with its missing parents, 0700)
  // when `create` is set. Throws NotPrivateError when it is not a directory
  // owned by the effective user with the permissions `others` allows (a
  // symbolic link is never followed), std::system_error when it cannot be
  // created or opened (ENOENT: it does not exist).
  static PrivateFolder open(const std::string& path, Others others, bool create);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Opens the file `name` of the folder read-only, without following a
  // link and without blocking on a FIFO. It must be a regular file of the
  // effective user that others cannot write to (nor read, with kNone).
  // Returns an empty descriptor with errno set when it cannot be opened
  // (ENOENT: there is none) or fails the checks (EACCES).
  UniqueFd openFile(const std::string& name) const;

  enum class Placement {
    kReplace,  // renamed over the file that is there
    kCreate,   // linked into place only when there is no such file
  };
  enum class Written {
    kWritten,
    kExists,     // kCreate found the file there; it is left as it was
    kNotSynced,  // in place, but the folder's fsync failed: it may not last
  };
  // Writes `data` as the file `name` of the folder, whole or not at all, with
  // exactly `mode`, synced before it is placed; sweeps leftovers first.
  // Throws std::system_error (SyncError when the file's fsync fails); the
  // file is then not placed.
  Written write(const std::string& name, std::string_view data, mode_t mode,
                Placement placement);

  // Removes the temporaries that writes in this folder left behind (only
  // those of `target`, when given), unless a writer is at work. Returns how
  // many it removed.
  size_t sweep(std::string_view target = {});

 private:
  PrivateFolder(std::string path, UniqueFd fd, Others others)
      : path_(std::move(path)), fd_(std::move(fd)), others_(others) {}

  std::string path_;
  UniqueFd fd_;
  Others others_;
};

// The folder failed PrivateFolder's checks.
class NotPrivateError : public std::system_error {
 public:
  explicit NotPrivateError(const std::string& path)
      : std::system_error(std::make_error_code(std::errc::permission_denied),
                          path + " is not a private folder") {}
};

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
