/*
 * Wraps each key made by the inner vault in a key that looks up the outer vault's failure flags at
 * every call, so setting a flag also affects keys handed out earlier. One mutex guards the flags
 * and counters, and it is released before any call into the inner vault or key. Clearing a flag
 * brings the real behaviour back, because the inner key stays intact.
 */
#include "platform/testing/FaultyKeyVault.hpp"

namespace qx::platform::testing {

class FaultyKey : public VaultKey {
 public:
  FaultyKey(FaultyKeyVault& vault, std::unique_ptr<VaultKey> inner)
      : vault_(vault), inner_(std::move(inner)) {}

  std::vector<uint8_t> publicKey() const override {
    {
      std::lock_guard lock(vault_.mutex_);
      if (vault_.failPublicKeys_) return {};
    }
    return inner_->publicKey();
  }

  std::optional<std::vector<uint8_t>> sign(std::string_view message) override {
    {
      std::lock_guard lock(vault_.mutex_);
      if (vault_.failSigning_) return std::nullopt;
    }
    return inner_->sign(message);
  }

 private:
  FaultyKeyVault& vault_;
  std::unique_ptr<VaultKey> inner_;
};

void FaultyKeyVault::failKeyCreation(bool fail) {
  std::lock_guard lock(mutex_);
  failCreation_ = fail;
}

void FaultyKeyVault::failSigning(bool fail) {
  std::lock_guard lock(mutex_);
  failSigning_ = fail;
}

void FaultyKeyVault::failPublicKeys(bool fail) {
  std::lock_guard lock(mutex_);
  failPublicKeys_ = fail;
}

int FaultyKeyVault::ephemeralKeys() const {
  std::lock_guard lock(mutex_);
  return ephemeralKeys_;
}

int FaultyKeyVault::payKeyLookups() const {
  std::lock_guard lock(mutex_);
  return payKeyLookups_;
}

std::unique_ptr<VaultKey> FaultyKeyVault::wrap(std::unique_ptr<VaultKey> key) {
  // A null from the inner vault stays null, so callers never get a wrapper around nothing.
  if (!key) return nullptr;
  return std::make_unique<FaultyKey>(*this, std::move(key));
}

std::unique_ptr<VaultKey> FaultyKeyVault::ephemeralKey(AuthContext& context) {
  {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so an attempt made to fail still counts.
    ++ephemeralKeys_;
    if (failCreation_) return nullptr;
  }
  return wrap(inner_.ephemeralKey(context));
}

std::unique_ptr<VaultKey> FaultyKeyVault::payKey(std::string_view tag, AuthContext& context,
                                                 bool create) {
  {
    std::lock_guard lock(mutex_);
    ++payKeyLookups_;
    // The flag fails every lookup, also with create false.
    if (failCreation_) return nullptr;
  }
  return wrap(inner_.payKey(tag, context, create));
}

std::optional<std::vector<uint8_t>> FaultyKeyVault::payKeyPublic(std::string_view tag) {
  // Neither counted nor affected by failPublicKeys_, which acts only on keys handed out.
  return inner_.payKeyPublic(tag);
}

std::unique_ptr<PublicKey> FaultyKeyVault::importPublicKey(const std::vector<uint8_t>& point) {
  return inner_.importPublicKey(point);
}

}  // namespace qx::platform::testing
