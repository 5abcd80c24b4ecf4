// One channel request line against a real engine over a synthetic Messages
// database: the handler always answers with exactly one JSON object that
// holds an "id" and either "result" or "error", and never throws.
// max_len: 65538
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "FuzzScratch.hpp"
#include "chat-fixture/ChatFixture.hpp"
#include "imessage-bridge/BridgeCore/Bridge.hpp"
#include "imessage-bridge/ZelIMessageBridge/Channel.hpp"
#include "support/Crypto.hpp"
#include "support/Json.hpp"

namespace {

using namespace zel::bridge;

// An engine over a private state directory, started again whenever an input
// stopped it, and now and then so that its ledger stays small.
class Engine {
 public:
  Engine() {
    const std::string root = qx::fuzz::scratchDirectory();
    const std::string database = zel::fixture::ChatFixture::createDefault(root + "/fx");
    config_ = Configuration::create("self", {"+15555550100"}, now_);
    database_ = database;
    state_ = root + "/state";
    restart();
  }

  program::Channel& channel() {
    if (!bridge_->state().enabled || ++served_ % kRestartEvery == 0) restart();
    return *channel_;
  }

 private:
  void restart() {
    channel_.reset();
    bridge_.reset();
    std::filesystem::remove_all(state_);
    bridge_ = std::make_unique<Bridge>(
        config_, std::make_unique<StateStore>(state_, qx::support::randomBytes(32)),
        std::make_unique<ChatStore>(database_, config_), false, [this] { return now_ += 3; },
        nullptr);
    channel_ = std::make_unique<program::Channel>(
        *bridge_, state_ + "/config.json", std::string(program::kFixtureDigest), true, nullptr);
  }

  static constexpr uint64_t kRestartEvery = 2000;
  uint64_t served_ = 0;
  Time now_ = 1800000000;
  Configuration config_;
  std::string database_;
  std::string state_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<program::Channel> channel_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Engine engine;
  const std::string answer =
      engine.channel().handle(std::string_view(reinterpret_cast<const char*>(data), size));
  const qx::support::Json json = qx::support::parseJson(answer);  // throws (and fails) if not JSON
  if (!json.is_object() || !json.contains("id") ||
      json.contains("result") == json.contains("error")) {
    std::abort();
  }
  return 0;
}
