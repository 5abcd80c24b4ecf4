/*
 * Issues tokens for approved actions and checks them later. `signedToken` signs a JSON body that
 * ties the action's digest to a run, nonce, owner and time, and packs body, public key and
 * signature as Base64. `verify` unpacks them, compares each of those claims with a freshly checked
 * envelope and the current user, and accepts only after the signature holds. Bookings with a
 * payment use a key found by a fixed tag, which `payKey` also makes known to the caller.
 */
#include "booking-approval/Approval.hpp"
#include "booking-approval/Protocol.hpp"
#include "qx/BuildConfig.hpp"
#include "support/Crypto.hpp"

namespace zel::approval {

namespace p = protocol;
using qx::platform::AuthContext;
using Bytes = std::vector<uint8_t>;

namespace {

std::string base64(const Bytes& bytes) {
  return qx::support::base64Encode(bytes.data(), bytes.size());
}

// A string member of the token, decoded from Base64.
Bytes decoded(const Json& token, std::string_view key) {
  // `verify` has made sure that the members are strings; for another type `get_ref` would throw a
  // JSON error instead of Failure.
  const auto found = token.find(key);
  Bytes bytes;
  if (found == token.end() ||
      !qx::support::base64Decode(found->get_ref<const std::string&>(), bytes)) {
    throw Failure();
  }
  return bytes;
}

int64_t numberClaim(const Json& body, std::string_view key) {
  // Truncates a fraction, unlike the owner check in `verify`.
  const auto number = int64Of(member(body, key));
  if (!number) throw Failure();
  return *number;
}

// A booking that carries a payment is signed by this machine's payment key.
bool isPaymentBooking(std::string_view canonical) {
  Json action;
  try {
    action = parseObject(canonical);
  } catch (const Failure&) {
    return false;
  }
  const auto kind = action.find(p::kAction);
  return kind != action.end() && *kind == p::kBook && action.contains(p::kPay);
}

}  // namespace

// Signing, verifying and `payKey` must all use this same tag, or a payment token would be compared
// with a different key.
std::string payKeyTag() {
  return std::string(qx::build::kVendorIdentifierPrefix) + std::string(p::kPayKeyTagSuffix);
}

// Expects a context that has already passed authentication, because the key is obtained through
// it. Other kinds get an ephemeral key, whose public half travels in the token so that the
// signature can be checked later.
Json signedToken(AuthContext& context, std::string_view kind, bool hasPay, const Envelope& envelope,
                 Services& services) {
  const std::unique_ptr<qx::platform::VaultKey> key =
      kind == p::kBook && hasPay ? services.vault.payKey(payKeyTag(), context, false)
                                 : services.vault.ephemeralKey(context);
  if (!key) throw Failure();
  const Bytes publicKey = key->publicKey();
  if (publicKey.empty()) throw Failure();
  // The signature covers exactly these bytes.
  const std::string body = qx::support::writeJson(Json{{p::kAction, kind},
                                                       {p::kDigest, sha(envelope.canonical)},
                                                       {p::kExpiresAt, envelope.expiresAt},
                                                       {p::kIssuedAt, services.now()},
                                                       {p::kNonce, envelope.nonce},
                                                       {p::kOwner, services.owner},
                                                       {p::kRunId, envelope.runId}});
  // The same string is signed here and encoded below; writing the JSON a second time could not be
  // relied on for identical bytes.
  const auto signature = key->sign(body);
  if (!signature) throw Failure();
  return Json{{p::kOk, true},
              {p::kToken,
               {{p::kBody, qx::support::base64Encode(body)},
                {p::kPublicKey, base64(publicKey)},
                {p::kSignature, base64(*signature)}}}};
}

// Claims are read before the signature is checked, but they serve only for comparisons that can
// refuse; success is returned after the last check.
Json verify(const Json& input, Services& services) {
  const Envelope envelope = request(input, services.now());

  const auto token = input.find(p::kToken);
  if (token == input.end() || !token->is_object()) throw Failure();
  // Covers members that are not read below as well, so one extra non-string member refuses the
  // token.
  for (const auto& value : *token) {
    if (!value.is_string()) throw Failure();
  }
  const Bytes bodyBytes = decoded(*token, p::kBody);
  const Bytes signature = decoded(*token, p::kSignature);

  const std::string body(bodyBytes.begin(), bodyBytes.end());
  const Json claims = parseObject(body);
  const int64_t expiresAt = numberClaim(claims, p::kExpiresAt);
  const int64_t issuedAt = numberClaim(claims, p::kIssuedAt);
  // A user id is a whole number: 0.5 is nobody, not uid 0.
  const auto owner = exactInteger(member(claims, p::kOwner));
  if (!owner) throw Failure();
  // Ties the token to this exact action: one changed byte in the canonical text gives another
  // digest.
  if (stringMember(claims, p::kDigest) != sha(envelope.canonical)) throw Failure();
  if (stringMember(claims, p::kRunId) != envelope.runId ||
      stringMember(claims, p::kNonce) != envelope.nonce) {
    throw Failure();
  }
  if (*owner != static_cast<int64_t>(services.owner)) throw Failure();

  const int64_t now = services.now();
  const auto age = difference(now, issuedAt);
  // Issued at 1000000, a token passes at 1120000 and fails at 1120001. An issue time in the future
  // is refused, as is an age that overflows.
  if (!(expiresAt > now) || !(issuedAt <= now) || !age || *age > p::kTokenLifetimeMs) {
    throw Failure();
  }

  const Bytes publicKey = decoded(*token, p::kPublicKey);
  const auto verifier = services.vault.importPublicKey(publicKey);
  if (!verifier) throw Failure();
  if (isPaymentBooking(envelope.canonical)) {
    // Reading the payment key's public half needs no Touch ID.
    const auto paymentKey = services.vault.payKeyPublic(payKeyTag());
    // A signature proves only that the token fits the key it carries, so a payment booking must
    // also carry this machine's key.
    if (!paymentKey || *paymentKey != publicKey) throw Failure();
  }
  if (!verifier->verify(body, signature)) throw Failure();
  return Json{{p::kOk, true}};
}

Json payKey(const Json&, Services& services) {
  const std::unique_ptr<AuthContext> context = services.auth.newContext();
  if (!touchIdAvailable(*context)) throw Failure();
  // Authentication comes first, because the key is then requested through the same context.
  authenticate(*context, p::kPayKeyReason);
  const auto key = services.vault.payKey(payKeyTag(), *context, true);
  if (!key) throw Failure();
  const Bytes publicKey = key->publicKey();
  if (publicKey.empty()) throw Failure();
  return Json{{p::kOk, true}, {p::kPublicKey, base64(publicKey)}};
}

}  // namespace zel::approval
