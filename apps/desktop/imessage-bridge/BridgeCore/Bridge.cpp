/*
 * Admits chat messages from configured handles as requests, sends replies back, and lets one exact
 * transaction be consumed only after a typed code and a biometric check. poll() feeds new rows
 * through admit(); a request then moves through claim(), attach() and complete(), with reply()
 * answering it. An approval goes from prepare() through confirmText(), beginBiometric() and
 * finishBiometric() to consume(). They share state_, which record() saves together with a
 * hash-chained audit entry, so a change is made first and recorded right after. The steps a caller
 * drives begin with active(), which refuses them once the bridge is stopped or a save has failed.
 */
#include "imessage-bridge/BridgeCore/Bridge.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "imessage-bridge/BridgeCore/Outbound.hpp"
#include "support/Files.hpp"
#include "support/Text.hpp"
#include "support/Uuid.hpp"

namespace zel::bridge {

namespace text = qx::support::text;

namespace {

constexpr Time kRequestLifetime = 600;  // a pending request, or a message, older than this is stale
// A row's time may run ahead of now_() by this much: 60 seconds ahead is accepted, 61 is dropped
// as stale or invalid.
constexpr Time kFutureSkew = 60;
constexpr Time kPollInterval = 2;
constexpr Time kHour = 3600;
constexpr Time kMinute = 60;
// Counted in bytes of UTF-8, so a text with many non-ASCII characters reaches the limit with fewer
// characters.
constexpr size_t kMaxBodyBytes = 4096;
constexpr size_t kMaxKeyBytes = 200;
constexpr size_t kMaxReplyBytes = 12000;
constexpr size_t kMaxActive = 3;
constexpr std::string_view kStopText = "STOP ZEL";
constexpr std::string_view kOwnPrefix = "Zel \u00b7";
constexpr std::string_view kGoWord = "GO";
// Takes the place of the previous hash when the audit list is still empty.
const std::string kGenesis(64, '0');

struct RateLimit {
  size_t perMinute;
  size_t perHour;
};
// With 12 counted messages from a handle in the last minute the 13th is refused, even if the hour
// still has room.
constexpr RateLimit kInboundLimit{12, 100};
constexpr RateLimit kOutboundLimit{20, 120};

// These states hold one of the kMaxActive places. Done, expired, interrupted and stopped requests
// have given theirs back.
bool isActive(const Inbound& inbound) {
  return inbound.state == states::kPending || inbound.state == states::kReserved ||
         inbound.state == states::kAttached;
}

// A NUL would cut the text short wherever it is handed on as a C string.
bool hasNul(std::string_view value) { return value.find('\0') != std::string_view::npos; }

// Upper-cased words split at white space, empty words dropped.
std::vector<std::string> upperWords(std::string_view body) {
  const std::string upper = text::upper(body);
  std::vector<std::string> words;
  std::string word;
  size_t offset = 0;
  while (offset < upper.size()) {
    const size_t start = offset;
    // Moves offset past one whole character, so white space of several bytes also splits words and
    // no character is torn apart. "go  1b4e28ba" becomes "GO" and "1B4E28BA".
    const char32_t c = text::decodeAt(upper, offset);
    if (text::isWhiteSpace(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(upper, start, offset - start);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Drops from the front, where the oldest entries are: five entries with a bound of 3 lose the
// first two. A list within the bound stays as it is.
template <typename T>
void keepLast(std::vector<T>& list, size_t bound) {
  if (list.size() > bound) list.erase(list.begin(), list.end() - static_cast<ptrdiff_t>(bound));
}

}  // namespace

Time systemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives the shortest fixed notation that reads back as the same number, with ".0" added to whole
// seconds: 1700000000 becomes "1700000000.0". The text goes into the audit hash, so another format
// would break the check of stored entries. The buffer has room for any finite double in this
// notation.
std::string auditTime(Time at) {
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, at, std::chars_format::fixed);
  std::string out(buffer, result.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Hashes "previous|time|event|subject". Since the previous hash is part of the material, changing
// one stored entry makes the hashes after it no longer fit.
std::string auditHash(std::string_view previous, Time at, std::string_view event,
                      std::string_view subjectDigest) {
  std::string material;
  material.reserve(previous.size() + event.size() + subjectDigest.size() + 40);
  material.append(previous).append("|").append(auditTime(at)).append("|");
  material.append(event).append("|").append(subjectDigest);
  return digest(material);
}

// ---- start-up, audit, activity and kill ----

Bridge::Bridge(Configuration config, std::unique_ptr<StateStore> store,
               std::unique_ptr<ChatStore> chat, bool liveSend, Clock now, Sender send)
    : config_(std::move(config)),
      store_(std::move(store)),
      chat_(std::move(chat)),
      liveSend_(liveSend),
      now_(now ? std::move(now) : Clock(systemNow)),
      send_(std::move(send)),
      lastPoll_(-std::numeric_limits<Time>::infinity()) {
  config_.validate();
  state_ = store_->load(config_.generation);
  // Whatever a previous process left half done can no longer be trusted to
  // finish: its runs are gone, its sends may or may not have left.
  for (auto& inbound : state_.inbound) {
    // Pending requests are left alone: no run had started on them, so they can still be claimed
    // until they expire.
    if (inbound.state == states::kReserved || inbound.state == states::kAttached) {
      inbound.state = states::kInterrupted;
    }
  }
  for (auto& outgoing : state_.outgoing) {
    if (outgoing.state == states::kSending) outgoing.state = states::kUnknown;
  }
  for (auto& approval : state_.approvals) {
    if (approval.state == states::kPending || approval.state == states::kReady ||
        approval.state == states::kAuthenticating) {
      // An approval that was still open has to be prepared again. Consumed and declined ones keep
      // their state as history.
      approval.state = states::kRevoked;
    }
  }
  // Saves the states changed above as well. Nothing here sets enabled, so a bridge loaded as
  // stopped stays stopped.
  record(events::kStarted, config_.generation);
}

// After a failed save, memory and disk may disagree. poisoned_ then makes active() refuse further
// work, and nothing here clears it.
void Bridge::saveOrPoison() {
  try {
    store_->save(state_);
  } catch (...) {
    poisoned_ = true;
    throw BridgeError(std::string(messages::kStorageFailed));
  }
}

// Stores only a digest of the subject, so handles and ids do not appear in the audit in plain
// form. The whole state is saved here, including whatever the caller changed just before.
void Bridge::record(std::string_view event, std::string_view subject) {
  Audit entry;
  entry.previous = state_.audit.empty() ? kGenesis : state_.audit.back().hash;
  entry.at = now_();
  entry.event = std::string(event);
  entry.subject = digest(subject);
  entry.hash = auditHash(entry.previous, entry.at, entry.event, entry.subject);
  state_.audit.push_back(std::move(entry));
  // Once old entries are cut, the first one left refers to a hash that is no longer in the list.
  keepLast(state_.audit, kMaxAudit);
  saveOrPoison();
}

void Bridge::active() {
  // Looks for the stop file only while enabled, so kill() runs and is recorded once and not on
  // every later call.
  if (state_.enabled && qx::support::pathExists(store_->stopURL())) kill();
  if (!poisoned_ && state_.enabled) return;
  throw BridgeError(std::string(messages::kStopped));
}

// Clears enabled before the save, so the bridge is stopped in memory even if record() throws.
// Consumed approvals keep their state, since that authority has already been used.
void Bridge::kill() {
  state_.enabled = false;
  for (auto& approval : state_.approvals) {
    if (approval.state != states::kConsumed) approval.state = states::kRevoked;
  }
  for (auto& inbound : state_.inbound) {
    if (isActive(inbound)) inbound.state = states::kStopped;
  }
  record(events::kKillSwitch, config_.generation);
}

// ---- rate limits ----

bool Bridge::limited(const std::string& handle, bool outgoing) const {
  const TimesByHandle& map = outgoing ? state_.outgoingTimes : state_.incomingTimes;
  const RateLimit limit = outgoing ? kOutboundLimit : kInboundLimit;
  const auto it = map.find(handle);
  if (it == map.end()) return false;
  const Time now = now_();
  size_t hour = 0;
  size_t minute = 0;
  for (const Time t : it->second) {
    if (t > now - kHour) ++hour;
    if (t > now - kMinute) ++minute;
  }
  return minute >= limit.perMinute || hour >= limit.perHour;
}

void Bridge::count(const std::string& handle, bool outgoing) {
  auto& list = (outgoing ? state_.outgoingTimes : state_.incomingTimes)[handle];
  const Time now = now_();
  // Removing times older than an hour keeps the list short, and limited() never looks further
  // back. The change reaches the disk with the caller's next record().
  std::erase_if(list, [&](Time t) { return !(t > now - kHour); });
  list.push_back(now);
}

// ---- poll ----

size_t Bridge::activeRequests() const {
  return static_cast<size_t>(std::count_if(state_.inbound.begin(), state_.inbound.end(), isActive));
}

// The pointer goes into the vector and is good only until the list grows or is trimmed. record()
// touches the audit list alone, so it may be called in between.
Inbound* Bridge::findInbound(const std::string& id) {
  for (auto& inbound : state_.inbound) {
    if (inbound.id == id) return &inbound;
  }
  return nullptr;
}

Approval* Bridge::findApproval(const std::string& id) {
  for (auto& approval : state_.approvals) {
    if (approval.id == id) return &approval;
  }
  return nullptr;
}

std::vector<Inbound> Bridge::poll() {
  active();
  const Time started = now_();
  // An empty answer can therefore mean "too early" while requests are pending. lastPoll_ starts at
  // minus infinity, which lets the first call through.
  if (started - lastPoll_ < kPollInterval) return {};
  lastPoll_ = started;

  const int64_t latest = chat_->latestRow();
  if (!state_.cursor) {
    // Pairing starts at the current row: nothing sent before it is replayed.
    state_.cursor = latest;
    record(events::kPairedNoHistory, config_.generation);
    return {};
  }
  // Row numbers only grow in a continuing database. A latest row of 40 with the cursor at 50 means
  // it was replaced or rolled back, and the cursor no longer says what has been seen.
  if (latest < *state_.cursor) {
    kill();
    throw BridgeError(std::string(messages::kRewound));
  }
  const Time now = now_();
  // Done before the new rows are read, so expired requests free their places for them.
  for (auto& inbound : state_.inbound) {
    if (inbound.state == states::kPending && inbound.at < now - kRequestLifetime) {
      inbound.state = states::kExpired;
    }
  }
  const std::vector<ChatRow> rows = chat_->read(*state_.cursor);
  for (const auto& row : rows) {
    // Moves on before admit(), for dropped rows too, so whatever admit() records is saved with the
    // cursor already past this row.
    state_.cursor = std::max(*state_.cursor, row.rowID);
    // False means the stop text arrived: kill() has saved the state, and the remaining rows are
    // not looked at.
    if (!admit(row)) return {};
  }
  keepLast(state_.inbound, kMaxInbound);
  keepLast(state_.outgoing, kMaxOutgoing);
  keepLast(state_.approvals, kMaxApprovals);
  saveOrPoison();

  // Lists all pending requests, also those from earlier polls, so a request shows up again until
  // it is claimed or expires.
  std::vector<Inbound> pending;
  for (const auto& inbound : state_.inbound) {
    if (inbound.state == states::kPending) pending.push_back(inbound);
  }
  return pending;
}

// Returns true for "go on with the next row", whether or not this one was admitted, and false only
// after the stop text.
bool Bridge::admit(const ChatRow& row) {
  const auto& handles = config_.handles;
  if (std::find(handles.begin(), handles.end(), row.handle) == handles.end()) return true;
  // In this mode only messages the owner sent from the handle's own address count; in contact mode
  // it is the reverse, and the owner's messages are skipped.
  if (config_.mode == modes::kOwn) {
    if (!row.fromMe || !sameAddress(row.sentFrom, row.handle)) return true;
  } else if (config_.mode == modes::kContact && row.fromMe) {
    return true;
  }
  if (!row.text) {
    record(events::kUnsupportedBody, row.guid);
    return true;
  }
  const std::string body = text::trim(*row.text);
  const Time now = now_();
  if (body.empty() || body.size() > kMaxBodyBytes || hasNul(body) ||
      row.at < now - kRequestLifetime || row.at > now + kFutureSkew) {
    record(events::kStaleOrInvalid, row.guid);
    return true;
  }
  // Comes after the age check, so an old stop message does nothing, but before the echo and rate
  // checks, so a handle at its limit can still stop the bridge. The whole text has to match: "
  // stop zel " does, "please stop zel" does not.
  if (text::upper(body) == kStopText) {
    kill();
    return false;
  }
  if (body.rfind(kOwnPrefix, 0) == 0) return true;
  const std::string bodyHash = digest(body);
  for (const auto& outgoing : state_.outgoing) {
    // A reply sent with the cursor at 50 returns as row 51 or later with the same body hash.
    if (outgoing.bodyHash == bodyHash && outgoing.afterRow < row.rowID) return true;  // our echo
  }
  // The same message gives the same id within a generation, which is how a repeated row is
  // recognised.
  const std::string id = digest(config_.generation + "|" + row.guid);
  if (findInbound(id) != nullptr) return true;
  if (limited(row.handle, false)) {
    record(events::kInboundRateLimited, id);
    return true;
  }
  // Counted ahead of the GO branch, so attempts at a code use up the handle's limit like any other
  // message.
  count(row.handle, false);
  const auto words = upperWords(body);
  // A message starting with GO never becomes a request. "Go ahead and book it" is recorded as a
  // rejected confirmation.
  if (!words.empty() && words.front() == kGoWord) {
    confirmText(body, row.handle);
    return true;
  }
  // The row is dropped and not queued; the cursor is already past it, so the sender has to write
  // again.
  if (activeRequests() >= kMaxActive) {
    record(events::kInboundCapacityLimited, id);
    return true;
  }
  state_.inbound.emplace_back(id, row.rowID, row.handle, body, row.at);
  record(events::kInboundAdmitted, id);
  return true;
}

// ---- requests and replies ----

bool Bridge::claim(const std::string& id) {
  active();
  for (auto& inbound : state_.inbound) {
    if (inbound.id != id || inbound.state != states::kPending) continue;
    // Checks the age again, because time may have passed since poll() listed the request. Exactly
    // 600 seconds is still in time.
    if (now_() - kRequestLifetime <= inbound.at) {
      inbound.state = states::kReserved;
      record(events::kRequestReserved, id);
      return true;
    }
    inbound.state = states::kExpired;
    record(events::kPendingExpired, id);
    return false;
  }
  return false;
}

void Bridge::attach(const std::string& id, const std::string& runID) {
  active();
  for (auto& inbound : state_.inbound) {
    if (inbound.id != id || inbound.state != states::kReserved) continue;
    // An empty or overlong run id leaves the loop and ends in the same error as a request that is
    // not reserved.
    if (runID.empty() || runID.size() > kMaxKeyBytes) break;
    inbound.runID = runID;
    inbound.state = states::kAttached;
    record(events::kRequestAttached, id);
    return;
  }
  throw BridgeError(std::string(messages::kAdmissionNotCurrent));
}

void Bridge::complete(const std::string& id) {
  active();
  Inbound* inbound = findInbound(id);
  if (inbound == nullptr) throw BridgeError(std::string(messages::kUnknownRequest));
  // Drops the message text but keeps the entry, so a late reply() still finds its handle and the
  // same row is not admitted twice. Without its run id the request can no longer carry a new
  // approval.
  inbound->text.clear();
  inbound->runID.reset();
  inbound->state = states::kDone;
  record(events::kRequestFinished, id);
}

std::string Bridge::reply(const std::string& id, const std::string& key, const std::string& text) {
  active();
  const Inbound* inbound = findInbound(id);
  const auto& handles = config_.handles;
  // A finished request may still be answered; pending, expired, interrupted and stopped ones may
  // not. The handle is looked up again because the stored state can be older than the
  // configuration.
  const bool current =
      inbound != nullptr &&
      std::find(handles.begin(), handles.end(), inbound->handle) != handles.end() &&
      (inbound->state == states::kReserved || inbound->state == states::kAttached ||
       inbound->state == states::kDone);
  if (!current || key.empty() || key.size() > kMaxKeyBytes || text.empty() ||
      text.size() > kMaxReplyBytes || hasNul(text)) {
    throw BridgeError(std::string(messages::kReplyNotCurrent));
  }
  const std::string handle = inbound->handle;
  // The request id in front keeps equal keys of different requests apart.
  return sendText(id, id + ":" + key, handle, text);
}

std::string Bridge::sendText(const std::string& inboundID, const std::string& key,
                             const std::string& handle, const std::string& text) {
  for (const auto& outgoing : state_.outgoing) {
    if (outgoing.key == key) return outgoing.state;  // idempotent: never a second send
  }
  if (limited(handle, true)) throw BridgeError(std::string(messages::kOutboundLimited));
  // Trimmed before hashing, as admit() trims a row before hashing it. The two hashes must agree or
  // the echo would be taken for a new request.
  const std::string body = text::trim(zelOutput(text));
  if (body.empty()) throw BridgeError(std::string(messages::kEmptyReply));
  count(handle, true);
  Outgoing outgoing;
  outgoing.key = key;
  outgoing.inboundID = inboundID;
  outgoing.bodyHash = digest(body);
  outgoing.afterRow = state_.cursor.value_or(0);
  outgoing.at = now_();
  outgoing.state = liveSend_ ? states::kSending : states::kDryRun;
  state_.outgoing.push_back(std::move(outgoing));
  // An index stays right if the list grows while send_ runs.
  const size_t index = state_.outgoing.size() - 1;
  // The intent is on disk before anything can leave the machine.
  record(liveSend_ ? events::kSendIntent : events::kDryRunReply, key);
  if (!liveSend_) return std::string(states::kDryRun);

  bool sent = false;
  try {
    // Checks once more between the saved intent and the send. If the bridge was stopped meanwhile
    // nothing is sent, and the entry ends as unknown.
    active();
    send_(handle, body);
    sent = true;
  } catch (...) {
    // Messages may have delivered before the failure showed: the outcome is
    // unknown and is never retried.
  }
  state_.outgoing[index].state = sent ? states::kSubmitted : states::kUnknown;
  record(sent ? events::kSendSubmitted : events::kSendUnknown, key);
  return state_.outgoing[index].state;
}

std::string Bridge::pilotTuneup() {
  active();
  if (config_.mode != modes::kContact || config_.handles.size() != 1) {
    throw BridgeError(std::string(messages::kTuneupPairing));
  }
  if (state_.pilotTuneupAttempt) return *state_.pilotTuneupAttempt;
  const Outgoing* earlier = nullptr;
  for (const auto& outgoing : state_.outgoing) {
    // An entry with this key counts as the attempt even when pilotTuneupAttempt is empty.
    if (outgoing.key == kPilotTuneupKey) {
      earlier = &outgoing;
      break;
    }
  }
  // Written before the send: a crash after this point can never greet twice.
  state_.pilotTuneupAttempt = earlier ? earlier->state : std::string(states::kUnknown);
  saveOrPoison();
  if (earlier) return earlier->state;
  // No request stands behind the greeting, so the generation takes its place. If sendText()
  // throws, for example at the rate limit, the stored attempt stays unknown and later calls return
  // that without sending.
  const std::string result = sendText(config_.generation, std::string(kPilotTuneupKey),
                                      config_.handles.front(), std::string(kPilotTuneupGreeting));
  state_.pilotTuneupAttempt = result;
  saveOrPoison();
  return result;
}

// ---- exact-action approvals ----

Approval Bridge::prepare(const std::string& inboundID, const Transaction& action) {
  active();
  action.validate(now_());
  const Inbound* inbound = nullptr;
  for (const auto& candidate : state_.inbound) {
    // The action has to come from the run attached to this very request, since its task id is
    // compared with the run id.
    if (candidate.id == inboundID && candidate.state == states::kAttached &&
        candidate.runID == action.taskID) {
      inbound = &candidate;
      break;
    }
  }
  if (inbound == nullptr) throw BridgeError(std::string(messages::kApprovalTask));

  // One live authority per handle: a newer action revokes every older one.
  const std::string handle = inbound->handle;
  // An approval knows only its request, not the handle, so the handle's requests are collected
  // first.
  std::vector<std::string> handleRequests;
  for (const auto& candidate : state_.inbound) {
    if (candidate.handle == handle) handleRequests.push_back(candidate.id);
  }
  for (auto& approval : state_.approvals) {
    if (approval.state != states::kConsumed &&
        std::find(handleRequests.begin(), handleRequests.end(), approval.inboundID) !=
            handleRequests.end()) {
      approval.state = states::kRevoked;
    }
  }

  Approval approval;
  approval.nonce = qx::support::upperUuid();
  approval.id = qx::support::upperUuid();
  // Ties the approval to generation, request and exact action; the nonce gives two equal actions
  // different digests.
  approval.actionDigest =
      digest(config_.generation + "|" + inboundID + "|" + approval.nonce + "|" + canonical(action));
  std::string code = approval.id;
  std::erase(code, '-');
  // The first eight hex digits of the id: "1B4E28BA-2FA1-..." gives "1B4E28BA". They must be upper
  // case, because confirmText() compares them with upper-cased words.
  approval.code = code.substr(0, 8);
  approval.generation = config_.generation;
  approval.inboundID = inboundID;
  approval.action = action;
  approval.state = states::kPending;
  state_.approvals.push_back(approval);
  // Saved before the code goes out, so a code that reaches the chat has a stored approval behind
  // it.
  record(events::kExactActionPrepared, approval.actionDigest);

  reply(inboundID, "approval-" + approval.id,
        action.readback() + "\n" + std::string(texts::kReplyGo) + approval.code +
            std::string(texts::kToConfirm) + action.amount() + std::string(texts::kApprovalSteps));
  if (notify_) notify_(approval);
  return approval;
}

void Bridge::confirmText(const std::string& body, const std::string& handle) {
  const auto words = upperWords(body);
  if (words.size() == 2 && words[0] == kGoWord && !state_.approvals.empty()) {
    const Time now = now_();
    for (auto& approval : state_.approvals) {
      // The code, a pending state and a time before expiry must all fit, and below also the handle
      // the request came from. A code sent from another handle is rejected.
      if (approval.code != words[1] || approval.state != states::kPending ||
          !(now < approval.action.expiresAt)) {
        continue;
      }
      const Inbound* request = findInbound(approval.inboundID);
      if (request != nullptr && request->handle == handle) {
        // The state stays pending; this time is what beginBiometric() and consume() ask for.
        approval.textConfirmedAt = now;
        record(events::kTextConfirmation, approval.id);
        if (notify_) notify_(approval);
        return;
      }
      break;
    }
  }
  // A wrong code, an expired approval and a foreign handle leave the same audit event, and the
  // sender gets no answer.
  record(events::kTextRejected, handle);
}

Approval Bridge::beginBiometric(const std::string& id) {
  active();
  Approval* approval = findApproval(id);
  if (approval == nullptr || approval->state != states::kPending || !approval->textConfirmedAt ||
      !(now_() < approval->action.expiresAt)) {
    throw BridgeError(std::string(messages::kGoCodeFirst));
  }
  // Leaving pending means a second call for the same approval fails. The copy returned carries the
  // digest that finishBiometric() wants back.
  approval->state = states::kAuthenticating;
  const Approval result = *approval;
  record(events::kNativeReviewOpened, id);
  return result;
}

void Bridge::decline(const std::string& id) {
  active();
  for (auto& approval : state_.approvals) {
    // Also takes back an approval that is already confirmed and ready, as long as it has not been
    // consumed.
    if (approval.id == id && approval.state != states::kConsumed) {
      approval.state = states::kDeclined;
      record(events::kNativeDecline, id);
      return;
    }
  }
  throw BridgeError(std::string(messages::kApprovalGone));
}

void Bridge::finishBiometric(const std::string& id, const std::string& actionDigest, bool success) {
  active();
  Approval* approval = findApproval(id);
  // The digest has to be that of the action shown for review, and the expiry is checked again
  // because the check itself takes time.
  if (approval == nullptr || approval->state != states::kAuthenticating ||
      approval->actionDigest != actionDigest || !(now_() < approval->action.expiresAt)) {
    throw BridgeError(std::string(messages::kApprovalChanged));
  }
  const std::string inboundID = approval->inboundID;
  const std::string amount = approval->action.amount();
  std::string message;
  if (success) {
    approval->state = states::kReady;
    approval->biometricAt = now_();
    record(events::kTouchIdReady, id);
    message =
        std::string(texts::kBiometricConfirmed) + amount + std::string(texts::kNothingExecuted);
  } else {
    approval->state = states::kDeclined;
    record(events::kTouchIdDeclined, id);
    message = std::string(texts::kBiometricDeclined);
  }
  // The outcome is stored before this message, so it holds even if reply() throws.
  reply(inboundID, "biometric-" + id, message);
}

void Bridge::consume(const std::string& id, const Transaction& revalidated) {
  active();
  Approval* approval = findApproval(id);
  // The caller passes the action as it stands now; any difference from the approved one refuses
  // it.
  if (approval == nullptr || approval->state != states::kReady || !approval->textConfirmedAt ||
      !approval->biometricAt || !(approval->action == revalidated) ||
      !(revalidated.expiresAt > now_())) {
    throw BridgeError(std::string(messages::kConsumeRefused));
  }
  // Works once, as a consumed approval is no longer ready. Nothing is executed here, and if
  // record() throws, the caller has not been given the authority.
  approval->state = states::kConsumed;
  record(events::kAuthorityConsumed, id);
}

}  // namespace zel::bridge
