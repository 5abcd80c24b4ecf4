#pragma once

#include <memory>
#include <set>
#include <string>

#include "platform/SecretStore.hpp"

namespace qx::platform {

// The programs' secret store on Linux: each item lives in exactly one place,
// the desktop session's keyring or the file store, chosen when it is added
// and kept for its whole life, so that a keyring that appears or goes away
// later never hides a key and never leads to a second one.
//
// - add: into the keyring when the session has one, else into the files. An
//   item put into the keyring leaves a record of its place in the file store
//   (written first, with the file store's create-if-absent, which also makes
//   two concurrent adds of one name give one item and one kDuplicate).
// - read: an item in the files is answered from there, whatever the keyring
//   holds. A recorded keyring item is answered from the keyring only; with no
//   keyring in this session, or the keyring locked, or the item gone from it,
//   that is kFailure, never kNotFound — except for the items of a
//   replaceable service (a key whose loss orphans no data, which may simply
//   be made again): one that an unlocked keyring no longer holds was removed
//   by the owner, so its record goes and it reads kNotFound. With neither,
//   the keyring's own answer counts (an item found there gets its record);
//   with no keyring, kNotFound.
// - remove: from both places; a keyring item that cannot be removed keeps its
//   record, so nothing is forgotten while it still exists.
//
// Thread-safe as far as both stores are.
class PlacedSecretStore : public SecretStore {
 public:
  // `keyring` is null when this session has no keyring. Items of the
  // services in `replaceable` may be made again once removed.
  PlacedSecretStore(std::unique_ptr<SecretStore> keyring, std::unique_ptr<SecretStore> files,
                    std::set<std::string> replaceable = {})
      : keyring_(std::move(keyring)), files_(std::move(files)), replaceable_(std::move(replaceable)) {}

  // The name under which the file store records that (service, account)
  // lives in the keyring.
  static std::string recordService(const std::string& service);

  bool hasKeyring() const { return keyring_ != nullptr; }

  SecretStatus read(const std::string& service, const std::string& account,
                    std::vector<uint8_t>& value) override;
  SecretStatus add(const std::string& service, const std::string& account,
                   const std::vector<uint8_t>& value) override;
  SecretStatus remove(const std::string& service, const std::string& account) override;

 private:
  std::unique_ptr<SecretStore> keyring_;
  std::unique_ptr<SecretStore> files_;
  const std::set<std::string> replaceable_;
};

}  // namespace qx::platform
