#pragma once

// The records of the Messages bridge ledger, their JSON forms, the canonical
// encoding that names and chains them, and the pairing configuration.
// Records are plain values: copy freely; nothing here is shared or locked.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/Canonical.hpp"
#include "support/Json.hpp"

namespace zel::bridge {

using Time = double;  // seconds since 1970-01-01 00:00 UTC

// The only error the core raises itself; `description` is the user-facing sentence.
class BridgeError : public std::exception {
 public:
  explicit BridgeError(std::string description) : description_(std::move(description)) {}
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

// A record's JSON did not fit its key table (missing key, wrong type).
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace messages {
inline constexpr std::string_view kChooseMode =
    "Choose self or contact mode and one to four exact owner-authorized handles.";
inline constexpr std::string_view kHandleForm =
    "Use an international +number or an exact Apple ID email; no display names or wildcards.";
inline constexpr std::string_view kDuplicateHandles = "Remove duplicate handles.";
inline constexpr std::string_view kOnboardAgain = "Onboard this bridge again.";
inline constexpr std::string_view kHandlesNotCanonical = "Configuration handles must be canonical.";
inline constexpr std::string_view kExactAmountsRequired =
    "Need a fresh exact USD total and all deposit, hold, cancellation and no-show terms. Unknown "
    "amounts cannot be approved.";
inline constexpr std::string_view kTransactionDetails =
    "Transaction details are incomplete or too long.";
}  // namespace messages

namespace modes {
inline constexpr std::string_view kSelf = "self";
inline constexpr std::string_view kContact = "contact";
inline constexpr std::string_view kOwn = "own";
}  // namespace modes

inline constexpr size_t kMaxHandles = 4;
inline constexpr size_t kMaxHandleBytes = 254;

struct Configuration {
  int64_t version = 1;
  std::string generation;
  std::string mode;
  std::vector<std::string> handles;
  Time consentedAt = 0;

  // A new pairing: checks mode and handles, canonicalises the handles and
  // draws a fresh generation. Throws BridgeError.
  static Configuration create(std::string_view mode, const std::vector<std::string>& handles,
                              Time now);

  // Checks a loaded configuration. Throws BridgeError.
  void validate() const;

  bool operator==(const Configuration&) const = default;
};

struct ChatRow {
  int64_t rowID = 0;
  std::string guid;
  std::string handle;
  std::optional<std::string> text;
  Time at = 0;
  bool fromMe = false;
  std::optional<std::string> sentFrom;

  bool operator==(const ChatRow&) const = default;
};

struct Inbound {
  std::string id;
  int64_t rowID = 0;
  std::string handle;
  std::string text;
  Time at = 0;
  std::string state = "pending";
  std::optional<std::string> runID;

  Inbound() = default;
  Inbound(std::string id, int64_t rowID, std::string handle, std::string text, Time at)
      : id(std::move(id)), rowID(rowID), handle(std::move(handle)), text(std::move(text)), at(at) {}

  bool operator==(const Inbound&) const = default;
};

struct Outgoing {
  std::string key;
  std::string inboundID;
  std::string bodyHash;
  int64_t afterRow = 0;
  Time at = 0;
  std::string state;

  bool operator==(const Outgoing&) const = default;
};

struct Audit {
  Time at = 0;
  std::string event;
  std::string subject;
  std::string previous;
  std::string hash;

  bool operator==(const Audit&) const = default;
};

struct Exposure {
  std::string kind;
  int64_t minor = 0;
  std::string terms;

  bool operator==(const Exposure&) const = default;
};

struct Transaction {
  std::string taskID;
  std::string provider;
  std::string account;
  std::string destination;
  std::string item;
  std::string schedule;
  std::string timezone;
  int64_t totalMinor = 0;
  std::string currency;
  std::vector<Exposure> exposures;
  std::string terms;
  std::string quoteID;
  Time expiresAt = 0;

  // Checks amounts, expiry and terms, then the text fields. Throws
  // BridgeError with kExactAmountsRequired or kTransactionDetails.
  void validate(Time now) const;

  // The total as "$123.45 USD".
  std::string amount() const { return formatAmount(totalMinor); }

  // The action word for word, one fact per line, for the owner to check.
  std::string readback() const;

  static std::string formatAmount(int64_t minor);

  // Field by field, exposures element by element in order.
  bool operator==(const Transaction&) const = default;
};

struct Approval {
  std::string id;
  std::string code;
  std::string nonce;
  std::string generation;
  std::string inboundID;
  Transaction action;
  std::string actionDigest;
  std::optional<Time> textConfirmedAt;
  std::optional<Time> biometricAt;
  std::string state;

  bool operator==(const Approval&) const = default;
};

using TimesByHandle = std::map<std::string, std::vector<Time>>;

struct State {
  int64_t version = 1;
  std::string generation;
  bool enabled = true;
  std::optional<int64_t> cursor;
  std::vector<Inbound> inbound;
  std::vector<Outgoing> outgoing;
  std::optional<std::string> pilotTuneupAttempt;
  std::vector<Approval> approvals;
  TimesByHandle incomingTimes;
  TimesByHandle outgoingTimes;
  std::vector<Audit> audit;

  State() = default;
  explicit State(std::string generation) : generation(std::move(generation)) {}

  bool operator==(const State&) const = default;
};

// ISO 8601 internet date-time in UTC without fractional seconds
// ("2026-10-28T14:05:00Z"); fractions are dropped.
std::string isoUtc(Time time);

// SHA-256 of the UTF-8 bytes of `text`, 64 lower-case hexadecimal characters.
std::string digest(std::string_view text);

// Canonical JSON: keys in code-point order, absent optionals left out, no
// whitespace, times in their shortest exact form. Throws std::domain_error on
// a non-finite time.
std::string canonical(const State& state);
std::string canonical(const Transaction& transaction);
std::string canonical(const Configuration& configuration);
std::string canonical(const Inbound& inbound);
std::string canonical(const Outgoing& outgoing);
std::string canonical(const Audit& audit);
std::string canonical(const Exposure& exposure);
std::string canonical(const Approval& approval);

// Writes the canonical encoding of `state` into `writer`, for callers that
// stream it (see CanonicalWriter::setSink).
void writeCanonical(qx::support::CanonicalWriter& writer, const State& state);

// Decoding by each record's key table: every required field must be there
// and not null, optional fields may be missing or null, keys the table does
// not list are ignored, and a type mismatch fails the whole record. The text
// is parsed with qx::support::parseJson's rules. Every failure, a parse
// failure included, is a DecodeError.
template <typename Record>
Record decodeText(std::string_view text);

// The same over text followed by qx::support::kJsonPadding readable bytes,
// parsed where it lies (the ledger: read, decrypted and parsed in place).
template <typename Record>
Record decodePadded(std::string_view text);

// The same for an already parsed value.
template <typename Record>
Record decode(const qx::support::Json& json);

// Trimmed and lower-cased.
std::string canonicalHandle(std::string_view handle);

// The comparable form of an address: trimmed, lower-cased, an "e:" or "p:"
// prefix dropped, and after a leading "+" only the numeric characters kept.
std::string plainAddress(std::string_view address);

// False when `a` is absent or empty; otherwise whether both plain forms are equal.
bool sameAddress(const std::optional<std::string>& a, std::string_view b);

}  // namespace zel::bridge
