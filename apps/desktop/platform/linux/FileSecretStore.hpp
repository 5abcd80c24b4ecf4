#pragma once

#include <cstddef>
#include <string>

#include "platform/SecretStore.hpp"

namespace qx::platform {

// The Linux secret store: one 0600 file per item in a private (0700, owned
// by the user, not a link) directory. An item's file is named by a digest of
// its service and account, so no name can reach outside the directory or
// collide with another item's. Values are written whole to a new file and
// linked into place, so a reader sees the old state or the complete item,
// and two concurrent adds of one item give exactly one kDuplicate.
// A directory or item file that is not the user's, not private or not a
// plain file answers kFailure, never kNotFound. Stateless; thread-safe.
class FileSecretStore : public SecretStore {
 public:
  // Items larger than this are refused (kFailure); secrets here are keys.
  static constexpr size_t kMaxValueBytes = 64 * 1024;

  explicit FileSecretStore(std::string root);

  // $XDG_DATA_HOME (when set and absolute) or ~/.local/share, plus a folder
  // of ours. Throws std::runtime_error when there is no home directory.
  static std::string defaultRoot();

  // The file name of the item (service, account) inside the root.
  static std::string itemName(const std::string& service, const std::string& account);

  SecretStatus read(const std::string& service, const std::string& account,
                    std::vector<uint8_t>& value) override;
  SecretStatus add(const std::string& service, const std::string& account,
                   const std::vector<uint8_t>& value) override;
  SecretStatus remove(const std::string& service, const std::string& account) override;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace qx::platform
