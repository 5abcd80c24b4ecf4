/*
 * Decides whether an action may be signed, and with what words the owner is asked. `approve`
 * checks the envelope and the kind, lets `reasonFor` validate the kind's members while it builds
 * the prompt, then authenticates, checks the expiry again and hands over to `signedToken`. One
 * authentication context passes through all of this. The alert and the wait for a Touch ID reply
 * both block, so the steps run strictly in order.
 */
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "booking-approval/Approval.hpp"
#include "booking-approval/Protocol.hpp"
#include "support/Queues.hpp"
#include "support/Text.hpp"

namespace zel::approval {

namespace p = protocol;
using qx::platform::AuthContext;
using qx::platform::Biometry;

namespace {

// ---- members of an action ----

const std::string& nonEmptyString(const Json& object, std::string_view key) {
  const std::string& text = stringMember(object, key);
  if (text.empty()) throw Failure();
  return text;
}

// Goes through `exactInteger`, so 100.0 is accepted and 100.5 fails instead of being cut to 100.
int64_t nonNegativeInteger(const Json& object, std::string_view key) {
  const auto number = exactInteger(member(object, key));
  if (!number || *number < 0) throw Failure();
  return *number;
}

template <size_t N>
const std::string& oneOf(const Json& object, std::string_view key,
                         const std::string_view (&allowed)[N]) {
  // Returns the text inside `object`, not the entry of `allowed`, so the result lives as long as
  // the object.
  const std::string& text = stringMember(object, key);
  if (std::find(std::begin(allowed), std::end(allowed), text) == std::end(allowed)) {
    throw Failure();
  }
  return text;
}

// ---- the prompt texts ----

// Fills a pattern whose conversions are one "%.2f" (the amount) and "%s"
// (the texts, in order). Texts are copied whole, whatever they contain.
std::string fill(std::string_view pattern, double amount,
                 std::initializer_list<std::string_view> texts) {
  static constexpr std::string_view kAmount = "%.2f";
  static constexpr std::string_view kText = "%s";
  // The largest int64_t divided by 100 has 17 digits before the point, so with ".00" it needs 20
  // characters plus the terminator.
  char formatted[64];
  std::snprintf(formatted, sizeof formatted, std::string(kAmount).c_str(), amount);
  std::string out;
  auto next = texts.begin();
  for (size_t i = 0; i < pattern.size();) {
    if (pattern.substr(i, kAmount.size()) == kAmount) {
      out += formatted;
      // Only the pattern is scanned, so a "%s" inside a merchant name stays plain text. A "%s"
      // left over when the texts have run out is copied as it stands.
      i += kAmount.size();
    } else if (pattern.substr(i, kText.size()) == kText && next != texts.end()) {
      out += *next++;
      i += kText.size();
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

double dollars(int64_t minor) { return static_cast<double>(minor) / 100; }

bool isMark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

// Letters, marks, numbers and a little punctuation: nothing that could dress
// the item up as something else in the prompt.
std::string keptItem(std::string_view item) {
  std::string kept;
  for (size_t offset = 0; offset < item.size();) {
    const size_t start = offset;
    // `decodeAt` moves `offset` past the character, so start and offset enclose its original bytes
    // and nothing has to be encoded again.
    const char32_t c = qx::support::text::decodeAt(item, offset);
    // The ASCII test must come before the narrowing to char: U+012C would otherwise shrink to 0x2C
    // and pass as a comma.
    const bool punctuation =
        c < 0x80 && p::kItemPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
    if (qx::support::text::isLetter(c) || isMark(c) || qx::support::text::isNumber(c) ||
        punctuation) {
      kept.append(item.substr(start, offset - start));
    }
  }
  // Cutting after the filter means that dropped characters do not use up the 40.
  return characterPrefix(kept, p::kItemCut);
}

// Validates while it builds the text: calls whose result is unused are there because they throw on
// a missing or mistyped member. A `pay` object adds its own rules and changes the wording from
// booking to paying.
std::string bookReason(const Json& action) {
  const int64_t total = nonNegativeInteger(action, p::kTotalMinor);
  nonNegativeInteger(action, p::kDueNowMinor);
  if (stringMember(action, p::kCurrency) != p::kUsd) throw Failure();
  const std::string merchant =
      characterPrefix(nonEmptyString(action, p::kMerchant), p::kMerchantCut);
  const auto host = urlHost(stringMember(action, p::kOrigin));
  if (!host) throw Failure();
  stringMember(action, p::kPageFingerprint);

  const auto pay = action.find(p::kPay);
  if (pay == action.end() || !pay->is_object()) {
    return fill(p::kBookReasonFormat, dollars(total), {merchant, *host});
  }
  oneOf(*pay, p::kRail, p::kRails);
  const std::string& site = nonEmptyString(*pay, p::kSite);
  // A booking without a `pay` object may total zero, but a payment may not.
  if (total <= 0) throw Failure();
  std::string forItem;
  // The item is optional. One that is not a string, or that has nothing left after filtering, is
  // left out together with its " for ".
  if (const auto item = pay->find(p::kItem); item != pay->end() && item->is_string()) {
    const std::string kept = keptItem(item->get_ref<const std::string&>());
    if (!kept.empty()) forItem = std::string(p::kForItem) + kept;
  }
  return fill(p::kPayReasonFormat, dollars(total), {merchant, forItem, site});
}

std::string desktopActionReason(const Json& action) {
  oneOf(action, p::kOp, p::kDesktopOps);
  nonEmptyString(action, p::kApp);
  const std::string& summary = nonEmptyString(action, p::kSummary);
  stringMember(action, p::kFingerprint);
  // Only presence is required, so any JSON value passes, even null.
  member(action, p::kTarget);
  return characterPrefix(summary, p::kSummaryCut);
}

std::string payLimitsReason(const Json& action) {
  nonNegativeInteger(action, p::kDailyCapMinor);
  const Json& merchants = member(action, p::kMerchants);
  // An empty list passes, since `all_of` is true for no elements.
  if (!merchants.is_array() || !std::all_of(merchants.begin(), merchants.end(),
                                            [](const Json& m) { return m.is_string(); })) {
    throw Failure();
  }
  const std::string& summary = nonEmptyString(action, p::kSummary);
  stringMember(action, p::kFingerprint);
  return characterPrefix(summary, p::kSummaryCut);
}

bool isSchemeCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The characters a URL may carry as they are (RFC 3986), "%" escapes aside.
bool isUrlCharacter(char c) {
  static constexpr std::string_view kOthers = "-._~:/?#[]@!$&'()*+,;=";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kOthers.find(c) != std::string_view::npos;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Returns the host as written, without changing case or decoding escapes, or nothing if the URL
// does not have the form scheme, "://" and authority. The character check runs over the whole URL
// first, so spaces, control characters and non-ASCII bytes are refused wherever they stand.
std::optional<std::string> urlHost(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%') {
      // Two hex digits must follow, so a URL ending in "%4" is refused.
      if (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2])) return std::nullopt;
    } else if (!isUrlCharacter(url[i])) {
      return std::nullopt;
    }
  }
  // An empty URL has no colon, so the tests stop before `url[0]` is read.
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z')) ||
      !std::all_of(url.begin(), url.begin() + static_cast<long>(colon), isSchemeCharacter) ||
      url.substr(colon + 1, 2) != "//") {
    return std::nullopt;
  }
  std::string_view authority = url.substr(colon + 3);
  // Without a path, query or fragment the search finds nothing and the whole remainder is kept.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Everything up to the last "@" is user information: "a@b@c" leaves "c" as the host.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    // An IPv6 host contains colons itself, so the port is looked for only after the closing
    // bracket.
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    const size_t portColon = authority.find(':');
    host = authority.substr(0, portColon);
    rest = portColon == std::string_view::npos ? std::string_view() : authority.substr(portColon);
  }
  // A port must be all digits, but a colon with nothing after it is accepted.
  if (!rest.empty() &&
      (rest.front() != ':' ||
       !std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }))) {
    return std::nullopt;
  }
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

// Builds the prompt text and throws if the action lacks what its kind requires. A credential fill
// is first shown in full in an alert; its strict dump throws on invalid UTF-8 rather than showing
// substitute characters.
std::string reasonFor(const Json& action, qx::platform::Surfaces& surfaces) {
  const std::string& kind = stringMember(action, p::kAction);
  if (kind == p::kBook) return bookReason(action);
  if (kind == p::kDesktopAction) return desktopActionReason(action);
  if (kind == p::kPayLimits) return payLimitsReason(action);
  if (kind == p::kCredentialFill) {
    // The owner reads every member before Touch ID is even asked.
    const std::string review = action.dump(2, ' ', false, Json::error_handler_t::strict);
    if (!alert(surfaces, p::kCredentialFillTitle, review, p::kCredentialFillApprove)) {
      throw Failure();
    }
    return std::string(p::kCredentialFillReason);
  }
  throw Failure();
}

// Makes an asynchronous call blocking by running a loop until the reply arrives. `start` must lead
// to a reply, since nothing else here stops the loop.
bool waitForReply(const std::function<void(std::function<void(bool)> reply)>& start) {
  struct Wait {
    qx::support::MainLoop loop;
    bool result = false;
  };
  // Shared with the reply, which may come late or twice from a faulty backend.
  auto wait = std::make_shared<Wait>();
  start([wait](bool result) {
    // The reply only posts; result and stop are handled inside the loop, so `result` is set before
    // `run` returns.
    wait->loop.post([wait, result] {
      wait->result = result;
      wait->loop.stop();
    });
  });
  wait->loop.run();
  return wait->result;
}

bool touchIdAvailable(AuthContext& context) {
  Biometry biometry = Biometry::kNone;
  // Being able to evaluate biometrics is not enough: the kind reported must be Touch ID.
  return context.canEvaluateBiometrics(biometry) && biometry == Biometry::kTouchID;
}

bool alert(qx::platform::Surfaces& surfaces, std::string_view title, std::string_view body,
           std::string_view approve) {
  surfaces.becomeAccessory();
  surfaces.activate();
  const qx::platform::Alert review{std::string(title),
                                   std::string(p::kReviewInformative),
                                   std::string(body),
                                   {std::string(approve), std::string(p::kStop)}};
  // Stop is index 1 and an empty result means no button, so neither counts as approval.
  return surfaces.runModal(review) == std::optional<size_t>(0);
}

void authenticate(AuthContext& context, std::string_view reason) {
  // Asked again although `approve` has already checked, because a review alert may have been open
  // for a long time in between.
  if (!touchIdAvailable(context)) throw Failure();
  // No password fallback.
  context.setFallbackTitle("");
  // Capturing by reference is sound because the call returns only after the reply.
  const bool passed = waitForReply([&](std::function<void(bool)> reply) {
    context.evaluate(std::string(reason), std::move(reply));
  });
  if (!passed) throw Failure();
}

Json approve(const Json& input, Services& services) {
  const Envelope envelope = request(input, services.now());
  const Json action = parseObject(envelope.canonical);
  const auto kind = action.find(p::kAction);
  if (action.empty() || kind == action.end() || !kind->is_string() ||
      std::find(std::begin(p::kKinds), std::end(p::kKinds), kind->get_ref<const std::string&>()) ==
          std::end(p::kKinds)) {
    throw Failure();
  }
  // One context for the whole run: the one that passes is the one that signs.
  const std::unique_ptr<AuthContext> context = services.auth.newContext();
  // Checked before `reasonFor`, so that no review alert appears when Touch ID cannot follow.
  if (!touchIdAvailable(*context)) throw Failure();
  const std::string reason = reasonFor(action, services.surfaces);
  authenticate(*context, reason);
  // A review that outlived the quote signs nothing.
  if (!(services.now() < envelope.expiresAt)) throw Failure();
  return signedToken(*context, kind->get_ref<const std::string&>(), action.contains(p::kPay),
                     envelope, services);
}

}  // namespace zel::approval
