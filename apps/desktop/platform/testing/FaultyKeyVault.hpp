#pragma once

#include <mutex>

#include "platform/KeyVault.hpp"

namespace qx::platform::testing {

// A key vault that passes every call through to a real one (with real keys
// and signatures) except where the test makes it fail as a broken Secure
// Enclave or Keychain would. Counts the calls it received. Thread-safe as
// far as the vault it wraps is.
class FaultyKeyVault : public KeyVault {
 public:
  // `inner` must outlive this vault and the keys it hands out.
  explicit FaultyKeyVault(KeyVault& inner) : inner_(inner) {}

  // While set, the operation fails: no key, no signature, no public key.
  void failKeyCreation(bool fail);  // ephemeralKey and payKey
  void failSigning(bool fail);      // sign on every key handed out
  void failPublicKeys(bool fail);   // publicKey on every key handed out comes back empty

  int ephemeralKeys() const;
  int payKeyLookups() const;

  std::unique_ptr<VaultKey> ephemeralKey(AuthContext& context) override;
  std::unique_ptr<VaultKey> payKey(std::string_view tag, AuthContext& context,
                                   bool create) override;
  std::optional<std::vector<uint8_t>> payKeyPublic(std::string_view tag) override;
  std::unique_ptr<PublicKey> importPublicKey(const std::vector<uint8_t>& point) override;

 private:
  friend class FaultyKey;
  std::unique_ptr<VaultKey> wrap(std::unique_ptr<VaultKey> key);

  KeyVault& inner_;
  mutable std::mutex mutex_;
  bool failCreation_ = false;
  bool failSigning_ = false;
  bool failPublicKeys_ = false;
  int ephemeralKeys_ = 0;
  int payKeyLookups_ = 0;
};

}  // namespace qx::platform::testing
