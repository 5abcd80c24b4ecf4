/*
 * Creates, stores and opens P-256 signing keys with OpenSSL, and verifies signatures made by such
 * keys. The payment key rests in store_ as one item whose private half is encrypted under a key
 * derived from the biometric enrolment, a salt, the public point and the tag; payKey opens that
 * item or, when asked to, makes it. Ephemeral keys live only in memory. Both kinds are handed out
 * only for a context that has passed, and they test that context again at each signature. Failures
 * come back as null or an empty optional, and the exceptions thrown while sealing are caught in
 * payKey.
 */
#include "platform/linux/OpenSslKeyVault.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>

#include "support/Crypto.hpp"

namespace qx::platform {

namespace {

using support::Bytes;

// These deleters let unique_ptr release OpenSSL objects on every return path; the free functions
// accept null.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct KdfContextFree {
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;
using KdfContext = std::unique_ptr<EVP_KDF_CTX, KdfContextFree>;

constexpr char kKeyType[] = "EC";
constexpr char kCurve[] = "P-256";
constexpr char kGroupName[] = "prime256v1";
constexpr char kDigest[] = "SHA256";
constexpr uint8_t kUncompressedPoint = 0x04;

// The payment key's item: magic ‖ public point ‖ salt ‖ sealed private half
// (AES-GCM nonce ‖ the SEC1 DER form of the key, always 121 bytes for P-256
// ‖ tag): 234 bytes, never more or less.
constexpr std::string_view kSealMagic = "QXK1";
constexpr size_t kSaltSize = 16;
constexpr size_t kPrivateDerSize = 121;
// In numbers: 4 + 65 + 16 + 12 + 121 + 16 = 234 bytes.
constexpr size_t kItemSize = kSealMagic.size() + kP256PointSize + kSaltSize +
                             support::kAesGcmNonceSize + kPrivateDerSize +
                             support::kAesGcmTagSize;
// This text goes into the key derivation, so changing it makes items that are already stored
// impossible to open.
constexpr std::string_view kSealInfo = "qx payment key seal";

// Overwrites secret bytes when it goes out of scope.
template <typename Buffer>
class Wipe {
 public:
  // Only a reference is kept, and the bytes wiped are those the buffer holds at the end of the
  // scope. The buffer must outlive this object and must not be moved from or reallocated
  // meanwhile, or the secret stays behind elsewhere.
  explicit Wipe(Buffer& buffer) : buffer_(buffer) {}
  ~Wipe() { OPENSSL_cleanse(buffer_.data(), buffer_.size()); }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  Buffer& buffer_;
};

Pkey generateKey() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, kKeyType, kCurve)); }

// The uncompressed public point, or nothing when the key has none of that form.
Bytes publicPoint(EVP_PKEY* key) {
  Bytes point(kP256PointSize);
  size_t length = 0;
  // A compressed point would be 33 bytes long, so the length and the leading byte together reject
  // that form.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                      &length) != 1 ||
      length != kP256PointSize || point[0] != kUncompressedPoint) {
    return {};
  }
  return point;
}

std::optional<Bytes> signMessage(EVP_PKEY* key, std::string_view message) {
  DigestContext context(EVP_MD_CTX_new());
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  size_t length = 0;
  // The first EVP_DigestSign has no output buffer and only reports the largest possible size.
  if (!context ||
      EVP_DigestSignInit_ex(context.get(), nullptr, kDigest, nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, data, message.size()) != 1) {
    return std::nullopt;
  }
  Bytes signature(length);
  if (EVP_DigestSign(context.get(), signature.data(), &length, data, message.size()) != 1) {
    return std::nullopt;
  }
  // ECDSA signatures in DER vary in length, so the real one is often shorter than the maximum:
  // with 72 bytes reserved and 70 written, the last two are cut off.
  signature.resize(length);
  return signature;
}

// A public key from exactly a 65-byte uncompressed point on the curve.
Pkey importPoint(const Bytes& point) {
  // The size is tested first, so an empty vector never reaches point[0].
  if (point.size() != kP256PointSize || point[0] != kUncompressedPoint) return nullptr;
  // OSSL_PARAM wants a mutable buffer, hence the local copy of the name; a length of 0 tells
  // OpenSSL to measure the string itself.
  std::string group(kGroupName);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end()};
  PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, kKeyType, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  Pkey key(raw);
  PkeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Checks the imported key as a public key, including that the point lies on the curve. parseItem
  // relies on this for stored items.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

bool isP256(EVP_PKEY* key) {
  char name[32] = {};
  size_t length = 0;
  // The type alone is not enough, since keys on other curves are "EC" too.
  return EVP_PKEY_is_a(key, kKeyType) == 1 &&
         EVP_PKEY_get_group_name(key, name, sizeof name, &length) == 1 &&
         std::string_view(name, length) == kGroupName;
}

Bytes privateDer(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself. That buffer holds the private
  // key, so it is wiped as it is freed; the caller has to wipe the returned copy.
  const int length = i2d_PrivateKey(key, &out);
  if (length <= 0) throw support::CryptoError("cannot encode the private key");
  Bytes der(out, out + length);
  OPENSSL_clear_free(out, static_cast<size_t>(length));
  return der;
}

Pkey privateFromDer(std::string_view der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_PrivateKey moves the pointer it is given, so it gets a local one and not the view's own.
  Pkey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &data, static_cast<long>(der.size())));
  if (!key || !isP256(key.get())) return nullptr;
  return key;
}

struct SealedItem {
  Bytes point;
  Bytes salt;
  Bytes box;  // AES-GCM nonce ‖ ciphertext ‖ tag
};

// The item's parts, when it has exactly the item's form and its public
// point is on the curve.
std::optional<SealedItem> parseItem(const Bytes& value) {
  // The exact size is checked first; the comparison and the fixed steps below then stay inside the
  // value.
  if (value.size() != kItemSize ||
      !std::equal(kSealMagic.begin(), kSealMagic.end(), value.begin())) {
    return std::nullopt;
  }
  // The parts lie at fixed offsets: magic 0 to 3, point 4 to 68, salt 69 to 84, box 85 to 233,
  // which is 149 bytes.
  auto at = value.begin() + static_cast<std::ptrdiff_t>(kSealMagic.size());
  SealedItem item;
  item.point.assign(at, at + kP256PointSize);
  at += kP256PointSize;
  item.salt.assign(at, at + kSaltSize);
  at += kSaltSize;
  item.box.assign(at, value.end());
  if (!importPoint(item.point)) return std::nullopt;
  return item;
}

// HKDF-SHA-256 over a digest of the enrolment, bound to the tag and the point.
Bytes sealKey(const std::vector<uint8_t>& biometrySet, const Bytes& salt, const Bytes& point,
              std::string_view tag) {
  support::Sha256 enrolment = support::sha256(biometrySet.data(), biometrySet.size());
  Wipe wipeEnrolment(enrolment);
  // The point has a fixed length, so the tag at the end cannot run into it and different pairs of
  // point and tag give different info. An item copied under another tag therefore does not open.
  std::string info(kSealInfo);
  info.append(point.begin(), point.end());
  info.append(tag);

  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  KdfContext context(kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr);
  // The context holds its own reference to the algorithm, so this one can go at once, even when
  // the fetch failed and it is null.
  EVP_KDF_free(kdf);
  std::string digest(kDigest);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, enrolment.data(), enrolment.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  // The result is secret, and both callers put a Wipe on it.
  Bytes key(support::kAes256KeySize);
  if (!context || EVP_KDF_derive(context.get(), key.data(), key.size(), params) != 1) {
    throw support::CryptoError("cannot derive the seal key");
  }
  return key;
}

Bytes sealItem(EVP_PKEY* key, const Bytes& point, const std::vector<uint8_t>& biometrySet,
               std::string_view tag) {
  // A fresh salt gives each item its own sealing key, even for the same enrolment and tag.
  const Bytes salt = support::randomBytes(kSaltSize);
  Bytes sealing = sealKey(biometrySet, salt, point, tag);
  Wipe wipeSealing(sealing);
  Bytes der = privateDer(key);
  Wipe wipeDer(der);
  // parseItem accepts a single total size, so an encoding of another length could never be read
  // back.
  if (der.size() != kPrivateDerSize) throw support::CryptoError("unexpected private key form");
  const Bytes box = support::sealAesGcm(
      sealing, std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
  Bytes value(kSealMagic.begin(), kSealMagic.end());
  value.insert(value.end(), point.begin(), point.end());
  value.insert(value.end(), salt.begin(), salt.end());
  value.insert(value.end(), box.begin(), box.end());
  return value;
}

// The private key, when the enrolment and the item are the ones it was sealed with.
Pkey openItem(const SealedItem& item, const std::vector<uint8_t>& biometrySet,
              std::string_view tag) {
  Bytes sealing = sealKey(biometrySet, item.salt, item.point, tag);
  Wipe wipeSealing(sealing);
  std::string der;
  try {
    // Another enrolment or tag, or a changed salt or point, derives a different key, and the GCM
    // tag then does not match. That exception means the item does not open, so it becomes null
    // here.
    der = support::openAesGcm(sealing, item.box.data(), item.box.size());
  } catch (const support::CryptoError&) {
    return nullptr;
  }
  Wipe wipeDer(der);
  Pkey key = privateFromDer(der);
  // The point in the item must be the one that belongs to the decrypted private key, because it is
  // what publicKey reports. An empty result from publicPoint cannot equal it either.
  if (!key || publicPoint(key.get()) != item.point) return nullptr;
  return key;
}

// A key held only in memory, gone with this object. The context is kept by reference and must
// outlive the key.
class EphemeralKey : public VaultKey {
 public:
  EphemeralKey(Pkey key, Bytes point, AuthContext& context)
      : key_(std::move(key)), point_(std::move(point)), context_(context) {}

  std::vector<uint8_t> publicKey() const override { return point_; }

  std::optional<std::vector<uint8_t>> sign(std::string_view message) override {
    if (!hasPassed(context_)) return std::nullopt;
    return signMessage(key_.get(), message);
  }

 private:
  Pkey key_;
  Bytes point_;
  AuthContext& context_;
};

// The payment key, opened for a context that passed against the enrolment
// it was sealed to; it lives only as long as this object.
class SealedPayKey : public VaultKey {
 public:
  SealedPayKey(Pkey key, Bytes point, AuthContext& context)
      : key_(std::move(key)), point_(std::move(point)), context_(context) {}

  std::vector<uint8_t> publicKey() const override { return point_; }

  std::optional<std::vector<uint8_t>> sign(std::string_view message) override {
    // Opening the key is not enough: the context is asked again for each signature, and when it no
    // longer counts as passed there is none.
    if (!hasPassed(context_)) return std::nullopt;
    return signMessage(key_.get(), message);
  }

 private:
  Pkey key_;
  Bytes point_;
  AuthContext& context_;
};

class OpenSslPublicKey : public PublicKey {
 public:
  explicit OpenSslPublicKey(Pkey key) : key_(std::move(key)) {}

  bool verify(std::string_view message, const std::vector<uint8_t>& signature) const override {
    DigestContext context(EVP_MD_CTX_new());
    // EVP_DigestVerify returns 0 for a signature that does not match and may return a negative
    // number for other errors, so only 1 counts as valid.
    return context &&
           EVP_DigestVerifyInit_ex(context.get(), nullptr, kDigest, nullptr, nullptr, key_.get(),
                                   nullptr) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
  }

 private:
  Pkey key_;
};

}  // namespace

std::unique_ptr<VaultKey> OpenSslKeyVault::ephemeralKey(AuthContext& context) {
  if (!hasPassed(context)) return nullptr;
  Pkey key = generateKey();
  if (!key) return nullptr;
  Bytes point = publicPoint(key.get());
  // An empty point means the key could not be exported in the uncompressed form that importPoint
  // accepts.
  if (point.empty()) return nullptr;
  return std::make_unique<EphemeralKey>(std::move(key), std::move(point), context);
}

std::unique_ptr<VaultKey> OpenSslKeyVault::payKey(std::string_view tag, AuthContext& context,
                                                  bool create) {
  // This test has to stay ahead of the uses of outcomeOf(context) below, which are dereferenced
  // without a check of their own.
  if (!hasPassed(context)) return nullptr;
  // The tag serves as the service name beside one fixed account, so the store is asked for one
  // payment key per tag.
  const std::string service(tag);
  const std::string account(kPayKeyAccount);
  try {
    // A second round only when another run stored its key between our look
    // and our add: that key is the one.
    for (int round = 0; round < 2; ++round) {
      Bytes value;
      const SecretStatus found = store_.read(service, account, value);
      if (found == SecretStatus::kSuccess) {
        // The whole item is checked: a damaged one (or one sealed to another
        // enrolment) opens for nobody.
        auto item = parseItem(value);
        if (!item) return nullptr;
        Pkey key = openItem(*item, outcomeOf(context)->biometrySet(), tag);
        if (!key) return nullptr;
        // The point may be moved out only now, since openItem still needed it for the derivation
        // and the comparison.
        return std::make_unique<SealedPayKey>(std::move(key), std::move(item->point), context);
      }
      // Only a clear "not found" leads to a new key. Any other failure ends here, so an item that
      // merely could not be read is not taken for a missing one.
      if (found != SecretStatus::kNotFound || !create) return nullptr;

      Pkey key = generateKey();
      if (!key) return nullptr;
      const Bytes point = publicPoint(key.get());
      if (point.empty()) return nullptr;
      const Bytes sealed = sealItem(key.get(), point, outcomeOf(context)->biometrySet(), tag);
      // The new item goes through the same parser as a later read, so a malformed one is never
      // stored.
      if (!parseItem(sealed)) return nullptr;
      const SecretStatus added = store_.add(service, account, sealed);
      if (added == SecretStatus::kSuccess) {
        return std::make_unique<SealedPayKey>(std::move(key), point, context);
      }
      // For a lost race: round 0 reads "not found" and its add reports a duplicate, the key just
      // made is dropped, and round 1 reads and opens the stored one.
      if (added != SecretStatus::kDuplicate) return nullptr;
    }
  } catch (const std::exception&) {
  }
  // Reached after an exception, or when the add met a duplicate in both rounds.
  return nullptr;
}

std::optional<std::vector<uint8_t>> OpenSslKeyVault::payKeyPublic(std::string_view tag) {
  Bytes value;
  // The point lies in the item unencrypted, so it can be read without an authenticated context;
  // the item must still have the full form that parseItem demands.
  if (store_.read(std::string(tag), std::string(kPayKeyAccount), value) != SecretStatus::kSuccess) {
    return std::nullopt;
  }
  auto item = parseItem(value);
  if (!item) return std::nullopt;
  return std::move(item->point);
}

std::unique_ptr<PublicKey> OpenSslKeyVault::importPublicKey(const std::vector<uint8_t>& point) {
  // A point of the wrong size or form, or off the curve, gives null here, so a PublicKey object
  // always holds a checked key.
  Pkey key = importPoint(point);
  if (!key) return nullptr;
  return std::make_unique<OpenSslPublicKey>(std::move(key));
}

}  // namespace qx::platform
