#pragma once

// Stands for Secure Enclave keys: P-256 private keys that never leave the
// vault and sign only for an owner who has just authenticated, plus the
// import of public keys for verification.
//
// Every use of a private key takes the authentication context the owner
// passed with; a context that has not passed (or no longer has) unlocks
// nothing. A vault learns a context's outcome through AuthOutcome, which
// owner-authentication backends whose contexts can unlock keys implement
// beside AuthContext; a context without it never unlocks a key.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/OwnerAuth.hpp"

namespace qx::platform {

// What a key vault reads off an authentication context.
class AuthOutcome {
 public:
  virtual ~AuthOutcome() = default;
  // True once an evaluation with this context succeeded, until the context
  // is invalidated.
  virtual bool passed() const = 0;
  // Names the biometric enrolment the evaluation matched against (the set of
  // enrolled fingers): it changes when a finger is enrolled or removed, so a
  // key bound to it becomes unusable. Empty when the backend has no such set.
  virtual std::vector<uint8_t> biometrySet() const = 0;
};

// The outcome of `context`, or nullptr when its backend cannot unlock keys.
inline const AuthOutcome* outcomeOf(const AuthContext& context) {
  return dynamic_cast<const AuthOutcome*>(&context);
}

inline bool hasPassed(const AuthContext& context) {
  const AuthOutcome* outcome = outcomeOf(context);
  return outcome != nullptr && outcome->passed();
}

// Size of a P-256 public key in its external form: 0x04 ‖ X ‖ Y.
inline constexpr size_t kP256PointSize = 65;

// A P-256 private key held by a vault, usable with the context it was
// obtained with. The context must outlive the key.
class VaultKey {
 public:
  virtual ~VaultKey() = default;
  // The public half as the 65-byte uncompressed point.
  virtual std::vector<uint8_t> publicKey() const = 0;
  // ECDSA over SHA-256 of `message`, in X9.62 (DER) form. Nothing when the
  // context has not passed, the key cannot be unlocked for it, or signing
  // fails.
  virtual std::optional<std::vector<uint8_t>> sign(std::string_view message) = 0;
};

// A public P-256 key imported for verification.
class PublicKey {
 public:
  virtual ~PublicKey() = default;
  // Whether `signature` (X9.62, DER) is a valid ECDSA/SHA-256 signature of
  // exactly `message`.
  virtual bool verify(std::string_view message, const std::vector<uint8_t>& signature) const = 0;
};

class KeyVault {
 public:
  virtual ~KeyVault() = default;

  // A new key that lives only as long as the returned object and is never
  // stored. nullptr when `context` has not passed or the key cannot be made.
  virtual std::unique_ptr<VaultKey> ephemeralKey(AuthContext& context) = 0;

  // The one persistent payment key named by `tag`: found, or created when
  // there is none and `create` is set. nullptr when `context` has not passed,
  // when there is none and `create` is not set, when the key found is damaged
  // or cannot be used with `context` (sealed to another enrolment, where the
  // vault can tell without using the key; a TPM learns it only when asked to
  // sign, and then refuses), and on every failure of the store: a store that
  // cannot be read never leads to a second key.
  virtual std::unique_ptr<VaultKey> payKey(std::string_view tag, AuthContext& context,
                                           bool create) = 0;

  // The payment key's public half, readable without authentication; nothing
  // when there is no such key, it cannot be read, or its stored form is
  // damaged.
  virtual std::optional<std::vector<uint8_t>> payKeyPublic(std::string_view tag) = 0;

  // Imports a public key for verification: exactly a 65-byte uncompressed
  // point on P-256. nullptr for anything else.
  virtual std::unique_ptr<PublicKey> importPublicKey(const std::vector<uint8_t>& point) = 0;
};

}  // namespace qx::platform
