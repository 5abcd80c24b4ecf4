// Plays the road of one owner message through the real ZelIMessageBridge in
// fixture mode, as the team engine would, and prints what crosses the
// channel: the text arrives, is polled, claimed, attached and answered; a
// booking is read back with its GO code; the owner texts GO; the request is
// completed; and the audit chain is recomputed.
//
//   zel-bridge-demo <ZelIMessageBridge> <work directory>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "chat-fixture/ChatFixture.hpp"
#include "imessage-bridge/BridgeCore/Bridge.hpp"
#include "support/Child.hpp"
#include "support/Json.hpp"
#include "support/Text.hpp"

using qx::support::Json;

namespace {

// Raised by call() just before it prints, so the printed numbers 1 to 11 match the ids main
// passes, as long as each call takes the next id.
int step = 0;

// Leaves through std::exit, which does not unwind the stack: locals of main, the child among them,
// are not destroyed on this path.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "demo failed: %s\n", why.c_str());
  std::exit(1);
}

// Long channel lines are cut for reading; the demo checks the whole answer.
std::string shortened(const std::string& line) {
  constexpr size_t kShown = 240;
  // The limit counts bytes: a line of 240 is printed whole, one of 241 is cut and ends in "...
  // (241 bytes)".
  if (line.size() <= kShown) return line;
  return qx::support::text::utf16Prefix(line, kShown) + "... (" + std::to_string(line.size()) + " bytes)";
}

// One request and its answer, printed with what it means.
Json call(qx::support::Child& bridge, const std::string& id, const std::string& method,
          const Json& params, const char* meaning) {
  Json request{{"id", id}, {"method", method}};
  // A caller passes nullptr for a method without parameters; it becomes a JSON null and the key is
  // left out altogether.
  if (!params.is_null()) request["params"] = params;
  const std::string line = qx::support::writeJson(request);
  bridge.send(line);
  // Requests go in lock step, one line out and one line back, so the next line received belongs to
  // this request.
  const auto answer = bridge.receive();
  if (!answer) fail("the bridge did not answer " + method);
  std::printf("\n%d. %s\n   -> %s\n   <- %s\n", ++step, meaning, shortened(line).c_str(),
              shortened(*answer).c_str());
  // The exchange is already printed by now, so a refused request still shows its answer before the
  // demo stops. Looking up a key in a const Json needs the key to exist, hence the test for
  // "error" before "result" is read.
  const Json parsed = qx::support::parseJson(*answer);
  if (parsed.contains("error")) fail(method + ": " + parsed["error"].get<std::string>());
  return parsed["result"];
}

// Writes straight to the database file and sends nothing over the channel. The bridge learns of
// the text only from a later poll, so callers wait with waitForNextRead() first.
void ownerTexts(zel::fixture::ChatFixture& db, int64_t chat, int64_t handle, const std::string& text) {
  zel::fixture::Message m;
  m.text = text;
  m.at = zel::bridge::systemNow();
  db.addMessage(chat, handle, m);
  std::printf("\n   (the owner texts \"%s\"; Messages writes it into its database)\n", text.c_str());
}

// The bridge reads the database at most every two seconds.
void waitForNextRead() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zel-bridge-demo <ZelIMessageBridge> <work directory>\n");
    return 2;
  }
  const std::string program = argv[1];
  const std::string work = argv[2];
  const std::string database = zel::fixture::ChatFixture::createDefault(work + "/fixture");
  auto db = zel::fixture::ChatFixture::open(database);
  const std::string owner(zel::fixture::kDefaultHandle);
  // Both lookups count on createDefault having stored this handle and its direct chat; the two ids
  // address both owner texts below.
  const int64_t handle = *db.findHandle(owner, zel::fixture::Service::kIMessage);
  const int64_t chat = *db.findDirectChat(handle, zel::fixture::Service::kIMessage);

  std::printf("Synthetic Messages database: %s\n", database.c_str());
  std::printf("$ ZelIMessageBridge --stdio --fixture <database> --state-dir <work>/state\n");
  qx::support::Child bridge(program,
                            {"--stdio", "--fixture", database, "--state-dir", work + "/state"});

  call(bridge, "1", "status", nullptr, "Status: enabled, dry runs only, nothing admitted yet.");
  // Must come before the first owner text: a row written earlier would count as already seen and
  // never be admitted.
  call(bridge, "2", "poll", nullptr,
       "First poll: the bridge starts at the newest row; earlier messages are never replayed.");
  ownerTexts(db, chat, handle, "Book a table for two at Harbor Bistro tonight at 7");
  waitForNextRead();
  const Json polled = call(bridge, "3", "poll", nullptr, "Poll: the owner's text is admitted as a pending request.");
  if (polled["events"].empty()) fail("the owner's text was not admitted");
  // This id names the request in claim, attach, reply, prepare and complete.
  const std::string request = polled["events"][0]["id"].get<std::string>();

  call(bridge, "4", "claim", Json{{"id", request}}, "Claim: the engine reserves the request.");
  call(bridge, "5", "attach", Json{{"id", request}, {"runID", "run-demo-1"}},
       "Attach: the engine's run is bound to it.");
  call(bridge, "6", "reply", Json{{"id", request}, {"key", "ack"}, {"text", "On it \u2014 checking tables."}},
       "Reply: recorded as a dry run (no live sends in fixture mode); the dash became a comma.");

  // Drops the fraction and adds 240, so 1800000000.7 gives 1800000240.
  const double expires = std::floor(zel::bridge::systemNow()) + 240;
  // Used twice: sent to the bridge for approval, and decoded here to print the read-back. Amounts
  // are in minor units, so 2500 with USD is 25 dollars.
  const Json action{
      {"taskID", "run-demo-1"},
      {"provider", "Harbor Bistro"},
      {"account", "owner@example.com"},
      {"destination", "Table for 2, window"},
      {"item", "Dinner reservation"},
      {"schedule", "Tonight 19:00"},
      {"timezone", "America/New_York"},
      {"totalMinor", 2500},
      {"currency", "USD"},
      {"exposures", Json::array({Json{{"kind", "deposit"}, {"minor", 2500}, {"terms", "Charged now, credited to the bill"}},
                                 Json{{"kind", "hold"}, {"minor", 0}, {"terms", "No card hold"}},
                                 Json{{"kind", "cancellation"}, {"minor", 2500}, {"terms", "Deposit kept within 24 hours"}},
                                 Json{{"kind", "no_show"}, {"minor", 5000}, {"terms", "Charged if nobody arrives"}}})},
      {"terms", "Deposit applies to the final bill."},
      {"quoteID", "HB-2026-1216-7"},
      {"expiresAt", expires}};
  const Json approval = call(bridge, "7", "prepare", Json{{"id", request}, {"action", action}},
                             "Prepare: the exact booking is validated, bound by digest, and read back "
                             "to the owner with a one-time GO code.");
  const std::string code = approval["code"].get<std::string>();
  // The answer supplies only the code; the text shown is rebuilt from the same action with the
  // bridge's own wording.
  zel::bridge::Transaction transaction = zel::bridge::decode<zel::bridge::Transaction>(action);
  std::printf("\n   Read-back sent to the owner (dry run):\n");
  std::string text = transaction.readback() + "\n" + std::string(zel::bridge::texts::kReplyGo) +
                     code + std::string(zel::bridge::texts::kToConfirm) + transaction.amount() + ".";
  // Prints one prefixed line per turn. For "a\nb" the first turn prints a and moves start to 2;
  // the second finds no newline, substr stops at the end of the text, and the loop breaks after b.
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    std::printf("   | %s\n", text.substr(start, end - start).c_str());
    if (end == std::string::npos) break;
    start = end + 1;
  }

  // The code exists only once prepare has answered, so this text cannot be written earlier.
  ownerTexts(db, chat, handle, "GO " + code);
  waitForNextRead();
  call(bridge, "8", "poll", nullptr,
       "Poll: the GO text confirms the approval by text only; it creates no request.");
  call(bridge, "9", "status", nullptr,
       "Status: the approval waits for the owner's review and Touch ID on the Mac, which the "
       "channel cannot reach.");
  call(bridge, "10", "complete", Json{{"id", request}}, "Complete: the request is closed and its text erased.");
  const Json audit = call(bridge, "11", "audit", nullptr, "Audit: digests and decisions, never message text.");

  // The chain starts from 64 zeros, and each entry's hash covers the hash before it. The second
  // entry must therefore name the first one's recomputed hash, and a changed or dropped earlier
  // entry shows up here. The list has to begin at the very first entry.
  std::string previous(64, '0');
  for (const auto& entry : audit) {
    const std::string hash = zel::bridge::auditHash(previous, entry["at"].get<double>(),
                                                    entry["event"].get<std::string>(),
                                                    entry["subject"].get<std::string>());
    if (entry["previous"] != previous || entry["hash"] != hash) fail("the audit chain is broken");
    previous = hash;
  }
  std::printf("\nAudit chain recomputed: %zu entries, intact.\n", audit.size());
  std::printf("Events:");
  for (const auto& entry : audit) std::printf(" %s", entry["event"].get<std::string>().c_str());
  std::printf("\n");

  // End of input is what makes the bridge finish, so it has to come before the wait.
  bridge.closeInput();
  const int status = bridge.wait();
  // An exit code is meaningful only after a normal exit, so a bridge ended by a signal is caught
  // by the first test.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the bridge did not exit cleanly");
  std::printf("The bridge exited with status 0 at the end of its input.\n");
  return 0;
}
