#pragma once

#include <string_view>

#include "platform/KeyVault.hpp"
#include "platform/SecretStore.hpp"

namespace qx::platform {

// The Linux key vault without a TPM: software P-256 keys (OpenSSL 3).
//
// The payment key lives as one secret-store item, service = its tag,
// account kPayKeyAccount: its public point in the open, and its private half
// sealed with AES-256-GCM under a key derived (HKDF-SHA-256) from a digest of
// the biometric enrolment the owner passed against when it was made, bound to
// the tag and the public point. The item is checked whole at every use (its
// exact form, the point on the curve, and, with a passed context, the seal);
// a damaged one, or one sealed to another enrolment, gives no key. The
// private half is opened only for a context that has passed against the same
// enrolment and never reaches a file in plain form.
//
// What the seal protects against: a change of enrolled fingers makes the key
// refuse. What it does not: the enrolment digest has few possible values, so
// anyone who can read the item (a process of the same user) can open it
// offline. TpmKeyVault keeps the key where it cannot be copied.
//
// Thread-safe as far as the secret store is.
class OpenSslKeyVault : public KeyVault {
 public:
  static constexpr std::string_view kPayKeyAccount = "payment-key";

  // `store` must outlive the vault and every key it hands out.
  explicit OpenSslKeyVault(SecretStore& store) : store_(store) {}

  std::unique_ptr<VaultKey> ephemeralKey(AuthContext& context) override;
  std::unique_ptr<VaultKey> payKey(std::string_view tag, AuthContext& context,
                                   bool create) override;
  std::optional<std::vector<uint8_t>> payKeyPublic(std::string_view tag) override;
  std::unique_ptr<PublicKey> importPublicKey(const std::vector<uint8_t>& point) override;

 private:
  SecretStore& store_;
};

}  // namespace qx::platform
