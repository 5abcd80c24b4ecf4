// One key table per record, driving both its canonical encoding and its
// decoding, so that a field cannot be written by one and forgotten by the
// other.
#include <array>
#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>

#include "imessage-bridge/BridgeCore/Models.hpp"
#include "support/Canonical.hpp"
#include "support/JsonReader.hpp"

namespace zel::bridge {

namespace {

using qx::support::CanonicalWriter;
using Element = simdjson::dom::element;

// ---- the tables ----

// A key known at compile time: plain ASCII that needs no escaping, so that
// its encoded form, separator included, is a constant.
template <size_t N>
struct Key {
  // Has to stay public: a class type can be a template parameter only if its data members are.
  char text[N] = {};
  // Left implicit so that a string literal can stand directly as a template argument, as in
  // Field<"at", &Audit::at>.
  constexpr Key(const char (&key)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = key[i];
  }
  // N counts the literal's terminating zero, which the view drops: "at" has N = 3 and gives two
  // characters.
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// One field of a record: its JSON key and its member. The member's type
// gives the field's kind (string, 64-bit integer, time, boolean, list,
// map of time lists, nested record) and whether it is required: only
// std::optional members may be missing or null.
template <Key K, auto Member>
struct Field {
  static constexpr std::string_view key = K.view();
  static constexpr auto member = Member;

  // `{"key":` for a record's first field, `,"key":` for the others.
  static constexpr auto encodedAfter(char before) {
    // The four extra characters are the leading brace or comma, two quotes and the colon. For the
    // key "at" after a comma this makes the six characters ,"at": with no terminating zero.
    std::array<char, key.size() + 4> out{};
    out[0] = before;
    out[1] = '"';
    for (size_t i = 0; i < key.size(); ++i) out[2 + i] = key[i];
    out[key.size() + 2] = '"';
    out[key.size() + 3] = ':';
    return out;
  }
  static constexpr auto first = encodedAfter('{');
  static constexpr auto next = encodedAfter(',');
};

// Declared without a body, so a type that has no specialisation has no Fields; HasTable relies on
// that to tell records from other types.
template <typename Record>
struct Table;

// Fields stand in key order, not in the order of the struct. The checks further down see only what
// is listed: a member left out of its table is neither written nor read, and no error says so.
template <>
struct Table<Configuration> {
  static constexpr std::string_view name = "Configuration";
  using Fields =
      std::tuple<Field<"consentedAt", &Configuration::consentedAt>,
                 Field<"generation", &Configuration::generation>,
                 Field<"handles", &Configuration::handles>, Field<"mode", &Configuration::mode>,
                 Field<"version", &Configuration::version>>;
};

// The struct's default state "pending" does not make the key optional when decoding; runID is the
// one key that may be missing here.
template <>
struct Table<Inbound> {
  static constexpr std::string_view name = "Inbound";
  using Fields = std::tuple<Field<"at", &Inbound::at>, Field<"handle", &Inbound::handle>,
                            Field<"id", &Inbound::id>, Field<"rowID", &Inbound::rowID>,
                            Field<"runID", &Inbound::runID>, Field<"state", &Inbound::state>,
                            Field<"text", &Inbound::text>>;
};

template <>
struct Table<Outgoing> {
  static constexpr std::string_view name = "Outgoing";
  using Fields =
      std::tuple<Field<"afterRow", &Outgoing::afterRow>, Field<"at", &Outgoing::at>,
                 Field<"bodyHash", &Outgoing::bodyHash>, Field<"inboundID", &Outgoing::inboundID>,
                 Field<"key", &Outgoing::key>, Field<"state", &Outgoing::state>>;
};

// The hash is a field like the others, so the encoding of an Audit includes its own hash value and
// changes with it.
template <>
struct Table<Audit> {
  static constexpr std::string_view name = "Audit";
  using Fields = std::tuple<Field<"at", &Audit::at>, Field<"event", &Audit::event>,
                            Field<"hash", &Audit::hash>, Field<"previous", &Audit::previous>,
                            Field<"subject", &Audit::subject>>;
};

template <>
struct Table<Exposure> {
  static constexpr std::string_view name = "Exposure";
  using Fields = std::tuple<Field<"kind", &Exposure::kind>, Field<"minor", &Exposure::minor>,
                            Field<"terms", &Exposure::terms>>;
};

template <>
struct Table<Transaction> {
  static constexpr std::string_view name = "Transaction";
  using Fields =
      std::tuple<Field<"account", &Transaction::account>, Field<"currency", &Transaction::currency>,
                 Field<"destination", &Transaction::destination>,
                 Field<"expiresAt", &Transaction::expiresAt>,
                 Field<"exposures", &Transaction::exposures>, Field<"item", &Transaction::item>,
                 Field<"provider", &Transaction::provider>, Field<"quoteID", &Transaction::quoteID>,
                 Field<"schedule", &Transaction::schedule>, Field<"taskID", &Transaction::taskID>,
                 Field<"terms", &Transaction::terms>, Field<"timezone", &Transaction::timezone>,
                 Field<"totalMinor", &Transaction::totalMinor>>;
};

// The action is encoded in place as a nested object. Until a confirmation time is set its key is
// left out, so an approval with neither time has eight keys, not ten.
template <>
struct Table<Approval> {
  static constexpr std::string_view name = "Approval";
  using Fields =
      std::tuple<Field<"action", &Approval::action>, Field<"actionDigest", &Approval::actionDigest>,
                 Field<"biometricAt", &Approval::biometricAt>, Field<"code", &Approval::code>,
                 Field<"generation", &Approval::generation>, Field<"id", &Approval::id>,
                 Field<"inboundID", &Approval::inboundID>, Field<"nonce", &Approval::nonce>,
                 Field<"state", &Approval::state>,
                 Field<"textConfirmedAt", &Approval::textConfirmedAt>>;
};

template <>
struct Table<State> {
  static constexpr std::string_view name = "State";
  using Fields =
      std::tuple<Field<"approvals", &State::approvals>, Field<"audit", &State::audit>,
                 Field<"cursor", &State::cursor>, Field<"enabled", &State::enabled>,
                 Field<"generation", &State::generation>, Field<"inbound", &State::inbound>,
                 Field<"incomingTimes", &State::incomingTimes>, Field<"outgoing", &State::outgoing>,
                 Field<"outgoingTimes", &State::outgoingTimes>,
                 Field<"pilotTuneupAttempt", &State::pilotTuneupAttempt>,
                 Field<"version", &State::version>>;
};

// ---- what the tables must satisfy ----

template <typename Record, typename Member>
Member memberType(Member Record::*);
// memberType needs no definition because decltype does not evaluate the call. Deduction splits
// &Audit::at into the record Audit and the member type double, and the result is double.
template <typename F>
using MemberOf = decltype(memberType(F::member));

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// True when Table<T>::Fields names a type. The answer for a type is fixed the first time it is
// asked, so the tables must stand before any use.
template <typename T, typename = void>
struct HasTable : std::false_type {};
template <typename T>
struct HasTable<T, std::void_t<typename Table<T>::Fields>> : std::true_type {};

// Bytes outside ASCII fail whether char is signed or not: they are either negative, so below 0x20,
// or above 0x7E.
constexpr bool plainKey(std::string_view key) {
  for (const char c : key) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return !key.empty();
}

template <typename Record>
constexpr bool wellFormed() {
  // The null pointer only carries the tuple type, from which the lambda deduces the fields; no
  // tuple is ever built. The same device walks the tables when encoding and decoding.
  return []<typename... F>(std::tuple<F...>*) {
    constexpr std::array<std::string_view, sizeof...(F)> keys = {F::key...};
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!plainKey(keys[i])) return false;
      // Byte order of UTF-8 is code-point order; equal keys are not allowed.
      if (i > 0 && !(keys[i - 1] < keys[i])) return false;
    }
    // The first field opens the object, so it is always written.
    using First = std::tuple_element_t<0, std::tuple<F...>>;
    // If a record began with an absent optional, nothing would write its opening brace and the
    // output would start with the comma of the second field.
    return !IsOptional<MemberOf<First>>::value;
  }(static_cast<typename Table<Record>::Fields*>(nullptr));
}

// A misplaced or repeated key stops the build here. A new record needs its own line in this list
// and one among the decoder instances at the end.
static_assert(wellFormed<Configuration>());
static_assert(wellFormed<Inbound>());
static_assert(wellFormed<Outgoing>());
static_assert(wellFormed<Audit>());
static_assert(wellFormed<Exposure>());
static_assert(wellFormed<Transaction>());
static_assert(wellFormed<Approval>());
static_assert(wellFormed<State>());

// ---- encoding ----

template <typename Record>
void encode(CanonicalWriter& w, const Record& record);

// The overload is picked by the member's exact type. An int member would convert equally well to
// the integer, time and boolean versions and would not compile, so integer members are int64_t.
void encodeValue(CanonicalWriter& w, const std::string& value) { w.putString(value); }
void encodeValue(CanonicalWriter& w, int64_t value) { w.putInteger(value); }
void encodeValue(CanonicalWriter& w, Time value) { w.putTime(value); }
void encodeValue(CanonicalWriter& w, bool value) { w.putBoolean(value); }

// Handles are data, not checked key constants, so they go through putString. An empty map gives {}
// and a handle without times keeps its key with an empty list.
void encodeValue(CanonicalWriter& w, const TimesByHandle& map) {
  w.putChar('{');
  bool first = true;
  for (const auto& [handle, times] : map) {  // std::map: byte order is code-point order
    if (!first) w.putChar(',');
    first = false;
    w.putString(handle);
    w.putLiteral(":[");
    for (size_t i = 0; i < times.size(); ++i) {
      if (i > 0) w.putChar(',');
      w.putTime(times[i]);
    }
    w.putChar(']');
  }
  w.putChar('}');
}

// Limited to types with a table, so that any other type without an overload fails at the call. A
// nested record leads back into encode, which is why encode is declared earlier.
template <typename Record, std::enable_if_t<HasTable<Record>::value, int> = 0>
void encodeValue(CanonicalWriter& w, const Record& record) {
  encode(w, record);
}

// Elements keep their list order, so two records whose lists differ only in order have different
// encodings.
template <typename T>
void encodeValue(CanonicalWriter& w, const std::vector<T>& list) {
  w.putChar('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) w.putChar(',');
    encodeValue(w, list[i]);
    // Checkpoints follow whole records, nested exposures included, but not plain strings such as
    // the handles of a Configuration.
    if constexpr (HasTable<T>::value) w.checkpoint();
  }
  w.putChar(']');
}

template <typename F, bool First, typename Record>
void encodeField(CanonicalWriter& w, const Record& record) {
  // Both constants are arrays of the same type, so the conditional yields a reference to one of
  // them and copies nothing.
  static constexpr auto& prefix = First ? F::first : F::next;
  const auto& value = record.*F::member;
  if constexpr (IsOptional<std::decay_t<decltype(value)>>::value) {
    // An absent optional writes neither key nor comma. Each later field brings its own comma, so
    // an Inbound without a run goes straight from rowID to state.
    if (!value) return;
    w.putLiteral({prefix.data(), prefix.size()});
    encodeValue(w, *value);
  } else {
    w.putLiteral({prefix.data(), prefix.size()});
    encodeValue(w, value);
  }
}

template <typename Record>
void encode(CanonicalWriter& w, const Record& record) {
  [&]<typename First, typename... Rest>(std::tuple<First, Rest...>*) {
    // The first field supplies the opening brace. The comma fold after it runs from left to right,
    // so the output follows the order of the table.
    encodeField<First, true>(w, record);
    (encodeField<Rest, false>(w, record), ...);
  }(static_cast<typename Table<Record>::Fields*>(nullptr));
  w.putChar('}');
}

// A generous guess of the encoded size, so the buffer grows once at most.
size_t estimatedSize(const State& s) {
  // A low guess costs a reallocation, not correctness. Two outgoing and three audit records alone
  // give 512 + 520 + 780 = 1812 bytes.
  size_t size = 512 + s.outgoing.size() * 260 + s.audit.size() * 260 + s.approvals.size() * 1200;
  // An 80-byte text counts as 260 + 80 + 10 = 350 bytes; the extra eighth leaves room for
  // characters that grow when escaped.
  for (const auto& i : s.inbound) size += 260 + i.text.size() + i.text.size() / 8;
  for (const auto& a : s.approvals) {
    size += a.action.terms.size() + a.action.item.size() + a.action.schedule.size();
    for (const auto& e : a.action.exposures) size += 60 + e.terms.size();
  }
  for (const auto* map : {&s.incomingTimes, &s.outgoingTimes}) {
    // Three times under a 12-byte handle add 12 + 8 + 72 = 92 bytes.
    for (const auto& [handle, times] : *map) size += handle.size() + 8 + times.size() * 24;
  }
  return size;
}

template <typename Record>
std::string canonicalOf(const Record& record, size_t reserve = 256) {
  CanonicalWriter w(reserve);
  encode(w, record);
  return w.take();
}

// ---- decoding ----

[[noreturn]] void fail(std::string_view record, std::string_view key, std::string_view expected) {
  // Builds texts such as: Audit: "at" is not a number. With an empty key the quoted part drops
  // out, giving: Audit: is not an object. The offending value itself is not put in the message.
  std::string message(record);
  message += ": ";
  if (!key.empty()) message += "\"" + std::string(key) + "\" ";
  message += "is not ";
  message += expected;
  throw DecodeError(message);
}

// Declared ahead because the two call each other: Reader hands nested records to decodeRecord,
// which makes a new Reader for each field.
template <typename Record>
Record decodeRecord(Element element);

// Each value kind read from one element; `record` and `key` name it in errors.
struct Reader {
  // Both views are unowned; decodeRecord fills them from compile-time constants, which outlive
  // every Reader.
  std::string_view record;
  std::string_view key;

  void read(Element e, std::string& out) const {
    std::string_view value;
    if (e.get_string().get(value) != simdjson::SUCCESS) fail(record, key, "a string");
    // The view points into the parser's own buffer, so the text has to be copied before the parser
    // goes away.
    out.assign(value);
  }

  void read(Element e, int64_t& out) const {
    switch (e.type()) {
      case simdjson::dom::element_type::INT64:
        out = int64_t(e);
        return;
      case simdjson::dom::element_type::DOUBLE: {
        // A whole number written with a fraction part still names an integer.
        const double d = double(e);
        // The upper bound is exclusive because 2^63 is itself a double but no int64_t, and casting
        // it would be undefined. So 7.0 and 1e3 are read as 7 and 1000, while 7.5 is refused.
        if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
          out = static_cast<int64_t>(d);
          return;
        }
        break;
      }
      default:
        break;  // an unsigned value is above the signed range
    }
    fail(record, key, "a 64-bit integer");
  }

  void read(Element e, Time& out) const {
    switch (e.type()) {
      case simdjson::dom::element_type::DOUBLE:
        out = double(e);
        return;
      case simdjson::dom::element_type::INT64:
        // A time without a fraction arrives as an integer and is accepted. Beyond 2^53 the
        // conversion may round to the nearest double.
        out = static_cast<double>(int64_t(e));
        return;
      case simdjson::dom::element_type::UINT64:
        out = static_cast<double>(uint64_t(e));
        return;
      default:
        fail(record, key, "a number");
    }
  }

  void read(Element e, bool& out) const {
    // There is no conversion from numbers or strings: 0, 1 and "true" are all refused.
    if (e.get_bool().get(out) != simdjson::SUCCESS) fail(record, key, "a boolean");
  }

  template <typename T>
  void read(Element e, std::vector<T>& out) const {
    simdjson::dom::array array;
    if (e.get_array().get(array) != simdjson::SUCCESS) fail(record, key, "a list");
    out.clear();
    out.reserve(array.size());
    for (const Element item : array) {
      // A bad record in a list is reported under its own name, a bad plain item under the list's
      // key: a number among the handles gives Configuration: "handles" is not a string.
      if constexpr (HasTable<T>::value) {
        out.push_back(decodeRecord<T>(item));
      } else {
        // emplace_back returns the new, empty element, which read then fills in place.
        read(item, out.emplace_back());
      }
    }
  }

  void read(Element e, TimesByHandle& out) const {
    simdjson::dom::object object;
    if (e.get_object().get(object) != simdjson::SUCCESS) fail(record, key, "an object");
    // A repeated handle: only its last value counts, as for any key.
    std::map<std::string_view, Element> last;
    // Assignment replaces the earlier value before its type is looked at, so {"a":5,"a":[2]}
    // decodes to the single time 2 for a.
    for (const auto field : object) last[field.key] = field.value;
    out.clear();
    for (const auto& [handle, times] : last) {
      simdjson::dom::array array;
      if (times.get_array().get(array) != simdjson::SUCCESS) fail(record, key, "lists of times");
      // The keys of last are distinct and out was just cleared, so this creates a new, empty list
      // each time.
      auto& list = out[std::string(handle)];
      list.reserve(array.size());
      for (const Element t : array) read(t, list.emplace_back());
    }
  }

  template <typename Record, std::enable_if_t<HasTable<Record>::value, int> = 0>
  void read(Element e, Record& out) const {
    out = decodeRecord<Record>(e);
  }
};

template <typename Record>
Record decodeRecord(Element element) {
  using Fields = typename Table<Record>::Fields;
  // Only the shape of the JSON is checked from here on. Rules about values, such as those in
  // Configuration::validate, are left to the caller.
  constexpr size_t kCount = std::tuple_size_v<Fields>;
  constexpr std::string_view kName = Table<Record>::name;
  static constexpr auto kKeys = []<typename... F>(std::tuple<F...>*) {
    return std::array<std::string_view, sizeof...(F)>{F::key...};
  }(static_cast<Fields*>(nullptr));

  simdjson::dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS) fail(kName, "", "an object");
  // The last value of each known key; a missing key and null read the same.
  std::array<Element, kCount> values;
  // Says which entries of values may be read; an entry whose flag is false may be a default
  // element that refers to no document.
  std::array<bool, kCount> present{};
  // Keys may come in any order, although the encoder writes them sorted. A key that matches no
  // table entry falls through the inner loop and is dropped.
  for (const auto field : object) {
    for (size_t i = 0; i < kCount; ++i) {
      if (field.key == kKeys[i]) {
        // Overwritten by each repeat, so a later null cancels an earlier value: {"at":1,"at":null}
        // counts as missing.
        present[i] = !field.value.is_null();
        values[i] = field.value;
        break;
      }
    }
  }

  // Defaults from the struct survive only in absent optionals, which stay empty; every other
  // listed member is read or the decoding throws.
  Record record;
  [&]<typename... F>(std::tuple<F...>*) {
    size_t i = 0;
    (
        [&] {
          auto& member = record.*F::member;
          using Member = std::decay_t<decltype(member)>;
          const Reader reader{kName, F::key};
          if constexpr (IsOptional<Member>::value) {
            // emplace first puts a default value into the optional, and read then fills that
            // value.
            if (present[i]) reader.read(values[i], member.emplace());
          } else {
            // An explicit null on a required field ends here too and is reported as a missing key.
            if (!present[i]) {
              throw DecodeError(std::string(kName) + ": missing key \"" + std::string(F::key) +
                                "\"");
            }
            reader.read(values[i], member);
          }
          // Must also run when an optional was absent, since i ties each field of the fold to its
          // slot in values and present.
          ++i;
        }(),
        ...);
  }(static_cast<Fields*>(nullptr));
  return record;
}

// The caller owns the reader because root refers to the document parsed by it, which must live
// until decodeRecord has copied everything out.
template <typename Record>
Record decodeParsed(qx::support::JsonReader& reader, std::string_view text, bool padded) {
  Element root;
  // Only parsing needs translating; decodeRecord, outside the try, reports its own mismatches as
  // DecodeError already.
  try {
    root = padded ? reader.parsePadded(text) : reader.parse(text);
  } catch (const qx::support::Json::exception& error) {
    throw DecodeError(error.what());
  }
  return decodeRecord<Record>(root);
}

}  // namespace

std::string canonical(const State& state) { return canonicalOf(state, estimatedSize(state)); }
// Writes into the caller's writer and neither estimates a size nor takes the result, unlike the
// canonical functions, which each use a writer of their own.
void writeCanonical(CanonicalWriter& writer, const State& state) { encode(writer, state); }
std::string canonical(const Transaction& transaction) { return canonicalOf(transaction, 1024); }
std::string canonical(const Configuration& configuration) { return canonicalOf(configuration); }
std::string canonical(const Inbound& inbound) { return canonicalOf(inbound); }
std::string canonical(const Outgoing& outgoing) { return canonicalOf(outgoing); }
std::string canonical(const Audit& audit) { return canonicalOf(audit); }
std::string canonical(const Exposure& exposure) { return canonicalOf(exposure); }
std::string canonical(const Approval& approval) { return canonicalOf(approval, 1536); }

template <typename Record>
Record decodeText(std::string_view text) {
  qx::support::JsonReader reader;
  return decodeParsed<Record>(reader, text, false);
}

template <typename Record>
Record decodePadded(std::string_view text) {
  qx::support::JsonReader reader;
  return decodeParsed<Record>(reader, text, true);
}

// Goes back through text so that a parsed value meets the same parser and key tables as stored
// text, at the price of writing and parsing it again.
template <typename Record>
Record decode(const qx::support::Json& json) {
  std::string text;
  try {
    text = qx::support::writeJson(json);
  } catch (const std::exception& error) {
    throw DecodeError(error.what());
  }
  return decodeText<Record>(text);
}

#define ZEL_DECODERS(Record)                              \
  template Record decodeText<Record>(std::string_view);   \
  template Record decodePadded<Record>(std::string_view); \
  template Record decode<Record>(const qx::support::Json&);
// The header only declares the decoder templates, so each record must be instantiated here. One
// left out would still compile in a caller but fail to link.
ZEL_DECODERS(Configuration)
ZEL_DECODERS(Inbound)
ZEL_DECODERS(Outgoing)
ZEL_DECODERS(Audit)
ZEL_DECODERS(Exposure)
ZEL_DECODERS(Transaction)
ZEL_DECODERS(Approval)
ZEL_DECODERS(State)
#undef ZEL_DECODERS

}  // namespace zel::bridge
