#pragma once

#include <memory>
#include <mutex>

#include "platform/SecretStore.hpp"

typedef struct _SecretService SecretService;

namespace qx::platform {

// Items of the desktop session's Secret Service (GNOME Keyring, KWallet),
// through libsecret: one item per (service, account), both stored as
// attributes of our own schema, the value as binary data.
//
// Found, not found and other failures are told apart without ever asking the
// owner to unlock (no prompt is opened). An item in a locked collection is
// kFailure. A lookup that finds nothing is kNotFound only when the default
// collection, where an item would be added, exists unlocked: a locked
// keyring hides its items (one opened with the wrong password shows none),
// so "nothing found" there is kFailure, never a missing item. Two items for
// one name with different values are kFailure too: the store never guesses
// which key is meant.
//
// add refuses (kDuplicate) when an item is there, but the Secret Service has
// no create-if-absent: two processes adding the same name at the same moment
// can both succeed. PlacedSecretStore serialises adds through the file
// store. Thread-safe (calls are serialised).
class SecretServiceStore : public SecretStore {
 public:
  // The Secret Service of the session bus (started by the bus if it can be),
  // or nullptr when there is no session bus or no Secret Service on it.
  static std::unique_ptr<SecretServiceStore> open();
  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  SecretStatus read(const std::string& service, const std::string& account,
                    std::vector<uint8_t>& value) override;
  SecretStatus add(const std::string& service, const std::string& account,
                   const std::vector<uint8_t>& value) override;
  SecretStatus remove(const std::string& service, const std::string& account) override;

 private:
  explicit SecretServiceStore(SecretService* service) : service_(service) {}

  std::mutex mutex_;
  SecretService* service_;
};

}  // namespace qx::platform
