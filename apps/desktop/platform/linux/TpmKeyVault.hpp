#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/KeyVault.hpp"
#include "platform/SecretStore.hpp"
#include "platform/linux/OpenSslKeyVault.hpp"

namespace qx::platform {

// The Linux key vault on a machine with a TPM 2.0: the payment key is a
// P-256 signing key made inside the TPM under its storage hierarchy, fixed
// to that TPM and its parent (never exportable), and every payment signature
// is made by the TPM. It is spoken to through the TSS's ESAPI (libtss2), in
// a salted HMAC session with parameter encryption, so the key's
// authorisation never crosses the bus in the clear.
//
// The payment key's secret-store item (service = its tag, account
// OpenSslKeyVault::kPayKeyAccount) holds what the TPM gave back wrapped
// under its storage key, which nothing but this TPM can load, with a random
// secret of 32 bytes and a digest of the whole item. The key's authorisation
// value is HMAC-SHA-256 of the biometric enrolment digest under that secret:
// a change of enrolled fingers makes it refuse, and the TPM counts every
// wrong value toward its dictionary-attack lockout, so the few possible
// enrolments cannot be tried one by one. The item is checked whole at every
// use (form, lengths, digest, the key's attributes, the point on the curve,
// and the TPM's own integrity check when it loads it); a damaged one gives
// no key.
//
// Ephemeral keys, verification, and a payment key that was sealed in
// software before this machine had a TPM are OpenSslKeyVault's. The kind of
// a key is chosen when it is made and kept for its life: a key of one kind
// is never replaced by one of the other, and a TPM key on a machine whose
// TPM is gone refuses.
//
// Each operation opens its own connection to the TPM and flushes what it
// loaded before it returns. Not thread-safe.
class TpmKeyVault : public KeyVault {
 public:
  // The TCTI configuration naming the TPM (as tpm2-tools take it), e.g.
  // "swtpm:path=/run/user/1000/tpm" or "device:/dev/tpmrm0".
  static constexpr const char* kTctiVariable = "QX_TPM_TCTI";
  // The kernel's TPM resource manager.
  static constexpr const char* kDevice = "/dev/tpmrm0";
  // The first bytes of each kind of payment key item.
  static constexpr std::string_view kTpmItemMagic = "QXT1";

  // The machine's TPM: QX_TPM_TCTI when it is set ("none" or empty: no
  // TPM), else /dev/tpmrm0 when it exists; nothing when there is none.
  static std::optional<std::string> configuredTcti();

  // `store` must outlive the vault and every key it hands out.
  TpmKeyVault(SecretStore& store, std::string tcti)
      : store_(store), software_(store), tcti_(std::move(tcti)) {}

  std::unique_ptr<VaultKey> ephemeralKey(AuthContext& context) override;
  std::unique_ptr<VaultKey> payKey(std::string_view tag, AuthContext& context,
                                   bool create) override;
  std::optional<std::vector<uint8_t>> payKeyPublic(std::string_view tag) override;
  std::unique_ptr<PublicKey> importPublicKey(const std::vector<uint8_t>& point) override;

 private:
  SecretStore& store_;
  OpenSslKeyVault software_;
  std::string tcti_;
};

}  // namespace qx::platform
