#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx::platform {

// The answers of a secret store; they mirror the Keychain's statuses so that
// callers can tell "no such item" apart from every other failure.
enum class SecretStatus {
  kSuccess,
  kNotFound,   // no item for (service, account)
  kDuplicate,  // add: an item for (service, account) already exists
  kFailure,    // anything else: locked, denied, unreadable, malformed
};

// Stands for Keychain generic-password items of the logged-in user: small
// secret values named by a (service, account) pair, readable only by that
// user, never synchronised elsewhere. Names are opaque text chosen by the
// caller and may come from files the owner edits; an implementation must
// never let them choose anything but the item (no path, query or command).
// Implementations are safe to call from several threads.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Fills `value` with the item's bytes on kSuccess; leaves it unspecified otherwise.
  virtual SecretStatus read(const std::string& service, const std::string& account,
                            std::vector<uint8_t>& value) = 0;

  // Stores a new item; kDuplicate when one is already there (it is left as it was).
  virtual SecretStatus add(const std::string& service, const std::string& account,
                           const std::vector<uint8_t>& value) = 0;

  // Deletes the item; kNotFound when there was none.
  virtual SecretStatus remove(const std::string& service, const std::string& account) = 0;
};

}  // namespace qx::platform
