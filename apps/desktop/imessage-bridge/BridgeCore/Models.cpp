#include "imessage-bridge/BridgeCore/Models.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/Canonical.hpp"
#include "support/Crypto.hpp"
#include "support/Text.hpp"
#include "support/Uuid.hpp"

namespace zel::bridge {

using qx::support::CanonicalWriter;
using qx::support::Json;
namespace text = qx::support::text;

std::string digest(std::string_view text) { return qx::support::sha256Hex(text); }

// ---- handles and addresses ----

std::string canonicalHandle(std::string_view handle) { return text::lower(text::trim(handle)); }

namespace {

bool isAllowedHandle(const std::string& handle) {
  static const text::Regex phone(R"(^\+[1-9][0-9]{7,14}$)");
  static const text::Regex email(R"(^[a-z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-z0-9.-]+\.[a-z]{2,}$)");
  return handle.size() <= kMaxHandleBytes && (phone.search(handle) || email.search(handle));
}

// Creation steps 1-4: returns the canonical handles or throws.
std::vector<std::string> checkedHandles(std::string_view mode,
                                        const std::vector<std::string>& handles) {
  const bool knownMode = mode == modes::kSelf || mode == modes::kContact || mode == modes::kOwn;
  if (!knownMode || handles.empty() || handles.size() > kMaxHandles ||
      (mode == modes::kOwn && handles.size() != 1)) {
    throw BridgeError(std::string(messages::kChooseMode));
  }
  std::vector<std::string> canonicalHandles;
  canonicalHandles.reserve(handles.size());
  for (const auto& handle : handles) {
    std::string canonicalForm = canonicalHandle(handle);
    if (!isAllowedHandle(canonicalForm)) throw BridgeError(std::string(messages::kHandleForm));
    canonicalHandles.push_back(std::move(canonicalForm));
  }
  for (size_t i = 0; i < canonicalHandles.size(); ++i) {
    for (size_t j = i + 1; j < canonicalHandles.size(); ++j) {
      if (canonicalHandles[i] == canonicalHandles[j]) {
        throw BridgeError(std::string(messages::kDuplicateHandles));
      }
    }
  }
  return canonicalHandles;
}

}  // namespace

Configuration Configuration::create(std::string_view mode, const std::vector<std::string>& handles,
                                    Time now) {
  Configuration configuration;
  configuration.handles = checkedHandles(mode, handles);
  configuration.version = 1;
  configuration.generation = qx::support::upperUuid();
  configuration.mode = std::string(mode);
  configuration.consentedAt = now;
  return configuration;
}

void Configuration::validate() const {
  if (version != 1 || generation.empty() || !(consentedAt > 0)) {
    throw BridgeError(std::string(messages::kOnboardAgain));
  }
  if (checkedHandles(mode, handles) != handles) {
    throw BridgeError(std::string(messages::kHandlesNotCanonical));
  }
}

std::string plainAddress(std::string_view address) {
  std::string plain = canonicalHandle(address);
  if (plain.rfind("e:", 0) == 0 || plain.rfind("p:", 0) == 0) plain.erase(0, 2);
  if (plain.empty() || plain[0] != '+') return plain;
  std::string kept = "+";
  size_t offset = 1;
  while (offset < plain.size()) {
    const size_t start = offset;
    const char32_t c = text::decodeAt(plain, offset);
    if (text::isNumeric(c)) kept.append(plain, start, offset - start);
  }
  return kept;
}

bool sameAddress(const std::optional<std::string>& a, std::string_view b) {
  if (!a || a->empty()) return false;
  return plainAddress(*a) == plainAddress(b);
}

// ---- canonical encoding ----
// Each writer lists its keys in code-point order; debug builds assert it.

namespace {

void write(CanonicalWriter& w, const Exposure& e) {
  w.beginObject();
  w.member("kind", e.kind);
  w.member("minor", e.minor);
  w.member("terms", e.terms);
  w.endObject();
}

void write(CanonicalWriter& w, const Transaction& t) {
  w.beginObject();
  w.member("account", t.account);
  w.member("currency", t.currency);
  w.member("destination", t.destination);
  w.member("expiresAt", t.expiresAt);
  w.key("exposures");
  w.beginArray();
  for (const auto& e : t.exposures) write(w, e);
  w.endArray();
  w.member("item", t.item);
  w.member("provider", t.provider);
  w.member("quoteID", t.quoteID);
  w.member("schedule", t.schedule);
  w.member("taskID", t.taskID);
  w.member("terms", t.terms);
  w.member("timezone", t.timezone);
  w.member("totalMinor", t.totalMinor);
  w.endObject();
}

void write(CanonicalWriter& w, const Inbound& i) {
  w.beginObject();
  w.member("at", i.at);
  w.member("handle", i.handle);
  w.member("id", i.id);
  w.member("rowID", i.rowID);
  if (i.runID) w.member("runID", *i.runID);
  w.member("state", i.state);
  w.member("text", i.text);
  w.endObject();
}

void write(CanonicalWriter& w, const Outgoing& o) {
  w.beginObject();
  w.member("afterRow", o.afterRow);
  w.member("at", o.at);
  w.member("bodyHash", o.bodyHash);
  w.member("inboundID", o.inboundID);
  w.member("key", o.key);
  w.member("state", o.state);
  w.endObject();
}

void write(CanonicalWriter& w, const Audit& a) {
  w.beginObject();
  w.member("at", a.at);
  w.member("event", a.event);
  w.member("hash", a.hash);
  w.member("previous", a.previous);
  w.member("subject", a.subject);
  w.endObject();
}

void write(CanonicalWriter& w, const Approval& a) {
  w.beginObject();
  w.key("action");
  write(w, a.action);
  w.member("actionDigest", a.actionDigest);
  if (a.biometricAt) w.member("biometricAt", *a.biometricAt);
  w.member("code", a.code);
  w.member("generation", a.generation);
  w.member("id", a.id);
  w.member("inboundID", a.inboundID);
  w.member("nonce", a.nonce);
  w.member("state", a.state);
  if (a.textConfirmedAt) w.member("textConfirmedAt", *a.textConfirmedAt);
  w.endObject();
}

void write(CanonicalWriter& w, const TimesByHandle& map) {
  w.beginObject();
  for (const auto& [handle, times] : map) {  // std::map: byte order is code-point order
    w.key(handle);
    w.beginArray();
    for (const Time t : times) w.time(t);
    w.endArray();
  }
  w.endObject();
}

void write(CanonicalWriter& w, const Configuration& c) {
  w.beginObject();
  w.member("consentedAt", c.consentedAt);
  w.member("generation", c.generation);
  w.key("handles");
  w.beginArray();
  for (const auto& h : c.handles) w.string(h);
  w.endArray();
  w.member("mode", c.mode);
  w.member("version", c.version);
  w.endObject();
}

void write(CanonicalWriter& w, const State& s) {
  w.beginObject();
  w.key("approvals");
  w.beginArray();
  for (const auto& a : s.approvals) write(w, a);
  w.endArray();
  w.key("audit");
  w.beginArray();
  for (const auto& a : s.audit) write(w, a);
  w.endArray();
  if (s.cursor) w.member("cursor", *s.cursor);
  w.member("enabled", s.enabled);
  w.member("generation", s.generation);
  w.key("inbound");
  w.beginArray();
  for (const auto& i : s.inbound) write(w, i);
  w.endArray();
  w.key("incomingTimes");
  write(w, s.incomingTimes);
  w.key("outgoing");
  w.beginArray();
  for (const auto& o : s.outgoing) write(w, o);
  w.endArray();
  w.key("outgoingTimes");
  write(w, s.outgoingTimes);
  if (s.pilotTuneupAttempt) w.member("pilotTuneupAttempt", *s.pilotTuneupAttempt);
  w.member("version", s.version);
  w.endObject();
}

// A generous guess of the encoded size, so the buffer grows once at most.
size_t estimatedSize(const State& s) {
  size_t size = 512 + s.outgoing.size() * 260 + s.audit.size() * 260 + s.approvals.size() * 1200;
  for (const auto& i : s.inbound) size += 260 + i.text.size() + i.text.size() / 8;
  for (const auto& a : s.approvals) {
    size += a.action.terms.size() + a.action.item.size() + a.action.schedule.size();
    for (const auto& e : a.action.exposures) size += 60 + e.terms.size();
  }
  for (const auto* map : {&s.incomingTimes, &s.outgoingTimes}) {
    for (const auto& [handle, times] : *map) size += handle.size() + 8 + times.size() * 20;
  }
  return size;
}

template <typename Record>
std::string encode(const Record& record, size_t reserve = 256) {
  CanonicalWriter w(reserve);
  write(w, record);
  return w.take();
}

}  // namespace

std::string canonical(const State& state) { return encode(state, estimatedSize(state)); }
void writeCanonical(CanonicalWriter& writer, const State& state) { write(writer, state); }
std::string canonical(const Transaction& transaction) { return encode(transaction, 1024); }
std::string canonical(const Configuration& configuration) { return encode(configuration); }
std::string canonical(const Inbound& inbound) { return encode(inbound); }
std::string canonical(const Outgoing& outgoing) { return encode(outgoing); }
std::string canonical(const Audit& audit) { return encode(audit); }
std::string canonical(const Exposure& exposure) { return encode(exposure); }
std::string canonical(const Approval& approval) { return encode(approval, 1536); }

// ---- decoding ----

namespace {

// Reads the members of one JSON object by key; every failure names the key.
class Fields {
 public:
  Fields(const Json& json, const char* record) : json_(json), record_(record) {
    if (!json.is_object()) fail("", "an object");
  }

  const Json& required(const char* key) const {
    const auto it = json_.find(key);
    if (it == json_.end() || it->is_null()) {
      throw DecodeError(std::string(record_) + ": missing key \"" + key + "\"");
    }
    return *it;
  }

  const Json* optional(const char* key) const {
    const auto it = json_.find(key);
    return it == json_.end() || it->is_null() ? nullptr : &*it;
  }

  std::string string(const char* key) const { return asString(required(key), key); }
  int64_t integer(const char* key) const { return asInteger(required(key), key); }
  Time time(const char* key) const { return asTime(required(key), key); }
  bool boolean(const char* key) const {
    const Json& v = required(key);
    if (!v.is_boolean()) fail(key, "a boolean");
    return v.get<bool>();
  }
  std::optional<std::string> optionalString(const char* key) const {
    const Json* v = optional(key);
    return v ? std::optional<std::string>(asString(*v, key)) : std::nullopt;
  }
  std::optional<int64_t> optionalInteger(const char* key) const {
    const Json* v = optional(key);
    return v ? std::optional<int64_t>(asInteger(*v, key)) : std::nullopt;
  }
  std::optional<Time> optionalTime(const char* key) const {
    const Json* v = optional(key);
    return v ? std::optional<Time>(asTime(*v, key)) : std::nullopt;
  }

  template <typename Record>
  std::vector<Record> list(const char* key) const {
    const Json& v = required(key);
    if (!v.is_array()) fail(key, "a list");
    std::vector<Record> out;
    out.reserve(v.size());
    for (const auto& element : v) out.push_back(decode<Record>(element));
    return out;
  }

  std::vector<std::string> stringList(const char* key) const {
    const Json& v = required(key);
    if (!v.is_array()) fail(key, "a list");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& element : v) out.push_back(asString(element, key));
    return out;
  }

  TimesByHandle timesByHandle(const char* key) const {
    const Json& v = required(key);
    if (!v.is_object()) fail(key, "an object");
    TimesByHandle out;
    for (const auto& [handle, times] : v.items()) {
      if (!times.is_array()) fail(key, "lists of times");
      auto& list = out[handle];
      list.reserve(times.size());
      for (const auto& t : times) list.push_back(asTime(t, key));
    }
    return out;
  }

 private:
  [[noreturn]] void fail(const char* key, const char* expected) const {
    throw DecodeError(std::string(record_) + ": " + (key[0] ? "\"" + std::string(key) + "\" " : "") +
                      "is not " + expected);
  }

  std::string asString(const Json& v, const char* key) const {
    if (!v.is_string()) fail(key, "a string");
    return v.get<std::string>();
  }

  int64_t asInteger(const Json& v, const char* key) const {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(u);
      }
    } else if (v.is_number_float()) {
      // A whole number written with a fraction part still names an integer.
      const double d = v.get<double>();
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<int64_t>(d);
      }
    }
    fail(key, "a 64-bit integer");
  }

  Time asTime(const Json& v, const char* key) const {
    if (!v.is_number()) fail(key, "a number");
    return v.get<double>();
  }

  const Json& json_;
  const char* record_;
};

}  // namespace

template <>
Configuration decode<Configuration>(const Json& json) {
  const Fields f(json, "Configuration");
  Configuration c;
  c.version = f.integer("version");
  c.generation = f.string("generation");
  c.mode = f.string("mode");
  c.handles = f.stringList("handles");
  c.consentedAt = f.time("consentedAt");
  return c;
}

template <>
Inbound decode<Inbound>(const Json& json) {
  const Fields f(json, "Inbound");
  Inbound i;
  i.id = f.string("id");
  i.rowID = f.integer("rowID");
  i.handle = f.string("handle");
  i.text = f.string("text");
  i.at = f.time("at");
  i.state = f.string("state");
  i.runID = f.optionalString("runID");
  return i;
}

template <>
Outgoing decode<Outgoing>(const Json& json) {
  const Fields f(json, "Outgoing");
  Outgoing o;
  o.key = f.string("key");
  o.inboundID = f.string("inboundID");
  o.bodyHash = f.string("bodyHash");
  o.afterRow = f.integer("afterRow");
  o.at = f.time("at");
  o.state = f.string("state");
  return o;
}

template <>
Audit decode<Audit>(const Json& json) {
  const Fields f(json, "Audit");
  Audit a;
  a.at = f.time("at");
  a.event = f.string("event");
  a.subject = f.string("subject");
  a.previous = f.string("previous");
  a.hash = f.string("hash");
  return a;
}

template <>
Exposure decode<Exposure>(const Json& json) {
  const Fields f(json, "Exposure");
  Exposure e;
  e.kind = f.string("kind");
  e.minor = f.integer("minor");
  e.terms = f.string("terms");
  return e;
}

template <>
Transaction decode<Transaction>(const Json& json) {
  const Fields f(json, "Transaction");
  Transaction t;
  t.taskID = f.string("taskID");
  t.provider = f.string("provider");
  t.account = f.string("account");
  t.destination = f.string("destination");
  t.item = f.string("item");
  t.schedule = f.string("schedule");
  t.timezone = f.string("timezone");
  t.totalMinor = f.integer("totalMinor");
  t.currency = f.string("currency");
  t.exposures = f.list<Exposure>("exposures");
  t.terms = f.string("terms");
  t.quoteID = f.string("quoteID");
  t.expiresAt = f.time("expiresAt");
  return t;
}

template <>
Approval decode<Approval>(const Json& json) {
  const Fields f(json, "Approval");
  Approval a;
  a.id = f.string("id");
  a.code = f.string("code");
  a.nonce = f.string("nonce");
  a.generation = f.string("generation");
  a.inboundID = f.string("inboundID");
  a.action = decode<Transaction>(f.required("action"));
  a.actionDigest = f.string("actionDigest");
  a.textConfirmedAt = f.optionalTime("textConfirmedAt");
  a.biometricAt = f.optionalTime("biometricAt");
  a.state = f.string("state");
  return a;
}

template <>
State decode<State>(const Json& json) {
  const Fields f(json, "State");
  State s;
  s.version = f.integer("version");
  s.generation = f.string("generation");
  s.enabled = f.boolean("enabled");
  s.cursor = f.optionalInteger("cursor");
  s.inbound = f.list<Inbound>("inbound");
  s.outgoing = f.list<Outgoing>("outgoing");
  s.pilotTuneupAttempt = f.optionalString("pilotTuneupAttempt");
  s.approvals = f.list<Approval>("approvals");
  s.incomingTimes = f.timesByHandle("incomingTimes");
  s.outgoingTimes = f.timesByHandle("outgoingTimes");
  s.audit = f.list<Audit>("audit");
  return s;
}

}  // namespace zel::bridge
