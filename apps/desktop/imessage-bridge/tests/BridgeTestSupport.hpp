#pragma once

// A running engine over a synthetic Messages database, a private state
// directory, a clock the test moves and a sender that records what it sends.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "BridgeErrorOf.hpp"
#include "chat-fixture/ChatFixture.hpp"
#include "imessage-bridge/BridgeCore/Bridge.hpp"
#include "support/Crypto.hpp"
#include "support/testing/TempDir.hpp"

namespace zel::bridge::testing {

inline constexpr const char* kOwner = "+15555550100";
inline constexpr const char* kOther = "+15555550199";

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = Configuration();
    sent_.clear();
    senderFails_ = false;
    temp_ = std::make_unique<qx::support::testing::TempDir>("qx-engine");
    root_ = temp_->path();
    stateDir_ = root_ + "/state";
    db_ = std::make_unique<fixture::ChatFixture>(
        fixture::ChatFixture::create(root_ + "/chat.fixture.sqlite"));
    ownerHandle_ = db_->addHandle(kOwner, fixture::Service::kIMessage);
    ownerChat_ = db_->addChat(fixture::Service::kIMessage, {ownerHandle_});
    otherHandle_ = db_->addHandle(kOther, fixture::Service::kIMessage);
    otherChat_ = db_->addChat(fixture::Service::kIMessage, {otherHandle_});
  }

  void TearDown() override {
    bridge_.reset();
    temp_.reset();
  }

  // Pairs once (keeping the generation across restarts) and starts an engine.
  Bridge& start(std::string_view mode = "self", std::vector<std::string> handles = {kOwner},
                bool liveSend = false) {
    bridge_.reset();
    if (config_.generation.empty()) config_ = Configuration::create(mode, handles, now_);
    bridge_ = std::make_unique<Bridge>(
        config_, std::make_unique<StateStore>(stateDir_, key_),
        std::make_unique<ChatStore>(db_->path(), config_), liveSend, [this] { return now_; },
        [this](const std::string& handle, const std::string& body) {
          sent_.emplace_back(handle, body);
          if (senderFails_) throw std::runtime_error("Messages refused");
        });
    return *bridge_;
  }

  // Stops the engine so the test can read or rewrite its ledger.
  State stopAndLoad() {
    bridge_.reset();
    StateStore store(stateDir_, key_);
    return store.load(config_.generation);
  }
  void saveLedger(const State& state) {
    bridge_.reset();
    StateStore store(stateDir_, key_);
    store.save(state);
  }

  int64_t message(const std::string& text, double age = 0, bool fromMe = false,
                  std::optional<std::string> sentFrom = std::nullopt, bool other = false) {
    fixture::Message m;
    m.text = text;
    m.at = now_ - age;
    m.fromMe = fromMe;
    m.sentFrom = std::move(sentFrom);
    return db_->addMessage(other ? otherChat_ : ownerChat_, other ? otherHandle_ : ownerHandle_, m);
  }

  // A reading poll: two seconds after the previous one.
  std::vector<Inbound> poll() {
    now_ += 2;
    return bridge_->poll();
  }

  // Pairs, takes the first poll (which only sets the cursor) and returns the engine.
  Bridge& startPolled(std::string_view mode = "self", std::vector<std::string> handles = {kOwner},
                      bool liveSend = false) {
    Bridge& bridge = start(mode, std::move(handles), liveSend);
    poll();
    return bridge;
  }

  // Admits one message and returns its request id.
  std::string admit(const std::string& text) {
    message(text);
    const auto pending = poll();
    EXPECT_FALSE(pending.empty());
    return pending.empty() ? "" : pending.back().id;
  }

  std::vector<std::string> events(size_t from = 0) const {
    std::vector<std::string> out;
    const auto& audit = bridge_->state().audit;
    for (size_t i = from; i < audit.size(); ++i) out.push_back(audit[i].event);
    return out;
  }
  std::vector<std::string> eventsAfter(size_t mark) const { return events(mark); }
  size_t mark() const { return bridge_->state().audit.size(); }

  std::string requestId(const std::string& guid) const {
    return digest(config_.generation + "|" + guid);
  }

  // A fresh directory for each SetUp: some tests re-run TearDown and SetUp.
  std::unique_ptr<qx::support::testing::TempDir> temp_;
  std::string root_, stateDir_;
  std::unique_ptr<fixture::ChatFixture> db_;
  int64_t ownerHandle_ = 0, ownerChat_ = 0, otherHandle_ = 0, otherChat_ = 0;
  Time now_ = 1800000000;
  qx::support::Bytes key_ = qx::support::randomBytes(32);
  Configuration config_;
  std::unique_ptr<Bridge> bridge_;
  std::vector<std::pair<std::string, std::string>> sent_;
  bool senderFails_ = false;
};

}  // namespace zel::bridge::testing
