/*
 * Keeps each secret in a file of its own inside one private folder. The object holds nothing but
 * the folder's path: read(), add() and remove() each open and check the folder anew through
 * openRoot(), then address the item by the hashed name from itemName(). Exceptions inside these
 * three are turned into kFailure, so callers have only the status to look at.
 */
#include "platform/linux/FileSecretStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/Home.hpp"
#include "qx/BuildConfig.hpp"
#include "support/Crypto.hpp"
#include "support/Files.hpp"

namespace qx::platform {

namespace {

using support::PrivateFolder;
using support::UniqueFd;

constexpr std::string_view kFolderSuffix = ".secrets";
constexpr std::string_view kItemSuffix = ".secret";
constexpr mode_t kItemMode = 0600;

// The root, opened and checked; kNotFound when it does not exist, kFailure
// when it cannot be trusted or opened.
SecretStatus openRoot(const std::string& root, bool create, std::optional<PrivateFolder>& folder) {
  // With `create` false a missing folder is reported as kNotFound, which read() and remove() pass
  // on as "no such item"; add() creates the folder instead.
  try {
    folder.emplace(PrivateFolder::open(root, PrivateFolder::Others::kNone, create));
    return SecretStatus::kSuccess;
  } catch (const support::NotPrivateError&) {
    return SecretStatus::kFailure;
  } catch (const std::system_error& error) {
    return error.code() == std::errc::no_such_file_or_directory ? SecretStatus::kNotFound
                                                                : SecretStatus::kFailure;
  }
}

// Length-prefixed so that ("ab", "c") and ("a", "bc") name different items.
void appendField(std::string& out, const std::string& field) {
  // ("ab", "c") becomes "2:ab1:c" and ("a", "bc") becomes "1:a2:bc".
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

}  // namespace

FileSecretStore::FileSecretStore(std::string root) : root_(std::move(root)) {}

std::string FileSecretStore::defaultRoot() {
  std::string base;
  // An unset, empty or relative XDG_DATA_HOME is ignored, so the root does not depend on the
  // working directory through it.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    base = data;
  } else {
    base = support::joinPath(homeDirectory(), ".local/share");
  }
  return support::joinPath(
      base, std::string(build::kVendorIdentifierPrefix) + std::string(kFolderSuffix));
}

// Hashing gives a file name of fixed length in which slashes or dots from the service or account
// cannot appear. Any change to the key's format or the suffix makes items already stored
// unreachable.
std::string FileSecretStore::itemName(const std::string& service, const std::string& account) {
  std::string key;
  appendField(key, service);
  appendField(key, account);
  return support::sha256Hex(key) + std::string(kItemSuffix);
}

SecretStatus FileSecretStore::read(const std::string& service, const std::string& account,
                                   std::vector<uint8_t>& value) {
  try {
    std::optional<PrivateFolder> root;
    if (const SecretStatus status = openRoot(root_, false, root); status != SecretStatus::kSuccess) {
      return status;
    }
    UniqueFd item = root->openFile(itemName(service, account));
    // errno is read right after the open, before another call can change it.
    if (!item) return errno == ENOENT ? SecretStatus::kNotFound : SecretStatus::kFailure;
    bool truncated = false;
    const std::string bytes = support::readAll(item.get(), kMaxValueBytes, truncated);
    // An item over the limit fails as a whole instead of yielding a shortened secret; `value` has
    // not been touched at that point.
    if (truncated) return SecretStatus::kFailure;
    value.assign(bytes.begin(), bytes.end());
    return SecretStatus::kSuccess;
  } catch (const std::exception&) {
    return SecretStatus::kFailure;
  }
}

SecretStatus FileSecretStore::add(const std::string& service, const std::string& account,
                                  const std::vector<uint8_t>& value) {
  // The same limit as in read(), so an oversized value is refused before the folder is created or
  // anything is written.
  if (value.size() > kMaxValueBytes) return SecretStatus::kFailure;
  try {
    std::optional<PrivateFolder> root;
    if (openRoot(root_, true, root) != SecretStatus::kSuccess) return SecretStatus::kFailure;
    // Created only when absent: two concurrent adds give one item.
    switch (root->write(itemName(service, account),
                        std::string_view(reinterpret_cast<const char*>(value.data()), value.size()),
                        kItemMode, PrivateFolder::Placement::kCreate)) {
      case PrivateFolder::Written::kWritten:
        return SecretStatus::kSuccess;
      case PrivateFolder::Written::kExists:
        return SecretStatus::kDuplicate;
      // kSuccess is answered for kWritten alone.
      case PrivateFolder::Written::kNotSynced:
        return SecretStatus::kFailure;
    }
    return SecretStatus::kFailure;
  } catch (const std::exception&) {
    return SecretStatus::kFailure;
  }
}

// A kFailure from the final sync can come after the item's name is already gone, in which case a
// second call answers kNotFound.
SecretStatus FileSecretStore::remove(const std::string& service, const std::string& account) {
  try {
    std::optional<PrivateFolder> root;
    if (const SecretStatus status = openRoot(root_, false, root); status != SecretStatus::kSuccess) {
      return status;
    }
    // Resolved against the folder descriptor that openRoot() checked, so renaming or replacing the
    // root path in between cannot redirect the removal.
    if (::unlinkat(root->fd(), itemName(service, account).c_str(), 0) != 0) {
      return errno == ENOENT ? SecretStatus::kNotFound : SecretStatus::kFailure;
    }
    // A deleted key must stay deleted after a crash.
    return ::fsync(root->fd()) == 0 ? SecretStatus::kSuccess : SecretStatus::kFailure;
  } catch (const std::exception&) {
    return SecretStatus::kFailure;
  }
}

}  // namespace qx::platform
