// One run of the approval program on fakes, in one of two forms chosen by the
// first byte.
//
// Below 0x80, raw input: the first byte picks the command (approve, verify,
// takeover, calendar, payKey), the second how the owner answers the alert
// (the first button, the second, or not at all), the rest is standard input.
// Every run answers one JSON object with a boolean "ok" and exits 0 or 1.
//
// From 0x80 on, the rest drives a builder: an exact action, an envelope for it
// whose digest is the SHA-256 of its canonical text, and then either an
// "approve" whose token is verified in turn, or a token made here (its claims,
// body bytes, signature and public key each right, certainly wrong, missing or
// anything), signed with a fixed test key or this machine's payment key. Raw
// bytes almost never get past the digest; this way every check behind it runs.
// The answers are held to what was built: a token "approve" issued verifies,
// a token with every part right verifies, and one with any part certainly
// wrong is refused.
// max_len: 70000
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "booking-approval/Approval.hpp"
#include "booking-approval/Protocol.hpp"
#include "platform/linux/OpenSslKeyVault.hpp"
#include "platform/testing/FakeCalendarStore.hpp"
#include "platform/testing/FakeOwnerAuth.hpp"
#include "platform/testing/FakeSecretStore.hpp"
#include "platform/testing/FakeSurfaces.hpp"
#include "support/Crypto.hpp"
#include "support/Json.hpp"

namespace {

namespace p = zel::approval::protocol;
using qx::support::Json;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kNow = 1741953600000;  // 2025-03-14 12:00 UTC
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint8_t kBuilt = 0x80;

const uint32_t kOwner = static_cast<uint32_t>(::getuid());

// The answer of one run; aborts unless it has the program's shape.
bool answeredOk(const zel::approval::Answer& result) {
  if (result.status != 0 && result.status != 1) std::abort();
  const auto parsed = qx::support::parseJson(result.text);
  if (!parsed.is_object()) std::abort();
  const auto ok = parsed.find(p::kOk);
  if (ok == parsed.end() || !ok->is_boolean()) std::abort();
  if (ok->get<bool>() != (result.status == 0)) std::abort();
  return result.status == 0;
}

zel::approval::Answer run(std::string_view command, const std::string& input,
                          zel::approval::Services& services) {
  return zel::approval::run(
      command,
      [&](size_t limit, bool& truncated) {
        truncated = input.size() > limit;
        return input.substr(0, limit);
      },
      services);
}

// ---- the keys tokens are signed with ----

// A P-256 key for tests only, fixed so that every run signs alike.
constexpr const char kTestKeyPem[] =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEINbRgch+UsOcgQS5xWztT5T5vAmm89FqrsHWpMhimRyVoAoGCCqGSM49\n"
    "AwEHoUQDQgAEx5H77aH4tlKQhGAPNATPcpFk/ZRhqeD9AiIO304CB8hA1nwktr9l\n"
    "LhDFm6/TjqCQsc0uUCHhofkYysuGQCNEsg==\n"
    "-----END EC PRIVATE KEY-----\n";

class TestKey {
 public:
  TestKey() {
    BIO* bio = BIO_new_mem_buf(kTestKeyPem, -1);
    key_ = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    size_t size = 0;
    if (key_ == nullptr || EVP_PKEY_get_octet_string_param(
                               key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &size) != 1) {
      std::abort();
    }
    point_.resize(size);
    if (EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point_.data(),
                                        size, &size) != 1 ||
        point_.size() != qx::platform::kP256PointSize) {
      std::abort();
    }
  }
  ~TestKey() { EVP_PKEY_free(key_); }

  const Bytes& publicKey() const { return point_; }
  // ECDSA over SHA-256, DER.
  Bytes sign(std::string_view message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t size = 0;
    Bytes signature;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    if (context == nullptr ||
        EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_) != 1 ||
        EVP_DigestSign(context, nullptr, &size, data, message.size()) != 1) {
      std::abort();
    }
    signature.resize(size);
    if (EVP_DigestSign(context, signature.data(), &size, data, message.size()) != 1) std::abort();
    signature.resize(size);
    EVP_MD_CTX_free(context);
    return signature;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  Bytes point_;
};

// A machine's key vault, with its payment key enrolled or not. The context
// that unlocked the payment key is kept for signing with it.
struct Machine {
  explicit Machine(bool enrolled) {
    if (!enrolled) return;
    context = auth.newContext();
    context->evaluate("enrol", [](bool) {});
    payKey = vault.payKey(zel::approval::payKeyTag(), *context, true);
    if (!payKey) std::abort();
  }
  qx::platform::FakeSecretStore secrets;
  qx::platform::OpenSslKeyVault vault{secrets};
  qx::platform::testing::FakeOwnerAuth auth;
  std::unique_ptr<qx::platform::AuthContext> context;
  std::unique_ptr<qx::platform::VaultKey> payKey;
};

// ---- building values from the input ----

size_t pick(FuzzedDataProvider& in, size_t count) {
  return in.ConsumeIntegralInRange<size_t>(0, count - 1);
}

Json anyValue(FuzzedDataProvider& in, int depth = 0) {
  switch (pick(in, depth < 3 ? 9 : 7)) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeIntegral<int64_t>();
    case 3: return in.ConsumeIntegral<uint64_t>();
    case 4: return in.ConsumeFloatingPoint<double>();
    case 5: return in.ConsumeRandomLengthString(80);
    case 6: return in.ConsumeIntegralInRange<int64_t>(kNow - 200000, kNow + 200000);
    case 7: {
      Json array = Json::array();
      for (size_t n = pick(in, 4); n > 0; --n) array.push_back(anyValue(in, depth + 1));
      return array;
    }
    default: {
      Json object = Json::object();
      for (size_t n = pick(in, 4); n > 0; --n) {
        object[in.ConsumeRandomLengthString(16)] = anyValue(in, depth + 1);
      }
      return object;
    }
  }
}

// A member the action's rules expect: its plausible value, left out, or
// anything.
void member(FuzzedDataProvider& in, Json& object, std::string_view key, Json plausible) {
  switch (pick(in, 3)) {
    case 0: object[std::string(key)] = std::move(plausible); break;
    case 1: break;
    default: object[std::string(key)] = anyValue(in);
  }
}

Json exactAction(FuzzedDataProvider& in) {
  Json action = Json::object();
  const size_t kind = pick(in, 6);
  switch (kind) {
    case 0:  // a booking
    case 1:  // a booking that pays
      member(in, action, p::kAction, p::kBook);
      member(in, action, p::kTotalMinor, 12345 + in.ConsumeIntegralInRange<int64_t>(0, (1 << 24) - 1));
      member(in, action, p::kDueNowMinor, in.ConsumeIntegralInRange<int64_t>(0, (1 << 24) - 1));
      member(in, action, p::kCurrency, p::kUsd);
      member(in, action, p::kMerchant, "Hotel Verde");
      member(in, action, p::kOrigin, "https://book.example.com/room?id=7");
      member(in, action, p::kPageFingerprint, "fp-1");
      if (kind == 1) {
        Json pay = Json::object();
        member(in, pay, p::kRail, p::kRails[pick(in, std::size(p::kRails))]);
        member(in, pay, p::kSite, "pay.example.com");
        member(in, pay, p::kItem, "Room 7");
        member(in, action, p::kPay, std::move(pay));
      }
      break;
    case 2:
      member(in, action, p::kAction, p::kCredentialFill);
      member(in, action, p::kOrigin, "https://login.example.com/");
      member(in, action, p::kFingerprint, "fp-2");
      break;
    case 3:
      member(in, action, p::kAction, p::kDesktopAction);
      member(in, action, p::kOp, p::kDesktopOps[pick(in, std::size(p::kDesktopOps))]);
      member(in, action, p::kApp, "com.meta.endo");
      member(in, action, p::kSummary, "Send the draft to Ada");
      member(in, action, p::kFingerprint, "fp-3");
      member(in, action, p::kTarget, Json{{"role", "AXButton"}, {"title", "Send"}});
      break;
    case 4:
      member(in, action, p::kAction, p::kPayLimits);
      member(in, action, p::kDailyCapMinor, in.ConsumeIntegralInRange<int64_t>(0, (1 << 24) - 1));
      member(in, action, p::kMerchants, Json::array({"Hotel Verde", "Cafe Nord"}));
      member(in, action, p::kSummary, "Up to $50 a day");
      member(in, action, p::kFingerprint, "fp-4");
      break;
    default:
      member(in, action, p::kAction, in.ConsumeRandomLengthString(24));
  }
  for (size_t extra = pick(in, 3); extra > 0; --extra) {
    action[in.ConsumeRandomLengthString(16)] = anyValue(in);
  }
  return action;
}

// Whether "verify" must check the token against this machine's payment key:
// a booking whose action has a "pay" member.
bool isPaymentBooking(const std::string& canonical) {
  Json action;
  try {
    action = qx::support::parseJson(canonical);
  } catch (const std::exception&) {
    return false;
  }
  if (!action.is_object()) return false;
  const auto kind = action.find(p::kAction);
  return kind != action.end() && *kind == p::kBook && action.contains(p::kPay);
}

// What "verify" must answer, as the parts of its input were made.
struct Expected {
  bool wrong = false;   // some part is certainly wrong: refused
  bool unsure = false;  // some part is anything at all
  bool accepted() const { return !wrong && !unsure; }
};

// One part of an input: right, certainly wrong, missing (wrong when the part
// is required), or anything at all (right only when it is exactly the right
// value).
std::optional<Json> part(FuzzedDataProvider& in, Expected& expected, const Json& right,
                         const std::function<Json()>& wrong) {
  switch (pick(in, 4)) {
    case 0: return right;
    case 1: expected.wrong = true; return wrong();
    case 2: expected.wrong = true; return std::nullopt;
    default: {
      Json any = anyValue(in);
      if (any.type() != right.type() || any != right) expected.unsure = true;
      return any;
    }
  }
}

void put(Json& object, std::string_view key, const std::optional<Json>& value) {
  if (value) object[std::string(key)] = *value;
}

// `text` with the character at `at` (mod its length) changed to another.
std::string changedAt(std::string text, size_t at) {
  if (text.empty()) return "0";
  char& c = text[at % text.size()];
  c = c == '0' ? '1' : '0';
  return text;
}

struct Envelope {
  Json input = Json::object();
  std::string canonical;
  std::string runId;
  std::string nonce;
  int64_t expiresAt = 0;
};

Envelope envelope(FuzzedDataProvider& in, Expected& expected) {
  Envelope e;
  if (pick(in, 2) == 0) {
    e.canonical = qx::support::writeJson(exactAction(in));
  } else {
    e.canonical = in.ConsumeRandomLengthString(p::kCanonicalLimit + 100);
  }
  if (e.canonical.size() > p::kCanonicalLimit) expected.wrong = true;
  const std::string digest = zel::approval::sha(e.canonical);
  put(e.input, p::kCanonical, e.canonical);
  put(e.input, p::kDigest, part(in, expected, digest, [&]() -> Json {
        switch (pick(in, 3)) {
          case 0: return changedAt(digest, pick(in, 64));
          case 1: return digest + "0";
          default: {
            std::string upper = digest;
            for (char& c : upper) c = static_cast<char>(std::toupper(c));
            if (upper == digest) upper[0] = 'g';
            return upper;
          }
        }
      }));
  static constexpr std::array<std::string_view, 3> kRunIds = {"run-2025-03-14", "r_12345678",
                                                              "RUN0000000000000000000000"};
  e.runId = kRunIds[pick(in, kRunIds.size())];
  const auto runId = part(in, expected, e.runId, [&]() -> Json {
    switch (pick(in, 3)) {
      case 0: return "run.2025-03-14";
      case 1: return e.runId.substr(0, 7);
      default: return std::string(81, 'r');
    }
  });
  put(e.input, p::kRunId, runId);
  if (runId && runId->is_string()) e.runId = *runId;
  e.nonce = std::string(64, "0123456789abcdef"[pick(in, 16)]);
  const auto nonce = part(in, expected, e.nonce, [&]() -> Json {
    switch (pick(in, 3)) {
      case 0: return e.nonce.substr(1);
      case 1: return std::string(64, 'A');
      default: return std::string(64, 'g');
    }
  });
  put(e.input, p::kNonce, nonce);
  if (nonce && nonce->is_string()) e.nonce = *nonce;
  // Accepted only during the last two minutes before expiry.
  e.expiresAt = kNow + p::kApprovalWindowMs - in.ConsumeIntegralInRange<int64_t>(0, 119999);
  const auto expiresAt = part(in, expected, e.expiresAt, [&]() -> Json {
    if (in.ConsumeBool()) return kNow - in.ConsumeIntegralInRange<int64_t>(0, int64_t{1} << 62);
    return kNow + p::kApprovalWindowMs + 1 + in.ConsumeIntegralInRange<int64_t>(0, int64_t{1} << 62);
  });
  put(e.input, p::kExpiresAt, expiresAt);
  if (expiresAt && expiresAt->is_number_integer()) e.expiresAt = expiresAt->get<int64_t>();
  return e;
}

// ---- the two built runs ----

struct Keys {
  TestKey test;
  Machine enrolled{true};
  Machine unenrolled{false};
};

// "approve", then "verify" of the token it issued against the same envelope.
void approveThenVerify(FuzzedDataProvider& in, Machine& machine) {
  qx::platform::testing::FakeOwnerAuth auth;
  auth.setOwnerPasses(pick(in, 4) != 3);
  qx::platform::testing::FakeSurfaces surfaces;
  const size_t button = pick(in, 3);
  if (button < 2) surfaces.scriptAnswers({std::optional<size_t>(button)});
  qx::platform::testing::FakeCalendarStore calendar;
  zel::approval::Services services{auth,  surfaces, machine.vault, calendar, [] { return kNow; },
                                   kOwner};

  Expected ignored;
  Envelope e = envelope(in, ignored);
  const std::string input = qx::support::writeJson(e.input);
  const auto approved = run(p::kApprove, input, services);
  if (!answeredOk(approved)) return;
  Json withToken = e.input;
  withToken[p::kToken] = qx::support::parseJson(approved.text)[p::kToken];
  const std::string verifyInput = qx::support::writeJson(withToken);
  if (verifyInput.size() > p::kInputLimit) return;
  if (!answeredOk(run(p::kVerify, verifyInput, services))) std::abort();
}

// "verify" of a token built here.
void verifyBuilt(FuzzedDataProvider& in, Keys& keys, Machine& machine, bool enrolled) {
  qx::platform::testing::FakeOwnerAuth auth;
  qx::platform::testing::FakeSurfaces surfaces;
  qx::platform::testing::FakeCalendarStore calendar;
  zel::approval::Services services{auth,  surfaces, machine.vault, calendar, [] { return kNow; },
                                   kOwner};

  Expected expected;
  Envelope e = envelope(in, expected);
  const bool paying = isPaymentBooking(e.canonical);

  // The claims.
  Json claims = Json::object();
  switch (pick(in, 3)) {  // never compared
    case 0: claims[std::string(p::kAction)] = "book"; break;
    case 1: break;
    default: claims[std::string(p::kAction)] = anyValue(in);
  }
  const std::string digest = zel::approval::sha(e.canonical);
  put(claims, p::kDigest,
      part(in, expected, digest, [&]() -> Json { return changedAt(digest, pick(in, 64)); }));
  // Any expiry still ahead will do: it is not compared with the envelope's.
  const int64_t expiresAt =
      in.ConsumeBool() ? e.expiresAt : in.ConsumeIntegralInRange<int64_t>(kNow + 1, kMax);
  put(claims, p::kExpiresAt, part(in, expected, expiresAt, [&]() -> Json {
        if (in.ConsumeBool()) return std::to_string(expiresAt);
        return in.ConsumeIntegralInRange<int64_t>(kMin, kNow);
      }));
  // Issued no later than now and at most two minutes ago.
  const int64_t issuedAt = kNow - in.ConsumeIntegralInRange<int64_t>(0, p::kTokenLifetimeMs);
  put(claims, p::kIssuedAt, part(in, expected, issuedAt, [&]() -> Json {
        switch (pick(in, 3)) {
          case 0: return in.ConsumeIntegralInRange<int64_t>(kMin, kNow - p::kTokenLifetimeMs - 1);
          case 1: return in.ConsumeIntegralInRange<int64_t>(kNow + 1, kMax);
          default: return std::to_string(issuedAt);
        }
      }));
  put(claims, p::kNonce, part(in, expected, e.nonce, [&]() -> Json {
        return pick(in, 2) == 0 ? Json(e.nonce + "0") : Json(0);
      }));
  put(claims, p::kOwner, part(in, expected, kOwner, [&]() -> Json {
        switch (pick(in, 3)) {
          case 0: {  // another user
            const uint64_t other = (uint64_t{kOwner} + 1 + in.ConsumeIntegralInRange<uint64_t>(
                                                               0, 0xFFFFFFFEull)) &
                                   0xFFFFFFFFull;
            return other;
          }
          case 1: return static_cast<double>(kOwner) + 0.5;  // not a user id at all
          default: return std::to_string(kOwner);
        }
      }));
  put(claims, p::kRunId, part(in, expected, e.runId, [&]() -> Json {
        return pick(in, 2) == 0 ? Json(e.runId + "x") : Json(nullptr);
      }));

  // The body bytes: exactly what is signed, in either form, unless a change
  // after signing or anything at all.
  std::string body = qx::support::writeJson(claims);
  std::string signedBody = body;
  switch (pick(in, 4)) {
    case 0: break;
    case 1:
      body = signedBody = claims.dump(1, ' ', false, Json::error_handler_t::replace);
      break;
    case 2:
      body = claims.dump(1, ' ', false, Json::error_handler_t::replace);
      if (body != signedBody) expected.wrong = true;
      break;
    default:
      body = signedBody = in.ConsumeRandomLengthString(512);
      expected.unsure = true;
  }
  // What "verify" will read of the body must be what was built.
  try {
    if (qx::support::parseJson(body) != claims) expected.unsure = true;
  } catch (const std::exception&) {
    expected.unsure = true;
  }

  // The key: the one the action calls for, the test key, or the payment key.
  const size_t signer = pick(in, 3);
  const bool byPayKey = signer == 2 || (signer == 0 && paying);
  const Bytes& signerPublic = byPayKey ? keys.enrolled.payKey->publicKey() : keys.test.publicKey();
  const Bytes& otherPublic = byPayKey ? keys.test.publicKey() : keys.enrolled.payKey->publicKey();
  Bytes signature;
  if (byPayKey) {
    const auto made = keys.enrolled.payKey->sign(signedBody);
    if (!made) std::abort();
    signature = *made;
  } else {
    signature = keys.test.sign(signedBody);
  }

  Bytes publicKey = signerPublic;
  switch (pick(in, 4)) {
    case 0: break;
    case 1: publicKey = otherPublic; expected.wrong = true; break;
    case 2: publicKey.pop_back(); expected.wrong = true; break;
    default: {
      const std::string any = in.ConsumeRandomLengthString(80);
      publicKey.assign(any.begin(), any.end());
      if (publicKey != signerPublic) expected.unsure = true;
    }
  }
  // A payment booking is signed by this machine's payment key, or refused.
  if (paying && (!enrolled || publicKey != keys.enrolled.payKey->publicKey())) {
    expected.wrong = true;
  }
  switch (pick(in, 4)) {
    case 0: break;
    case 1: signature[pick(in, signature.size())] ^= 0x01; expected.wrong = true; break;
    case 2: signature.resize(pick(in, signature.size())); expected.wrong = true; break;
    default: {
      const Bytes made = signature;
      const std::string any = in.ConsumeRandomLengthString(80);
      signature.assign(any.begin(), any.end());
      if (signature != made) expected.unsure = true;
    }
  }

  const auto base64 = [](const std::string_view bytes) { return qx::support::base64Encode(bytes); };
  const auto text = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
  Json token = Json::object();
  const Json tokenParts[] = {base64(body), base64(text(publicKey)), base64(text(signature))};
  const std::string_view tokenKeys[] = {p::kBody, p::kPublicKey, p::kSignature};
  for (size_t i = 0; i < std::size(tokenKeys); ++i) {
    put(token, tokenKeys[i], part(in, expected, tokenParts[i], [&]() -> Json {
          return pick(in, 2) == 0 ? Json("!" + tokenParts[i].get<std::string>()) : Json(1);
        }));
  }
  if (pick(in, 4) == 0) token["note"] = in.ConsumeRandomLengthString(16);  // strings may be added
  put(e.input, p::kToken, part(in, expected, token, [&]() -> Json {
        return pick(in, 2) == 0
                   ? Json(token.dump(-1, ' ', false, Json::error_handler_t::replace))
                   : Json::array({token});
      }));

  const std::string input = qx::support::writeJson(e.input);
  if (input.size() > p::kInputLimit) expected.wrong = true;
  try {
    if (qx::support::parseJson(input) != e.input) expected.unsure = true;
  } catch (const std::exception&) {
    expected.unsure = true;
  }

  const bool ok = answeredOk(run(p::kVerify, input, services));
  if (expected.wrong && ok) std::abort();
  if (expected.accepted() && !ok) std::abort();
}

void built(const uint8_t* data, size_t size) {
  static Keys keys;
  FuzzedDataProvider in(data, size);
  const bool verifyOnly = pick(in, 2) == 1;
  const bool enrolled = pick(in, 2) == 0;
  Machine& machine = enrolled ? keys.enrolled : keys.unenrolled;
  if (verifyOnly) {
    verifyBuilt(in, keys, machine, enrolled);
  } else {
    approveThenVerify(in, machine);
  }
}

void raw(const uint8_t* data, size_t size) {
  static constexpr std::array<std::string_view, 5> kCommands = {
      p::kApprove, p::kVerify, p::kTakeover, p::kCalendar, p::kPayKey};
  if (size < 2) return;
  const std::string_view command = kCommands[data[0] % kCommands.size()];
  const uint8_t answer = data[1] % 3;
  const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);

  // The keys stay across runs, as they do on the owner's machine.
  static qx::platform::FakeSecretStore secrets;
  static qx::platform::OpenSslKeyVault vault(secrets);
  qx::platform::testing::FakeOwnerAuth auth;
  qx::platform::testing::FakeSurfaces surfaces;
  if (answer < 2) surfaces.scriptAnswers({std::optional<size_t>(answer)});
  qx::platform::testing::FakeCalendarStore calendar;
  zel::approval::Services services{auth,  surfaces, vault, calendar, [] { return kNow; },
                                   kOwner};
  answeredOk(run(command, input, services));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] >= kBuilt) {
    built(data + 1, size - 1);
  } else {
    raw(data, size);
  }
  return 0;
}
