/*
 * Turns the text of the first frame into a Session, or throws at the first field that does not
 * fit. The text is parsed into one JSON object, and small lookup helpers fetch each member and
 * refuse a missing one or a wrong type. Values are copied into the session as they pass, so a
 * caller gets either a fully checked session or an exception, never a half-filled one.
 */
#include "crew-helper/Handshake.hpp"

#include "crew-helper/Frames.hpp"
#include "crew-helper/JsonFields.hpp"
#include "crew-helper/Refusal.hpp"

namespace qx::helper {

namespace {

constexpr const char* kDataDir = "dataDir";
constexpr const char* kOwnedRegistry = "ownedRegistry";
constexpr const char* kInstanceId = "instanceId";
constexpr const char* kParentPid = "parentPid";

// Characters, not bytes: UTF-8 continuation bytes do not count.
size_t characters(const std::string& text) {
  size_t count = 0;
  // The top two bits of a continuation byte are 10. For the bytes C3 A9 (one accented letter), C3
  // & C0 is C0 and counts, A9 & C0 is 80 and does not, so the result is 1.
  for (const unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// The reference points into `frame`, so it is good only while that object lives and is unchanged;
// readHandshake copies it at once.
const std::string& stringMember(const support::Json& frame, const char* name) {
  const auto found = frame.find(name);
  if (found == frame.end() || !found->is_string()) throw Refusal(reason::kInvalidHandshake);
  return found->get_ref<const std::string&>();
}

// A string that goes on to a C call (a path, an environment value): a NUL
// inside would silently cut it there.
const std::string& cStringMember(const support::Json& frame, const char* name) {
  const std::string& value = stringMember(frame, name);
  if (value.find('\0') != std::string::npos) throw Refusal(reason::kInvalidHandshake);
  return value;
}

const support::Json& member(const support::Json& frame, const char* name) {
  const auto found = frame.find(name);
  if (found == frame.end()) throw Refusal(reason::kInvalidHandshake);
  return *found;
}

}  // namespace

Session readHandshake(std::string_view text, int32_t parentPid) {
  const support::Json frame = object(text);
  Session session;

  const support::Json& version = member(frame, key::kProtocolVersion);
  // The type is tested first, so 1.0 or "1" is refused and not converted.
  if (!version.is_number_integer() || version.get<int64_t>() != kProtocolVersion) {
    throw Refusal(reason::kInvalidHandshake);
  }
  session.protocolVersion = kProtocolVersion;

  session.token = stringMember(frame, key::kToken);
  if (characters(session.token) != kTokenLength) throw Refusal(reason::kInvalidHandshake);

  // Unlike the version, a whole number written as a float is accepted here, so 7.0 gives
  // generation 7.
  const auto generation = uint64Number(member(frame, key::kGeneration));
  if (!generation) throw Refusal(reason::kInvalidHandshake);
  session.generation = *generation;

  session.dataDir = cStringMember(frame, kDataDir);
  if (session.dataDir.empty() || session.dataDir.front() != '/') {
    throw Refusal(reason::kInvalidHandshake);
  }

  session.ownedRegistry = cStringMember(frame, kOwnedRegistry);

  session.instanceId = cStringMember(frame, kInstanceId);
  if (characters(session.instanceId) != kInstanceIdLength) throw Refusal(reason::kInvalidHandshake);

  // The sender must name the process that is the parent now; a pid outside 32 signed bits is
  // refused before the comparison.
  const auto parent = int32Integer(member(frame, kParentPid));
  if (!parent || *parent != parentPid) throw Refusal(reason::kInvalidHandshake);
  session.parentPid = *parent;
  return session;
}

}  // namespace qx::helper
