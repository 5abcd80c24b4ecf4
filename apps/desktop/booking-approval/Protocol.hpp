/*
 * Constants only: the command table, the envelope checks, the prompts and the token code take
 * their names and limits from here. Several keys also form the stored shape of a token, so
 * renaming one of the claims that `verify` reads makes it refuse tokens issued before the change.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The approval program's vocabulary: commands, input and answer keys, the
// kinds of exact action and their members, limits, and every text shown to
// the owner.
namespace zel::approval::protocol {

// Commands (the first argument; none means kCheck).
inline constexpr std::string_view kCheck = "check";
// Checks an action, asks the owner and answers with a signed token.
inline constexpr std::string_view kApprove = "approve";
// Checks a token against the envelope it was issued for, without prompting.
inline constexpr std::string_view kVerify = "verify";
// Shows one alert and signs nothing.
inline constexpr std::string_view kTakeover = "takeover";
inline constexpr std::string_view kCalendar = "calendar";
// Asks for Touch ID, then answers with the payment key's public half.
inline constexpr std::string_view kPayKey = "payKey";

// Answer keys and fixed values.
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kReason = "reason";
// The single reason for every failure, so a caller cannot tell a refusal from malformed input.
inline constexpr std::string_view kDenied = "denied-or-unavailable";
inline constexpr std::string_view kPlatform = "platform";
inline constexpr std::string_view kPlatformName = "macOS";
inline constexpr std::string_view kTouchIdAvailable = "touchIdAvailable";
inline constexpr std::string_view kVersion = "version";
inline constexpr int kVersionNumber = 1;
inline constexpr std::string_view kToken = "token";
// Base64 of the signed JSON text rather than a nested object, so the verifier gets back the very
// bytes that were signed.
inline constexpr std::string_view kBody = "body";
inline constexpr std::string_view kPublicKey = "publicKey";
inline constexpr std::string_view kSignature = "signature";
inline constexpr std::string_view kEventId = "eventId";

// The exact-action envelope and the token body.
inline constexpr std::string_view kCanonical = "canonical";
inline constexpr std::string_view kDigest = "digest";
inline constexpr std::string_view kRunId = "runId";
inline constexpr std::string_view kNonce = "nonce";
inline constexpr std::string_view kExpiresAt = "expiresAt";
inline constexpr std::string_view kIssuedAt = "issuedAt";
// A numeric user id, which must equal that of the running services.
inline constexpr std::string_view kOwner = "owner";
// Names the kind in the canonical action, and is copied into the token body.
inline constexpr std::string_view kAction = "action";

// Limits (bytes, UTF-8 bytes, milliseconds, characters).
inline constexpr size_t kInputLimit = 65536;
// Bytes after JSON decoding. If every byte were sent as a two-byte escape, the text would take
// 64000 bytes, leaving 1536 of kInputLimit for the other members.
inline constexpr size_t kCanonicalLimit = 32000;
inline constexpr int64_t kApprovalWindowMs = 120000;  // accepted only this close to expiry
// An age of exactly 120000 still passes. The copied expiry must also lie ahead, so whichever limit
// comes first ends the token.
inline constexpr int64_t kTokenLifetimeMs = 120000;   // a token is good this long after issue
inline constexpr size_t kRunIdMin = 8;
inline constexpr size_t kRunIdMax = 80;
// Hex digits, so 32 bytes of nonce.
inline constexpr size_t kNonceLength = 64;

// Kinds of exact action, in this order.
inline constexpr std::string_view kBook = "book";
inline constexpr std::string_view kCredentialFill = "credential-fill";
inline constexpr std::string_view kDesktopAction = "desktop-action";
inline constexpr std::string_view kPayLimits = "pay-limits";
// `approve` refuses a kind that is not listed here. A new kind also needs a branch in `reasonFor`,
// which throws for kinds it does not handle.
inline constexpr std::string_view kKinds[] = {kBook, kCredentialFill, kDesktopAction, kPayLimits};

// Members of the kinds.
inline constexpr std::string_view kTotalMinor = "totalMinor";
inline constexpr std::string_view kDueNowMinor = "dueNowMinor";
inline constexpr std::string_view kCurrency = "currency";
inline constexpr std::string_view kUsd = "USD";
inline constexpr std::string_view kMerchant = "merchant";
inline constexpr std::string_view kOrigin = "origin";
inline constexpr std::string_view kPageFingerprint = "pageFingerprint";
// In a booking, its presence selects the payment key for signing.
inline constexpr std::string_view kPay = "pay";
inline constexpr std::string_view kRail = "rail";
inline constexpr std::string_view kSite = "site";
inline constexpr std::string_view kItem = "item";
inline constexpr std::string_view kOp = "op";
inline constexpr std::string_view kApp = "app";
inline constexpr std::string_view kSummary = "summary";
inline constexpr std::string_view kFingerprint = "fingerprint";
inline constexpr std::string_view kTarget = "target";
inline constexpr std::string_view kDailyCapMinor = "dailyCapMinor";
inline constexpr std::string_view kMerchants = "merchants";
// Compared exactly, including case.
inline constexpr std::string_view kRails[] = {"token", "issuing", "password-manager"};
inline constexpr std::string_view kDesktopOps[] = {"send", "delete", "pay"};

// The Touch ID prompt: cuts (in characters) and texts. The formats take
// the amount in dollars (%.2f) and texts (%s) in the order shown.
inline constexpr size_t kMerchantCut = 60;
inline constexpr size_t kItemCut = 40;
inline constexpr size_t kSummaryCut = 120;
// ASCII characters kept besides letters, marks and numbers: "A/B (2)" becomes "AB 2".
inline constexpr std::string_view kItemPunctuation = " ,.'&#";
// Carries its own spaces, so the prompt has no gap when there is no item.
inline constexpr std::string_view kForItem = " for ";
// The texts are merchant, optional item phrase and site, as in "pay $123.45 to Inn for Room 2 on
// SITE".
inline constexpr std::string_view kPayReasonFormat = "pay $%.2f to %s%s on %s";
// Here the merchant comes before the amount; `fill` places the amount wherever its conversion
// stands.
inline constexpr std::string_view kBookReasonFormat = "book %s for $%.2f on %s";
inline constexpr std::string_view kDefaultReason = "Approve with Touch ID";
inline constexpr std::string_view kCredentialFillReason =
    "Approve the exact Zel action you just reviewed";
inline constexpr std::string_view kPayKeyReason = "let Zel pay only with your Touch ID on this Mac";

// The review alert.
inline constexpr std::string_view kReviewInformative =
    "Review the exact action below. Chat messages do not authorize this action.";
// The second button, index 1; `alert` takes only index 0 as approval.
inline constexpr std::string_view kStop = "Stop";
inline constexpr std::string_view kCredentialFillTitle = "Approve one scoped credential fill";
inline constexpr std::string_view kCredentialFillApprove = "Approve with Touch ID";
inline constexpr std::string_view kTakeoverTitle = "Zel is waiting for you";
inline constexpr std::string_view kTakeoverBody =
    "Capture is OFF.\n\nComplete sign-in, Apple Passwords/1Password autofill, passkey, CAPTCHA "
    "or 2FA directly in the dedicated Zel browser. Never send codes or card details to Zel. Do "
    "not confirm a booking.\n\nReturn control only after sensitive fields and system security "
    "dialogs have closed.";
inline constexpr std::string_view kTakeoverApprove = "Return control to Zel";

// The calendar command.
inline constexpr std::string_view kStart = "start";
inline constexpr std::string_view kEnd = "end";
inline constexpr std::string_view kConfirmationNumber = "confirmationNumber";
inline constexpr size_t kConfirmationMax = 99;
inline constexpr int64_t kDefaultEventSeconds = 3600;
inline constexpr std::string_view kTimeZone = "America/New_York";
inline constexpr std::string_view kCalendarTitle = "Add the confirmed booking to Calendar?";
inline constexpr std::string_view kCalendarApprove = "Add to Calendar";
inline constexpr std::string_view kConfirmationLabel = "Confirmation: ";
inline constexpr std::string_view kEventTitleSeparator = " · ";
inline constexpr std::string_view kEventNotesPrefix = "Zel provider confirmation: ";

// Appended to the vendor prefix: the payment key's tag.
inline constexpr std::string_view kPayKeyTagSuffix = ".zel.pay-approval";

}  // namespace zel::approval::protocol
