/*
 * Does file work on POSIX calls: owning descriptors, reading and writing through interruptions,
 * and placing new files by a final rename or link. AtomicFile and PrivateFolder::write both fill a
 * hidden temporary beside the target and put it in place last; the first works by path, the second
 * relative to a checked folder descriptor. removeTemporaries finds leftovers by name alone, so
 * PrivateFolder runs it under a folder lock that writers share. The code that makes temporary
 * names and the code that matches them must change together.
 */
#include "support/Files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/Crypto.hpp"

namespace qx::support {

// A negative `error` means "take errno now", so a caller that runs other system calls before
// throwing must save errno and pass it in.
std::system_error systemError(const std::string& what, int error) {
  return std::system_error(error < 0 ? errno : error, std::generic_category(), what);
}

// The old descriptor is closed before the new one is taken over. With the default of -1 this
// leaves the object empty, and a second reset does nothing.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// O_NOFOLLOW covers only the last component of the path; links in the directories before it are
// still followed.
UniqueFd openNoFollow(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

void writeAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  // A write may take only part of the data, so pointer and remaining size advance by what was
  // accepted. After a throw, an unknown part may already be in the file.
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError("write");
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

std::string readAll(int fd, size_t limit, bool& truncated) {
  truncated = false;
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError("read");
    }
    if (n == 0) return out;
    // `out` never grows beyond `limit`, so this cannot wrap. A file of exactly `limit` bytes fills
    // the room and is not truncated; only a further read that brings data finds room 0 and sets
    // the flag. With limit 100000 and full reads of 65536, the second read has room for 34464
    // bytes and is cut there.
    const size_t room = limit - out.size();
    if (static_cast<size_t>(n) > room) {
      out.append(buffer, room);
      truncated = true;
      return out;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

bool pathExists(const std::string& path) {
  struct stat info {};
  // Any lstat failure counts as absent, so a path behind a directory that may not be searched also
  // gives false.
  return ::lstat(path.c_str(), &info) == 0;
}

UniqueFd openRegularFile(const std::string& path, size_t& size) {
  UniqueFd fd = openNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) throw systemError("open " + path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw systemError("stat " + path);
  // The type is checked on the open descriptor, so swapping the path afterwards cannot change what
  // was checked. EINVAL is passed explicitly because fstat succeeded and errno says nothing here.
  if (!S_ISREG(info.st_mode)) throw systemError(path + " is not a regular file", EINVAL);
  size = static_cast<size_t>(info.st_size);
  return fd;
}

size_t readUpTo(int fd, char* data, size_t size) {
  size_t done = 0;
  // A short read is not the end of the file; only a read of 0 is. The loop therefore goes on until
  // the buffer is full or that 0 arrives.
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError("read");
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

std::string readRegularFile(const std::string& path, size_t limit, bool& truncated) {
  truncated = false;
  size_t size = 0;
  UniqueFd fd = openRegularFile(path, size);
  // A file already too large is not read at all and gives an empty string. One that grows past the
  // limit after this check is caught by readAll, which returns the first `limit` bytes;
  // `truncated` is set in both cases.
  if (size > limit) {
    truncated = true;
    return {};
  }
  return readAll(fd.get(), limit, truncated);
}

void createDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  struct stat info {};
  // stat follows links, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) throw systemError("create directory " + path, ENOTDIR);
    return;
  }
  const std::string parent = parentPath(path);
  // Parents are made first: "a/b/c" recurses to "a/b", then to "a", whose parent "." ends the
  // recursion. EEXIST is accepted below because another process may create the directory between
  // the check and mkdir.
  if (parent != path && parent != "." && parent != "/") createDirectories(parent, mode);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    throw systemError("create directory " + path);
  }
}

namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr size_t kTemporaryRandomBytes = 8;

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// For "/d/x" the temporary is "/d/.x.", 16 digits and ".tmp". It stands in the target's own
// directory because rename cannot cross file systems.
AtomicFile::AtomicFile(const std::string& path, mode_t mode)
    : path_(path),
      temporary_(joinPath(parentPath(path), "." + std::string(baseName(path)) + "." +
                                                hexLower(randomBytes(kTemporaryRandomBytes).data(),
                                                         kTemporaryRandomBytes) +
                                                std::string(kTemporarySuffix))) {
  // O_EXCL refuses a name that already exists, so a file or link planted there is never opened or
  // overwritten.
  fd_ = openNoFollow(temporary_, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd_) throw systemError("create " + temporary_);
  // The umask may have narrowed the mode; set exactly what was asked.
  if (::fchmod(fd_.get(), mode) != 0) {
    // errno is saved because closing and unlinking may change it. The clean-up is explicit since
    // the destructor does not run when the constructor throws.
    const int error = errno;
    abandon();
    throw systemError("chmod " + temporary_, error);
  }
}

AtomicFile::~AtomicFile() {
  if (!committed_) abandon();
}

// Also runs after a failed commit, where the descriptor may be closed already; the reset then does
// nothing and the unlink still removes the temporary.
void AtomicFile::abandon() noexcept {
  fd_.reset();
  ::unlink(temporary_.c_str());
}

void AtomicFile::write(const void* data, size_t size) {
  writeAll(fd_.get(), data, size);
  size_ += size;
}

bool AtomicFile::isTemporaryOf(std::string_view entry, std::string_view target) {
  const std::string_view name = baseName(target);
  const size_t digits = 2 * kTemporaryRandomBytes;
  // For target "a.json" the length must be 1 + 6 + 1 + 16 + 4 = 28. Testing the length first keeps
  // the indexing and substr calls that follow within the entry, and it fixes where the digits
  // start, here at 2 + 6 = 8.
  if (entry.size() != 1 + name.size() + 1 + digits + kTemporarySuffix.size() || entry[0] != '.' ||
      entry.substr(1, name.size()) != name || entry[1 + name.size()] != '.' ||
      entry.substr(entry.size() - kTemporarySuffix.size()) != kTemporarySuffix) {
    return false;
  }
  const std::string_view hex = entry.substr(2 + name.size(), digits);
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// Only lower case counts, as hexLower writes it. Empty text would pass, so callers hand in exactly
// 16 characters.
bool isHexDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "." + name + "." + 16 hexadecimal digits + ".tmp" for any name, or the
// older "." + 16 hexadecimal digits + ".tmp".
bool isAnyTemporary(std::string_view entry) {
  const size_t digits = 2 * kTemporaryRandomBytes;
  if (entry.size() < 1 + digits + kTemporarySuffix.size() || entry[0] != '.' ||
      entry.substr(entry.size() - kTemporarySuffix.size()) != kTemporarySuffix) {
    return false;
  }
  const std::string_view stem = entry.substr(1, entry.size() - 1 - kTemporarySuffix.size());
  // A stem of 16 characters is the older form. The newer one needs at least 18: one character of
  // name, the dot and 16 digits, with the dot found 17 places from the end.
  if (stem.size() == digits) return isHexDigits(stem);
  return stem.size() > digits + 1 && stem[stem.size() - digits - 1] == '.' &&
         isHexDigits(stem.substr(stem.size() - digits));
}

}  // namespace

// The duplicate shares its read position with the caller's descriptor, so the listing is rewound
// before use; otherwise a second sweep on the same folder would start at the end and find nothing.
// It also shares the flock, which closing the duplicate does not release while the original is
// open.
size_t removeTemporaries(int directoryFd, std::string_view target) {
  // The listing gets a descriptor of its own; closing it leaves the caller's.
  const int listed = ::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return 0;
  DIR* directory = ::fdopendir(listed);
  // fdopendir takes over the descriptor only on success, so on failure it has to be closed here;
  // on success closedir does that.
  if (directory == nullptr) {
    ::close(listed);
    return 0;
  }
  ::rewinddir(directory);
  size_t removed = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (target.empty() ? !isAnyTemporary(entry->d_name)
                       : !AtomicFile::isTemporaryOf(entry->d_name, target)) {
      continue;
    }
    struct stat info {};
    // A matching name is not enough: links and directories are left alone, and an entry that
    // vanished meanwhile is skipped.
    if (::fstatat(directoryFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    if (::unlinkat(directoryFd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(directory);
  return removed;
}

void AtomicFile::commit(bool syncData) {
  // The data has to be on disk before the rename, or a crash could leave the new name on a file
  // with missing content.
  if (syncData && ::fsync(fd_.get()) != 0) {
    throw SyncError(errno, std::generic_category(), "fsync " + temporary_);
  }
  fd_.reset();
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) throw systemError("rename to " + path_);
  // Set only after the rename succeeded, so that a throw on the way here lets the destructor
  // remove the temporary.
  committed_ = true;
}

namespace {

// Holds a flock on a descriptor until destroyed. A file system without
// locks (ENOLCK, EINVAL) gives no lock and no error: writing goes on
// without it, and sweeps find nothing to remove under it.
class FolderLock {
 public:
  // With LOCK_NB a lock held elsewhere fails at once and leaves `held_` false, just as a file
  // system without locks does; callers that depend on the lock must ask held().
  FolderLock(int fd, int operation) : fd_(fd) {
    int result;
    do {
      result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    held_ = result == 0;
  }
  ~FolderLock() {
    // The descriptor belongs to the folder and outlives this object, so the lock must be dropped
    // explicitly instead of by closing.
    if (held_) ::flock(fd_, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// Permission bits that must be absent. Mode 0755 passes with 022 but not with 077, and 0775 fails
// both, since 0775 & 022 leaves 020.
mode_t forbiddenBits(PrivateFolder::Others others) {
  return others == PrivateFolder::Others::kNone ? 077 : 022;
}

}  // namespace

PrivateFolder PrivateFolder::open(const std::string& path, Others others, bool create) {
  if (create) createDirectories(path, 0700);
  UniqueFd fd = openNoFollow(path, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    // A link, or something else than a directory, where the folder should be.
    if (errno == ELOOP || errno == ENOTDIR) throw NotPrivateError(path);
    throw systemError("open " + path);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw systemError("stat " + path);
  // Ownership and permissions are read from the descriptor that the folder keeps, so the directory
  // checked is the one used later, even if the path is renamed or replaced.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & forbiddenBits(others)) != 0) {
    throw NotPrivateError(path);
  }
  return PrivateFolder(path, std::move(fd), others);
}

UniqueFd PrivateFolder::openFile(const std::string& name) const {
  int fd;
  do {
    fd = ::openat(fd_.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  UniqueFd file(fd);
  if (!file) return file;
  struct stat info {};
  // A failed fstat is reported as EACCES too, so a caller cannot tell it from a file that failed
  // the checks.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & forbiddenBits(others_)) != 0) {
    errno = EACCES;
    return {};
  }
  return file;
}

size_t PrivateFolder::sweep(std::string_view target) {
  const FolderLock exclusive(fd_.get(), LOCK_EX | LOCK_NB);
  // A writer holding the shared lock makes this fail at once, and the sweep is skipped, not
  // delayed; a later write or sweep gets another chance.
  if (!exclusive.held()) return 0;
  return removeTemporaries(fd_.get(), target);
}

PrivateFolder::Written PrivateFolder::write(const std::string& name, std::string_view data,
                                            mode_t mode, Placement placement) {
  // This has to come before the shared lock. Both locks are on the same descriptor, so a sweep
  // made afterwards would convert the shared lock and then release it, leaving the temporary open
  // to other sweeps.
  sweep();
  const FolderLock shared(fd_.get(), LOCK_SH);
  const std::string temporary = "." + name + "." +
                                hexLower(randomBytes(kTemporaryRandomBytes).data(),
                                         kTemporaryRandomBytes) +
                                std::string(kTemporarySuffix);
  int raw;
  do {
    raw = ::openat(fd_.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   mode);
  } while (raw < 0 && errno == EINTR);
  UniqueFd file(raw);
  if (!file) throw systemError("create " + joinPath(path_, temporary));
  bool placed = false;
  try {
    // The umask may have narrowed the mode; set exactly what was asked.
    if (::fchmod(file.get(), mode) != 0) throw systemError("chmod " + joinPath(path_, temporary));
    writeAll(file.get(), data);
    if (::fsync(file.get()) != 0) {
      throw SyncError(errno, std::generic_category(), "fsync " + joinPath(path_, temporary));
    }
    file.reset();
    // After a rename the temporary name is gone. After a link the file has two names, so the
    // temporary one is unlinked.
    if (placement == Placement::kReplace) {
      if (::renameat(fd_.get(), temporary.c_str(), fd_.get(), name.c_str()) != 0) {
        throw systemError("rename to " + joinPath(path_, name));
      }
      placed = true;
    } else {
      // A link, unlike a rename, refuses to replace a file that is there.
      if (::linkat(fd_.get(), temporary.c_str(), fd_.get(), name.c_str(), 0) != 0) {
        // An existing file is an ordinary outcome here, not an exception, so this path removes the
        // temporary itself. It is learned only after the data was written and synced.
        if (errno != EEXIST) throw systemError("link to " + joinPath(path_, name));
        ::unlinkat(fd_.get(), temporary.c_str(), 0);
        return Written::kExists;
      }
      ::unlinkat(fd_.get(), temporary.c_str(), 0);
      placed = true;
    }
  } catch (...) {
    // Before placement every failure removes the temporary; errors from that removal are ignored
    // so that the first one reaches the caller.
    if (!placed) ::unlinkat(fd_.get(), temporary.c_str(), 0);
    throw;
  }
  // The new name is an entry of the folder, so it takes the folder's own fsync to make it last. By
  // now the file is in place, which is why a failure is a result and not a throw.
  return ::fsync(fd_.get()) == 0 ? Written::kWritten : Written::kNotSynced;
}

void atomicWrite(const std::string& path, std::string_view data, mode_t mode, bool syncData) {
  // If write or commit throws, the destructor of `file` removes the temporary.
  AtomicFile file(path, mode);
  file.write(data.data(), data.size());
  file.commit(syncData);
}

bool syncDirectory(const std::string& path, bool& opened) {
  UniqueFd fd = openNoFollow(path, O_RDONLY | O_DIRECTORY);
  opened = static_cast<bool>(fd);
  if (!fd) return false;
  return ::fsync(fd.get()) == 0;
}

std::string joinPath(std::string_view base, std::string_view name) {
  std::string out(base);
  // An empty base gives "/" + `name`, a path from the root. parentPath returns "." for a bare
  // name, so joining onto its result does not run into this.
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string parentPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now: "a/b/" gives "a", "/a" gives "/", and "/" stays its own
  // parent, which is why createDirectories compares parent and path.
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace qx::support
