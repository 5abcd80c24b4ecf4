/*
 * Checks how readHandshake turns one JSON frame and the real parent's process id into a Session,
 * or throws. The tests build on one good frame from valid(): the first reads it and two accepted
 * variants, the second breaks one field at a time, so that a refusal can be put down to that
 * change. Text that is not a JSON object is tried last.
 */
#include "crew-helper/Handshake.hpp"

#include <gtest/gtest.h>

#include "crew-helper/Refusal.hpp"
#include "support/Json.hpp"

namespace qx::helper {
namespace {

using support::Json;

// Used both in the frame and as the second argument of readHandshake, because the two must agree.
constexpr int32_t kParent = 4321;

// Returns a new object on each call, so a case's change cannot leak into the next. The registry
// path is relative and "extra" is unknown, and both are accepted.
Json valid() {
  return Json{{"protocolVersion", 1},
              {"token", std::string(64, 't')},
              {"generation", 9},
              {"dataDir", "/data"},
              {"ownedRegistry", "relative/owned.jsonl"},
              {"instanceId", std::string(32, 'i')},
              {"parentPid", kParent},
              {"extra", "ignored"}};
}

TEST(Handshake, ValidFrameFixesTheSession) {
  const Session session = readHandshake(valid().dump(), kParent);
  EXPECT_EQ(session.token, std::string(64, 't'));
  EXPECT_EQ(session.generation, 9u);
  EXPECT_EQ(session.dataDir, "/data");
  EXPECT_EQ(session.ownedRegistry, "relative/owned.jsonl");
  EXPECT_EQ(session.instanceId, std::string(32, 'i'));
  EXPECT_EQ(session.parentPid, kParent);
  // Lengths count characters: 64 two-byte characters are a 64-character token.
  Json wide = valid();
  std::string token;
  // Makes 128 bytes, which a check on the byte length would refuse.
  for (int i = 0; i < 64; ++i) token += "\xC3\xA9";
  wide["token"] = token;
  EXPECT_NO_THROW(readHandshake(wide.dump(), kParent));
  Json floatGeneration = valid();
  // A whole number written as a float passes for the generation, while protocolVersion 1.0 is
  // refused below.
  floatGeneration["generation"] = 9.0;
  EXPECT_EQ(readHandshake(floatGeneration.dump(), kParent).generation, 9u);
}

TEST(Handshake, EveryRuleRefuses) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  // The parent beyond 32 bits is 4294967296 + 4321 = 4294971617, whose low 32 bits are 4321 again.
  // Narrowing the value before comparing it would accept the wrong parent.
  const std::vector<Case> cases = {
      {"protocol 2", [](Json& f) { f["protocolVersion"] = 2; }},
      {"protocol 1.0", [](Json& f) { f["protocolVersion"] = 1.0; }},
      {"protocol missing", [](Json& f) { f.erase("protocolVersion"); }},
      {"token of 63", [](Json& f) { f["token"] = std::string(63, 't'); }},
      {"token of 65", [](Json& f) { f["token"] = std::string(65, 't'); }},
      {"token not a string", [](Json& f) { f["token"] = 1; }},
      {"generation negative", [](Json& f) { f["generation"] = -1; }},
      {"generation fractional", [](Json& f) { f["generation"] = 9.5; }},
      {"generation as text", [](Json& f) { f["generation"] = "9"; }},
      {"relative data directory", [](Json& f) { f["dataDir"] = "data"; }},
      {"empty data directory", [](Json& f) { f["dataDir"] = ""; }},
      {"registry missing", [](Json& f) { f.erase("ownedRegistry"); }},
      {"instance of 31", [](Json& f) { f["instanceId"] = std::string(31, 'i'); }},
      {"instance of 33", [](Json& f) { f["instanceId"] = std::string(33, 'i'); }},
      {"another parent", [](Json& f) { f["parentPid"] = kParent + 1; }},
      {"parent beyond 32 bits", [](Json& f) { f["parentPid"] = 4294967296LL + kParent; }},
      {"parent as text", [](Json& f) { f["parentPid"] = "4321"; }},
      // Paths and values that C calls would cut at a NUL.
      {"NUL in the data directory", [](Json& f) { f["dataDir"] = std::string("/data\0/x", 8); }},
      {"NUL in the registry", [](Json& f) { f["ownedRegistry"] = std::string("a\0b", 3); }},
      {"NUL in the instance", [](Json& f) { f["instanceId"] = std::string(31, 'i') + '\0'; }},
  };
  // Frames with integers outside 64 bits are read, and fail on that field.
  for (const char* field : {"protocolVersion", "generation", "parentPid"}) {
    SCOPED_TRACE(field);
    std::string text = valid().dump();
    const std::string key = std::string("\"") + field + "\":";
    // The number is too large for a Json integer, so the text is edited instead. The value starts
    // right after the key and ends before the next comma or brace: "generation":9, keeps its comma
    // and only the 9 is replaced.
    const size_t at = text.find(key) + key.size();
    text.replace(at, text.find_first_of(",}", at) - at, "123456789012345678901234567890");
    EXPECT_THROW(readHandshake(text, kParent), Refusal);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json frame = valid();
    c.change(frame);
    EXPECT_THROW(readHandshake(frame.dump(), kParent), Refusal);
  }
  // Text that does not parse may throw any type, but JSON of the wrong shape must give a Refusal.
  EXPECT_ANY_THROW(readHandshake("", kParent));
  EXPECT_ANY_THROW(readHandshake("not json", kParent));
  EXPECT_THROW(readHandshake("[1,2]", kParent), Refusal);
}

}  // namespace
}  // namespace qx::helper
