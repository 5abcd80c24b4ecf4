// Round trips through the real ZelIMessageBridge in fixture mode over pipes,
// beside the floor of the same JSON lines echoed through a pipe by cat.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "chat-fixture/ChatFixture.hpp"
#include "common/RatioMain.hpp"
#include "support/Child.hpp"
#include "support/Json.hpp"

namespace {

using qx::support::Child;
using qx::support::Json;

// The program under test, found in the bench binary directory that the build passes in as a macro.
const std::string kBridge = std::string(QX_BENCH_BIN_DIR) + "/ZelIMessageBridge";

// One bridge for the whole run, with one claimed request to reply to.
class Session {
 public:
  Session() {
    std::string pattern = "/tmp/zel-channel-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::exit(1);
    root_ = pattern;
    const std::string database = zel::fixture::ChatFixture::createDefault(root_ + "/fx");
    bridge_ = std::make_unique<Child>(
        kBridge, std::vector<std::string>{"--stdio", "--fixture", database, "--state-dir", root_ + "/state"});
    // Poll once before the message goes in, and wait for the answer, so that the bridge has done
    // its first read and the message arrives as something new.
    ask(R"({"id":"0","method":"poll"})");
    auto db = zel::fixture::ChatFixture::open(database);
    const int64_t handle = *db.findHandle("+15555550100", zel::fixture::Service::kIMessage);
    zel::fixture::Message m;
    m.text = "Book a table for two at 7";
    m.at = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
    db.addMessage(*db.findDirectChat(handle, zel::fixture::Service::kIMessage), handle, m);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const Json polled = qx::support::parseJson(ask(R"({"id":"1","method":"poll"})"));
    request_ = polled["result"]["events"][0]["id"];
    ask(R"({"id":"2","method":"claim","params":{"id":")" + request_ + R"("}})");
    // Send the reply once here, untimed: BM_Reply then repeats a key the bridge has already been
    // given, from its first iteration on.
    ask(replyLine());
  }
  ~Session() {
    // End the child before deleting the directory that holds its database and state; left to the
    // member's own destructor, it would outlive the files.
    bridge_.reset();
    std::filesystem::remove_all(root_);
  }
  std::string ask(const std::string& line) {
    bridge_->send(line);
    // One line out, one line in, so answers stay matched to requests. A missing answer becomes an
    // empty string, which roundTrips counts as a failure.
    return bridge_->receive().value_or("");
  }
  std::string replyLine() const {
    // The id is pasted in without JSON escaping, so it must hold no quotes or backslashes. The key
    // and text stay fixed, which makes each call's line identical.
    return R"({"id":"r","method":"reply","params":{"id":")" + request_ + R"(","key":"k","text":"On it."}})";
  }

 private:
  std::string root_;
  std::unique_ptr<Child> bridge_;
  std::string request_;
};

Session& session() {
  // Built on first use, so a run filtered down to BM_EchoFloor skips the set-up and its sleep of
  // 2.1 seconds.
  static Session instance;
  return instance;
}

void roundTrips(benchmark::State& state, const std::string& line) {
  Session& s = session();
  for (auto _ : state) {
    const std::string answer = s.ask(line);
    if (answer.empty() || answer.find("\"error\"") != std::string::npos) {
      state.SkipWithError(("bad answer: " + answer).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Status(benchmark::State& state) { roundTrips(state, R"({"id":"s","method":"status"})"); }
// Wall time, because the work happens in the child process; this also adds the "/real_time" suffix
// that main looks up.
BENCHMARK(BM_Status)->UseRealTime();

void BM_Claim(benchmark::State& state) {
  roundTrips(state, R"({"id":"c","method":"claim","params":{"id":"no-such-request"}})");
}
BENCHMARK(BM_Claim)->UseRealTime();

// The same key again: the bridge answers from its ledger without a new send.
void BM_Reply(benchmark::State& state) { roundTrips(state, session().replyLine()); }
BENCHMARK(BM_Reply)->UseRealTime();

// The floor: the same line through a pipe and back by a trivial program.
void BM_EchoFloor(benchmark::State& state) {
  Child echo("/bin/cat", {});
  // The same bytes as BM_Status sends; the claim and reply lines are longer, so their ratios also
  // include that difference.
  const std::string line = R"({"id":"s","method":"status"})";
  for (auto _ : state) {
    echo.send(line);
    if (!echo.receive()) {
      state.SkipWithError("cat stopped");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoFloor)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qx::bench::runWithRatios(argc, argv,
                                  {{"BM_Status/real_time", "BM_EchoFloor/real_time"},
                                   {"BM_Claim/real_time", "BM_EchoFloor/real_time"},
                                   {"BM_Reply/real_time", "BM_EchoFloor/real_time"}});
}
