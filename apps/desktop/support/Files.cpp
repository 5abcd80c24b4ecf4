#include "support/Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/Crypto.hpp"

namespace qx::support {

std::system_error systemError(const std::string& what, int error) {
  return std::system_error(error < 0 ? errno : error, std::generic_category(), what);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd openNoFollow(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

void writeAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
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
  return ::lstat(path.c_str(), &info) == 0;
}

std::string readRegularFile(const std::string& path, size_t limit, bool& truncated) {
  truncated = false;
  UniqueFd fd = openNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) throw systemError("open " + path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw systemError("stat " + path);
  if (!S_ISREG(info.st_mode)) throw systemError(path + " is not a regular file", EINVAL);
  if (static_cast<uint64_t>(info.st_size) > limit) {
    truncated = true;
    return {};
  }
  return readAll(fd.get(), limit, truncated);
}

void createDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) throw systemError("create directory " + path, ENOTDIR);
    return;
  }
  const std::string parent = parentPath(path);
  if (parent != path && parent != "." && parent != "/") createDirectories(parent, mode);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    throw systemError("create directory " + path);
  }
}

AtomicFile::AtomicFile(const std::string& path, mode_t mode)
    : path_(path),
      temporary_(joinPath(parentPath(path), "." + hexLower(randomBytes(8).data(), 8) + ".tmp")) {
  fd_ = openNoFollow(temporary_, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd_) throw systemError("create " + temporary_);
  // The umask may have narrowed the mode; set exactly what was asked.
  if (::fchmod(fd_.get(), mode) != 0) {
    const int error = errno;
    abandon();
    throw systemError("chmod " + temporary_, error);
  }
}

AtomicFile::~AtomicFile() {
  if (!committed_) abandon();
}

void AtomicFile::abandon() noexcept {
  fd_.reset();
  ::unlink(temporary_.c_str());
}

void AtomicFile::write(const void* data, size_t size) {
  writeAll(fd_.get(), data, size);
  size_ += size;
}

void AtomicFile::commit(bool syncData) {
  if (syncData && ::fsync(fd_.get()) != 0) {
    throw SyncError(errno, std::generic_category(), "fsync " + temporary_);
  }
  fd_.reset();
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) throw systemError("rename to " + path_);
  committed_ = true;
}

void atomicWrite(const std::string& path, std::string_view data, mode_t mode, bool syncData) {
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
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string parentPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace qx::support
