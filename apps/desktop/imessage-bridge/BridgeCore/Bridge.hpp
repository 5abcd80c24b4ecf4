#pragma once

// The engine of the Messages bridge: admits new owner texts from the
// Messages database into the encrypted ledger, serves the team engine's
// requests and replies, and tracks exact-action approvals. Every decision is
// appended to the hash-chained audit and the whole ledger is saved before
// the operation returns.
//
// Not thread-safe: the program calls every operation, and the engine calls
// `send` and `notify`, from one serial context.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imessage-bridge/BridgeCore/ChatStore.hpp"
#include "imessage-bridge/BridgeCore/Models.hpp"
#include "imessage-bridge/BridgeCore/StateStore.hpp"

namespace zel::bridge {

namespace messages {
inline constexpr std::string_view kStorageFailed =
    "Bridge storage failed. Work stopped; inspect local state before restarting.";
inline constexpr std::string_view kStopped =
    "Zel iMessage is stopped. Re-onboard in a new private state directory to enable it.";
inline constexpr std::string_view kRewound =
    "Messages database was replaced or rewound. Re-onboard; no history replayed.";
inline constexpr std::string_view kAdmissionNotCurrent = "Request admission is no longer current.";
inline constexpr std::string_view kUnknownRequest = "Unknown request.";
inline constexpr std::string_view kReplyNotCurrent =
    "Reply must belong to a current allowed-handle request.";
inline constexpr std::string_view kOutboundLimited =
    "Outbound rate limit reached; inspect Zel on this Mac.";
inline constexpr std::string_view kEmptyReply = "Empty reply.";
inline constexpr std::string_view kTuneupPairing =
    "Tune-up requires the one-contact pilot pairing.";
inline constexpr std::string_view kApprovalTask = "Approval must match this handle's active task.";
inline constexpr std::string_view kGoCodeFirst =
    "Reply with the current GO code first. If it expired, request a fresh quote.";
inline constexpr std::string_view kApprovalGone = "Approval no longer available.";
inline constexpr std::string_view kApprovalChanged =
    "This approval expired, changed or was revoked. Nothing authorized.";
inline constexpr std::string_view kConsumeRefused =
    "Fresh exact-action text and native biometric approval required.";
}  // namespace messages

// Audit event names.
namespace events {
inline constexpr std::string_view kStarted = "started";
inline constexpr std::string_view kKillSwitch = "kill_switch";
inline constexpr std::string_view kPairedNoHistory = "paired_at_current_row_no_history";
inline constexpr std::string_view kInboundAdmitted = "inbound_admitted";
inline constexpr std::string_view kInboundRateLimited = "inbound_rate_limited";
inline constexpr std::string_view kInboundCapacityLimited = "inbound_capacity_limited";
inline constexpr std::string_view kStaleOrInvalid = "stale_or_invalid_ignored";
inline constexpr std::string_view kUnsupportedBody = "unsupported_body_ignored";
inline constexpr std::string_view kTextConfirmation = "text_confirmation_not_payment_authority";
inline constexpr std::string_view kTextRejected = "text_confirmation_rejected";
inline constexpr std::string_view kRequestReserved = "request_reserved";
inline constexpr std::string_view kPendingExpired = "pending_expired";
inline constexpr std::string_view kRequestAttached = "request_attached";
inline constexpr std::string_view kRequestFinished = "request_finished";
inline constexpr std::string_view kDryRunReply = "dry_run_reply";
inline constexpr std::string_view kSendIntent = "send_intent";
inline constexpr std::string_view kSendSubmitted = "send_submitted_delivery_unverified";
inline constexpr std::string_view kSendUnknown = "send_unknown_never_retry";
inline constexpr std::string_view kExactActionPrepared = "exact_action_prepared";
inline constexpr std::string_view kNativeReviewOpened = "native_review_opened";
inline constexpr std::string_view kNativeDecline = "native_decline";
inline constexpr std::string_view kTouchIdReady = "touch_id_exact_action_ready";
inline constexpr std::string_view kTouchIdDeclined = "touch_id_declined";
inline constexpr std::string_view kAuthorityConsumed = "authority_consumed_once";
}  // namespace events

// The state words of the records.
namespace states {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kReserved = "reserved";
inline constexpr std::string_view kAttached = "attached";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kSending = "sending";
inline constexpr std::string_view kDryRun = "dry_run";
inline constexpr std::string_view kSubmitted = "submitted";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kAuthenticating = "authenticating";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kDeclined = "declined";
inline constexpr std::string_view kConsumed = "consumed";
inline constexpr std::string_view kRevoked = "revoked";
}  // namespace states

// What the owner is told over Messages about an exact action.
namespace texts {
inline constexpr std::string_view kReplyGo = "Reply GO ";
inline constexpr std::string_view kToConfirm = " to confirm ";
inline constexpr std::string_view kApprovalSteps =
    ". Then choose Approve on this Mac and use Touch ID. Text alone cannot authorize payment.";
inline constexpr std::string_view kBiometricConfirmed = "Text and Touch ID confirmed ";
inline constexpr std::string_view kNothingExecuted =
    ". No provider executor is connected in this source pilot; nothing booked or charged.\n"
    "Checked: native approval. Not checked: provider submission or confirmation.";
inline constexpr std::string_view kBiometricDeclined =
    "Approval declined or Touch ID unavailable. Nothing booked or charged.";
}  // namespace texts

inline constexpr std::string_view kPilotTuneupKey = "pilot-tuneup-20261028";
inline constexpr std::string_view kPilotTuneupGreeting =
    "Zel here. I've had a quick tune-up. Say hi or ask me something \U0001F642";

// Bounds of the ledger's lists.
inline constexpr size_t kMaxAudit = 4096;
inline constexpr size_t kMaxInbound = 500;
inline constexpr size_t kMaxOutgoing = 2000;
inline constexpr size_t kMaxApprovals = 100;

// The hash that chains one audit entry to the one before it.
std::string auditHash(std::string_view previous, Time at, std::string_view event,
                      std::string_view subjectDigest);

// `at` in positional notation with at least one digit after the point, the
// fewest digits that read back exactly ("12.5", "12.0").
std::string auditTime(Time at);

// The current time in seconds since 1970.
Time systemNow();

class Bridge {
 public:
  using Clock = std::function<Time()>;
  // Delivers one text; throws on any failure (the outcome is then unknown).
  using Sender = std::function<void(const std::string& handle, const std::string& body)>;
  using Notify = std::function<void(const Approval&)>;

  // Validates the configuration, loads the ledger, repairs work a previous
  // process left half done and records "started". Throws BridgeError or the
  // store's errors.
  Bridge(Configuration config, std::unique_ptr<StateStore> store, std::unique_ptr<ChatStore> chat,
         bool liveSend, Clock now, Sender send);

  const State& state() const { return state_; }
  const Configuration& config() const { return config_; }
  bool liveSend() const { return liveSend_; }
  const Notify& notify() const { return notify_; }
  void setNotify(Notify notify) { notify_ = std::move(notify); }

  // The kill switch: disables the ledger for good, revokes approvals and
  // stops active requests.
  void kill();

  // Reads new rows, admits requests and returns every pending request.
  std::vector<Inbound> poll();

  bool claim(const std::string& id);
  void attach(const std::string& id, const std::string& runID);
  void complete(const std::string& id);
  std::string reply(const std::string& id, const std::string& key, const std::string& text);
  std::string pilotTuneup();

  Approval prepare(const std::string& inboundID, const Transaction& action);
  Approval beginBiometric(const std::string& id);
  void decline(const std::string& id);
  void finishBiometric(const std::string& id, const std::string& actionDigest, bool success);
  void consume(const std::string& id, const Transaction& revalidated);

 private:
  void active();
  void record(std::string_view event, std::string_view subject);
  void saveOrPoison();
  bool limited(const std::string& handle, bool outgoing) const;
  void count(const std::string& handle, bool outgoing);
  std::string sendText(const std::string& inboundID, const std::string& key,
                       const std::string& handle, const std::string& text);
  void confirmText(const std::string& body, const std::string& handle);
  size_t activeRequests() const;
  // The outcome of one row; returns false when the batch must end at once.
  bool admit(const ChatRow& row);
  Inbound* findInbound(const std::string& id);
  Approval* findApproval(const std::string& id);

  Configuration config_;
  std::unique_ptr<StateStore> store_;
  std::unique_ptr<ChatStore> chat_;
  bool liveSend_;
  Clock now_;
  Sender send_;
  Notify notify_;
  State state_;
  Time lastPoll_;
  bool poisoned_ = false;
};

}  // namespace zel::bridge
