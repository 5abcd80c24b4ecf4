#include "platform/linux/TpmKeyVault.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "support/Crypto.hpp"
#include "support/Files.hpp"

namespace qx::platform {

namespace {

using support::Bytes;

constexpr size_t kCoordinateSize = 32;
constexpr size_t kSecretSize = 32;
constexpr size_t kDigestSize = 32;
constexpr uint8_t kUncompressedPoint = 0x04;
constexpr std::string_view kNoTpm = "none";
constexpr std::string_view kAuthLabel = "qx payment key authorisation";
constexpr char kDeviceTcti[] = "device:";

// The payment key: a P-256 ECDSA/SHA-256 signing key, fixed to this TPM and
// its parent, its authorisation needed for use and counted by the
// dictionary-attack protection (no noDA).
constexpr TPMA_OBJECT kKeyAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                       TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                       TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_SIGN_ENCRYPT;

TPM2B_PUBLIC keyTemplate() {
  TPM2B_PUBLIC key{};
  TPMT_PUBLIC& area = key.publicArea;
  area.type = TPM2_ALG_ECC;
  area.nameAlg = TPM2_ALG_SHA256;
  area.objectAttributes = kKeyAttributes;
  area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
  area.parameters.eccDetail.scheme.scheme = TPM2_ALG_ECDSA;
  area.parameters.eccDetail.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  return key;
}

// The storage root key of the owner hierarchy, the ECC template of the TCG's
// provisioning guidance: made again from the hierarchy's seed at every
// connection, it is the same key each time on the same TPM, and another
// key on any other.
TPM2B_PUBLIC storageTemplate() {
  TPM2B_PUBLIC key{};
  TPMT_PUBLIC& area = key.publicArea;
  area.type = TPM2_ALG_ECC;
  area.nameAlg = TPM2_ALG_SHA256;
  area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                          TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                          TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
  area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_AES;
  area.parameters.eccDetail.symmetric.keyBits.aes = 128;
  area.parameters.eccDetail.symmetric.mode.aes = TPM2_ALG_CFB;
  area.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
  area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  area.unique.ecc.x.size = kCoordinateSize;
  area.unique.ecc.y.size = kCoordinateSize;
  return key;
}

template <typename Buffer>
class Wipe {
 public:
  explicit Wipe(Buffer& buffer) : buffer_(buffer) {}
  ~Wipe() { OPENSSL_cleanse(&buffer_, sizeof buffer_); }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  Buffer& buffer_;
};

// One connection to the TPM, with the storage key and a salted session;
// flushes them and disconnects when destroyed.
class Connection {
 public:
  // nullptr when the TPM cannot be reached or refuses the storage key.
  static std::unique_ptr<Connection> open(const std::string& tcti) {
    std::unique_ptr<Connection> connection(new Connection());
    if (Tss2_TctiLdr_Initialize(tcti.c_str(), &connection->tcti_) != TSS2_RC_SUCCESS ||
        Esys_Initialize(&connection->esys_, connection->tcti_, nullptr) != TSS2_RC_SUCCESS) {
      return nullptr;
    }
    const TPM2B_SENSITIVE_CREATE noAuth{};
    const TPM2B_PUBLIC storage = storageTemplate();
    const TPM2B_DATA outsideInfo{};
    const TPML_PCR_SELECTION noPcrs{};
    if (Esys_CreatePrimary(connection->esys_, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                           ESYS_TR_NONE, &noAuth, &storage, &outsideInfo, &noPcrs,
                           &connection->primary_, nullptr, nullptr, nullptr,
                           nullptr) != TSS2_RC_SUCCESS) {
      return nullptr;
    }
    // Salted by the storage key: the session key is the TPM's and ours
    // alone, so authorisations are proven by HMAC and secrets sent in it
    // are encrypted.
    TPMT_SYM_DEF aes{};
    aes.algorithm = TPM2_ALG_AES;
    aes.keyBits.aes = 128;
    aes.mode.aes = TPM2_ALG_CFB;
    if (Esys_StartAuthSession(connection->esys_, connection->primary_, ESYS_TR_NONE, ESYS_TR_NONE,
                              ESYS_TR_NONE, ESYS_TR_NONE, nullptr, TPM2_SE_HMAC, &aes,
                              TPM2_ALG_SHA256, &connection->session_) != TSS2_RC_SUCCESS ||
        Esys_TRSess_SetAttributes(connection->esys_, connection->session_,
                                  TPMA_SESSION_CONTINUESESSION | TPMA_SESSION_DECRYPT,
                                  0xff) != TSS2_RC_SUCCESS) {
      return nullptr;
    }
    return connection;
  }

  ~Connection() {
    if (esys_ != nullptr) {
      for (const ESYS_TR handle : {key_, session_, primary_}) {
        if (handle != ESYS_TR_NONE) Esys_FlushContext(esys_, handle);
      }
      Esys_Finalize(&esys_);
    }
    if (tcti_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A new key under the storage key with `auth`; its public and wrapped
  // private parts.
  bool create(const TPM2B_AUTH& auth, TPM2B_PUBLIC& publicPart, TPM2B_PRIVATE& privatePart) {
    TPM2B_SENSITIVE_CREATE sensitive{};
    Wipe wipeSensitive(sensitive);
    sensitive.sensitive.userAuth = auth;
    const TPM2B_PUBLIC shape = keyTemplate();
    const TPM2B_DATA outsideInfo{};
    const TPML_PCR_SELECTION noPcrs{};
    TPM2B_PRIVATE* createdPrivate = nullptr;
    TPM2B_PUBLIC* createdPublic = nullptr;
    const TSS2_RC rc =
        Esys_Create(esys_, primary_, session_, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &shape,
                    &outsideInfo, &noPcrs, &createdPrivate, &createdPublic, nullptr, nullptr,
                    nullptr);
    const bool made = rc == TSS2_RC_SUCCESS && createdPrivate != nullptr && createdPublic != nullptr;
    if (made) {
      publicPart = *createdPublic;
      privatePart = *createdPrivate;
    }
    Esys_Free(createdPrivate);
    Esys_Free(createdPublic);
    return made;
  }

  // Loads a key wrapped under this TPM's storage key; the TPM checks its
  // integrity and that it belongs here.
  bool load(const TPM2B_PUBLIC& publicPart, const TPM2B_PRIVATE& privatePart) {
    return Esys_Load(esys_, primary_, session_, ESYS_TR_NONE, ESYS_TR_NONE, &privatePart,
                     &publicPart, &key_) == TSS2_RC_SUCCESS;
  }

  // ECDSA of `digest` by the loaded key, whose authorisation is `auth`.
  std::optional<std::pair<Bytes, Bytes>> sign(const TPM2B_AUTH& auth, const support::Sha256& digest) {
    if (Esys_TR_SetAuth(esys_, key_, &auth) != TSS2_RC_SUCCESS) return std::nullopt;
    TPM2B_DIGEST toSign{};
    toSign.size = static_cast<UINT16>(digest.size());
    std::memcpy(toSign.buffer, digest.data(), digest.size());
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    // The digest was made here, not by the TPM: allowed for a key that is
    // not restricted, with a null ticket.
    TPMT_TK_HASHCHECK validation{};
    validation.tag = TPM2_ST_HASHCHECK;
    validation.hierarchy = TPM2_RH_NULL;
    TPMT_SIGNATURE* signature = nullptr;
    const TSS2_RC rc = Esys_Sign(esys_, key_, session_, ESYS_TR_NONE, ESYS_TR_NONE, &toSign,
                                 &scheme, &validation, &signature);
    std::optional<std::pair<Bytes, Bytes>> result;
    if (rc == TSS2_RC_SUCCESS && signature != nullptr && signature->sigAlg == TPM2_ALG_ECDSA) {
      const TPMS_SIGNATURE_ECC& ecdsa = signature->signature.ecdsa;
      result.emplace(Bytes(ecdsa.signatureR.buffer, ecdsa.signatureR.buffer + ecdsa.signatureR.size),
                     Bytes(ecdsa.signatureS.buffer, ecdsa.signatureS.buffer + ecdsa.signatureS.size));
    }
    Esys_Free(signature);
    return result;
  }

 private:
  Connection() = default;

  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
  ESYS_TR primary_ = ESYS_TR_NONE;
  ESYS_TR session_ = ESYS_TR_NONE;
  ESYS_TR key_ = ESYS_TR_NONE;
};

// The payment key's item: magic ‖ public point ‖ secret ‖ TPM2B_PUBLIC ‖
// TPM2B_PRIVATE (both as the TPM marshals them, each with its size) ‖
// SHA-256 of everything before it.
struct TpmItem {
  Bytes point;
  Bytes secret;
  TPM2B_PUBLIC publicPart{};
  TPM2B_PRIVATE privatePart{};
};

// x ‖ y of the key's public area as the 65-byte uncompressed point.
std::optional<Bytes> pointOf(const TPM2B_PUBLIC& publicPart) {
  const TPMS_ECC_POINT& unique = publicPart.publicArea.unique.ecc;
  if (unique.x.size > kCoordinateSize || unique.y.size > kCoordinateSize) return std::nullopt;
  Bytes point(kP256PointSize, 0);
  point[0] = kUncompressedPoint;
  // Coordinates with leading zero bytes may come shorter.
  std::copy(unique.x.buffer, unique.x.buffer + unique.x.size,
            point.begin() + 1 + static_cast<long>(kCoordinateSize - unique.x.size));
  std::copy(unique.y.buffer, unique.y.buffer + unique.y.size,
            point.begin() + 1 + static_cast<long>(2 * kCoordinateSize - unique.y.size));
  return point;
}

// Whether the public area is exactly a key this vault makes.
bool isPaymentKeyShape(const TPM2B_PUBLIC& publicPart) {
  const TPMT_PUBLIC& area = publicPart.publicArea;
  const TPMS_ECC_PARMS& ecc = area.parameters.eccDetail;
  return area.type == TPM2_ALG_ECC && area.nameAlg == TPM2_ALG_SHA256 &&
         area.objectAttributes == kKeyAttributes && area.authPolicy.size == 0 &&
         ecc.symmetric.algorithm == TPM2_ALG_NULL && ecc.scheme.scheme == TPM2_ALG_ECDSA &&
         ecc.scheme.details.ecdsa.hashAlg == TPM2_ALG_SHA256 &&
         ecc.curveID == TPM2_ECC_NIST_P256 && ecc.kdf.scheme == TPM2_ALG_NULL;
}

std::optional<Bytes> encodeItem(const TpmItem& item) {
  Bytes value(std::string_view(TpmKeyVault::kTpmItemMagic).begin(),
              std::string_view(TpmKeyVault::kTpmItemMagic).end());
  value.insert(value.end(), item.point.begin(), item.point.end());
  value.insert(value.end(), item.secret.begin(), item.secret.end());
  uint8_t buffer[sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE)];
  size_t offset = 0;
  if (Tss2_MU_TPM2B_PUBLIC_Marshal(&item.publicPart, buffer, sizeof buffer, &offset) !=
          TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PRIVATE_Marshal(&item.privatePart, buffer, sizeof buffer, &offset) !=
          TSS2_RC_SUCCESS) {
    return std::nullopt;
  }
  value.insert(value.end(), buffer, buffer + offset);
  const support::Sha256 digest = support::sha256(value.data(), value.size());
  value.insert(value.end(), digest.begin(), digest.end());
  return value;
}

// The item's parts, when the whole of it holds together; nothing for any
// damage.
std::optional<TpmItem> parseItem(const Bytes& value, OpenSslKeyVault& software) {
  const std::string_view magic = TpmKeyVault::kTpmItemMagic;
  const size_t head = magic.size() + kP256PointSize + kSecretSize;
  if (value.size() < head + kDigestSize ||
      !std::equal(magic.begin(), magic.end(), value.begin())) {
    return std::nullopt;
  }
  const size_t body = value.size() - kDigestSize;
  const support::Sha256 digest = support::sha256(value.data(), body);
  if (!std::equal(digest.begin(), digest.end(), value.begin() + static_cast<long>(body))) {
    return std::nullopt;
  }
  TpmItem item;
  auto at = value.begin() + static_cast<long>(magic.size());
  item.point.assign(at, at + kP256PointSize);
  at += kP256PointSize;
  item.secret.assign(at, at + kSecretSize);
  size_t offset = head;
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(value.data(), body, &offset, &item.publicPart) !=
          TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PRIVATE_Unmarshal(value.data(), body, &offset, &item.privatePart) !=
          TSS2_RC_SUCCESS ||
      offset != body) {
    return std::nullopt;
  }
  if (!isPaymentKeyShape(item.publicPart) || pointOf(item.publicPart) != item.point ||
      !software.importPublicKey(item.point)) {
    return std::nullopt;
  }
  return item;
}

// The key's authorisation: the enrolment digest under the item's secret.
TPM2B_AUTH authorisation(const Bytes& secret, const std::vector<uint8_t>& biometrySet) {
  Bytes message(kAuthLabel.begin(), kAuthLabel.end());
  message.insert(message.end(), biometrySet.begin(), biometrySet.end());
  TPM2B_AUTH auth{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), message.data(),
           message.size(), auth.buffer, &length) == nullptr ||
      length != kDigestSize) {
    throw support::CryptoError("cannot derive the key's authorisation");
  }
  auth.size = static_cast<UINT16>(length);
  return auth;
}

// r and s as an X9.62 (DER) ECDSA signature.
std::optional<Bytes> derSignature(const Bytes& r, const Bytes& s) {
  ECDSA_SIG* signature = ECDSA_SIG_new();
  BIGNUM* rNumber = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
  BIGNUM* sNumber = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
  if (signature == nullptr || rNumber == nullptr || sNumber == nullptr ||
      ECDSA_SIG_set0(signature, rNumber, sNumber) != 1) {
    BN_free(rNumber);
    BN_free(sNumber);
    ECDSA_SIG_free(signature);
    return std::nullopt;
  }
  unsigned char* out = nullptr;
  const int length = i2d_ECDSA_SIG(signature, &out);
  ECDSA_SIG_free(signature);
  if (length <= 0) return std::nullopt;
  Bytes der(out, out + length);
  OPENSSL_free(out);
  return der;
}

class TpmPayKey : public VaultKey {
 public:
  TpmPayKey(TpmItem item, std::string tcti, OpenSslKeyVault& software, AuthContext& context)
      : item_(std::move(item)), tcti_(std::move(tcti)), software_(software), context_(context) {}
  ~TpmPayKey() override { OPENSSL_cleanse(item_.secret.data(), item_.secret.size()); }

  std::vector<uint8_t> publicKey() const override { return item_.point; }

  std::optional<std::vector<uint8_t>> sign(std::string_view message) override {
    if (!hasPassed(context_)) return std::nullopt;
    try {
      TPM2B_AUTH auth = authorisation(item_.secret, outcomeOf(context_)->biometrySet());
      Wipe wipeAuth(auth);
      const auto connection = Connection::open(tcti_);
      if (!connection || !connection->load(item_.publicPart, item_.privatePart)) {
        return std::nullopt;
      }
      const auto rs = connection->sign(auth, support::sha256(message));
      if (!rs) return std::nullopt;
      auto der = derSignature(rs->first, rs->second);
      // What the TPM signed must verify with the point this key shows.
      const auto verifier = software_.importPublicKey(item_.point);
      if (!der || !verifier || !verifier->verify(message, *der)) return std::nullopt;
      return der;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

 private:
  TpmItem item_;
  std::string tcti_;
  OpenSslKeyVault& software_;
  AuthContext& context_;
};

}  // namespace

std::optional<std::string> TpmKeyVault::configuredTcti() {
  if (const char* configured = std::getenv(kTctiVariable); configured != nullptr) {
    if (configured[0] == '\0' || configured == kNoTpm) return std::nullopt;
    return std::string(configured);
  }
  if (support::pathExists(kDevice)) return std::string(kDeviceTcti) + kDevice;
  return std::nullopt;
}

std::unique_ptr<VaultKey> TpmKeyVault::ephemeralKey(AuthContext& context) {
  return software_.ephemeralKey(context);
}

std::unique_ptr<PublicKey> TpmKeyVault::importPublicKey(const std::vector<uint8_t>& point) {
  return software_.importPublicKey(point);
}

std::unique_ptr<VaultKey> TpmKeyVault::payKey(std::string_view tag, AuthContext& context,
                                              bool create) {
  if (!hasPassed(context)) return nullptr;
  const std::string service(tag);
  const std::string account(OpenSslKeyVault::kPayKeyAccount);
  const std::string_view magic = kTpmItemMagic;
  try {
    // A second round only when another run stored its key between our look
    // and our add: that key is the one.
    for (int round = 0; round < 2; ++round) {
      Bytes value;
      const SecretStatus found = store_.read(service, account, value);
      if (found == SecretStatus::kSuccess) {
        if (value.size() < magic.size() || !std::equal(magic.begin(), magic.end(), value.begin())) {
          // Made in software before this machine had a TPM: used as it is.
          return software_.payKey(tag, context, false);
        }
        auto item = parseItem(value, software_);
        if (!item) return nullptr;
        // Only this TPM can load it.
        const auto connection = Connection::open(tcti_);
        if (!connection || !connection->load(item->publicPart, item->privatePart)) return nullptr;
        return std::make_unique<TpmPayKey>(std::move(*item), tcti_, software_, context);
      }
      if (found != SecretStatus::kNotFound || !create) return nullptr;

      TpmItem item;
      item.secret = support::randomBytes(kSecretSize);
      TPM2B_AUTH auth = authorisation(item.secret, outcomeOf(context)->biometrySet());
      Wipe wipeAuth(auth);
      {
        const auto connection = Connection::open(tcti_);
        if (!connection || !connection->create(auth, item.publicPart, item.privatePart)) {
          return nullptr;
        }
      }
      const auto point = pointOf(item.publicPart);
      if (!point) return nullptr;
      item.point = *point;
      const auto encoded = encodeItem(item);
      if (!encoded || !parseItem(*encoded, software_)) return nullptr;
      const SecretStatus added = store_.add(service, account, *encoded);
      if (added == SecretStatus::kSuccess) {
        return std::make_unique<TpmPayKey>(std::move(item), tcti_, software_, context);
      }
      if (added != SecretStatus::kDuplicate) return nullptr;
    }
  } catch (const std::exception&) {
  }
  return nullptr;
}

std::optional<std::vector<uint8_t>> TpmKeyVault::payKeyPublic(std::string_view tag) {
  Bytes value;
  if (store_.read(std::string(tag), std::string(OpenSslKeyVault::kPayKeyAccount), value) !=
      SecretStatus::kSuccess) {
    return std::nullopt;
  }
  const std::string_view magic = kTpmItemMagic;
  if (value.size() < magic.size() || !std::equal(magic.begin(), magic.end(), value.begin())) {
    return software_.payKeyPublic(tag);
  }
  auto item = parseItem(value, software_);
  if (!item) return std::nullopt;
  return std::move(item->point);
}

}  // namespace qx::platform
