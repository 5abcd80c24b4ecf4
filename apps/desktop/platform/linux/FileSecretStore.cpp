#include "platform/linux/FileSecretStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Home.hpp"
#include "qx/BuildConfig.hpp"
#include "support/Crypto.hpp"
#include "support/Files.hpp"

namespace qx::platform {

namespace {

using support::UniqueFd;

constexpr std::string_view kFolderSuffix = ".secrets";
constexpr std::string_view kItemSuffix = ".secret";
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kItemMode = 0600;

bool isPrivate(const struct stat& info) {
  return info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// Opens the root without following a link and checks it on the descriptor.
// kNotFound when it does not exist.
SecretStatus openRoot(const std::string& root, UniqueFd& fd) {
  fd = support::openNoFollow(root, O_RDONLY | O_DIRECTORY);
  if (!fd) return errno == ENOENT ? SecretStatus::kNotFound : SecretStatus::kFailure;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || !isPrivate(info)) {
    return SecretStatus::kFailure;
  }
  return SecretStatus::kSuccess;
}

UniqueFd openAt(int directory, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(directory, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// Length-prefixed so that ("ab", "c") and ("a", "bc") name different items.
void appendField(std::string& out, const std::string& field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

}  // namespace

FileSecretStore::FileSecretStore(std::string root) : root_(std::move(root)) {}

std::string FileSecretStore::defaultRoot() {
  std::string base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    base = data;
  } else {
    base = support::joinPath(homeDirectory(), ".local/share");
  }
  return support::joinPath(
      base, std::string(build::kVendorIdentifierPrefix) + std::string(kFolderSuffix));
}

std::string FileSecretStore::itemName(const std::string& service, const std::string& account) {
  std::string key;
  appendField(key, service);
  appendField(key, account);
  return support::sha256Hex(key) + std::string(kItemSuffix);
}

SecretStatus FileSecretStore::read(const std::string& service, const std::string& account,
                                   std::vector<uint8_t>& value) {
  try {
    UniqueFd root;
    if (const SecretStatus status = openRoot(root_, root); status != SecretStatus::kSuccess) {
      return status;
    }
    // Non-blocking so that a planted FIFO cannot hang the open.
    UniqueFd item = openAt(root.get(), itemName(service, account), O_RDONLY | O_NONBLOCK);
    if (!item) return errno == ENOENT ? SecretStatus::kNotFound : SecretStatus::kFailure;
    struct stat info {};
    if (::fstat(item.get(), &info) != 0 || !S_ISREG(info.st_mode) || !isPrivate(info)) {
      return SecretStatus::kFailure;
    }
    bool truncated = false;
    const std::string bytes = support::readAll(item.get(), kMaxValueBytes, truncated);
    if (truncated) return SecretStatus::kFailure;
    value.assign(bytes.begin(), bytes.end());
    return SecretStatus::kSuccess;
  } catch (const std::exception&) {
    return SecretStatus::kFailure;
  }
}

SecretStatus FileSecretStore::add(const std::string& service, const std::string& account,
                                  const std::vector<uint8_t>& value) {
  if (value.size() > kMaxValueBytes) return SecretStatus::kFailure;
  try {
    support::createDirectories(root_, kDirectoryMode);
    UniqueFd root;
    if (openRoot(root_, root) != SecretStatus::kSuccess) return SecretStatus::kFailure;

    const std::string temporary =
        "." + support::hexLower(support::randomBytes(8).data(), 8) + ".tmp";
    UniqueFd item = openAt(root.get(), temporary, O_WRONLY | O_CREAT | O_EXCL, kItemMode);
    if (!item) return SecretStatus::kFailure;
    SecretStatus status = SecretStatus::kSuccess;
    try {
      // The umask may have narrowed the mode; set exactly what is meant.
      if (::fchmod(item.get(), kItemMode) != 0) throw support::systemError("chmod");
      support::writeAll(item.get(), value.data(), value.size());
      if (::fsync(item.get()) != 0) throw support::systemError("fsync");
      item.reset();
      // A link, unlike a rename, refuses to replace an item that is there.
      if (::linkat(root.get(), temporary.c_str(), root.get(), itemName(service, account).c_str(),
                   0) != 0) {
        status = errno == EEXIST ? SecretStatus::kDuplicate : SecretStatus::kFailure;
      }
    } catch (const std::exception&) {
      status = SecretStatus::kFailure;
    }
    ::unlinkat(root.get(), temporary.c_str(), 0);
    if (status != SecretStatus::kSuccess) return status;
    return ::fsync(root.get()) == 0 ? SecretStatus::kSuccess : SecretStatus::kFailure;
  } catch (const std::exception&) {
    return SecretStatus::kFailure;
  }
}

SecretStatus FileSecretStore::remove(const std::string& service, const std::string& account) {
  try {
    UniqueFd root;
    if (const SecretStatus status = openRoot(root_, root); status != SecretStatus::kSuccess) {
      return status;
    }
    if (::unlinkat(root.get(), itemName(service, account).c_str(), 0) != 0) {
      return errno == ENOENT ? SecretStatus::kNotFound : SecretStatus::kFailure;
    }
    // A deleted key must stay deleted after a crash.
    return ::fsync(root.get()) == 0 ? SecretStatus::kSuccess : SecretStatus::kFailure;
  } catch (const std::exception&) {
    return SecretStatus::kFailure;
  }
}

}  // namespace qx::platform
