#pragma once

// The team engine's channel: one JSON request per line on standard input,
// exactly one JSON answer per line on standard output, in order.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "imessage-bridge/BridgeCore/Bridge.hpp"
#include "support/Queues.hpp"

namespace zel::bridge::program {

namespace messages {
inline constexpr std::string_view kInvalidRpc = "Invalid bridge RPC.";
inline constexpr std::string_view kConfigurationChanged =
    "Owner configuration changed. Bridge revoked; re-onboard.";
inline constexpr std::string_view kMissingArgument = "Missing bridge argument.";
inline constexpr std::string_view kMissingTransaction = "Missing exact transaction.";
inline constexpr std::string_view kPilotOnly = "Local pilot operator action only.";
inline constexpr std::string_view kUnsupportedMethod =
    "Unsupported bridge method. Native biometric completion and payment execution are not "
    "renderer commands.";
inline constexpr std::string_view kOperationFailed =
    "Native operation failed. No retry or completion claimed.";
inline constexpr std::string_view kFixtureMissing = "Synthetic fixture file missing.";
inline constexpr std::string_view kFixtureRefused =
    "Fixture must be a marked synthetic chat.fixture.sqlite, never the Messages store.";
inline constexpr std::string_view kLiveReadRequired =
    "Live chat.db reads require QX_ZEL_IMESSAGE_LIVE_READ=1 and explicit onboarding.";
}  // namespace messages

inline constexpr size_t kMaxRequestBytes = 65536;
inline constexpr std::string_view kFixtureDigest = "fixture";

// Answers one request line. Call it on the engine queue only.
class Channel {
 public:
  // `configDigest` is the digest of config.json taken at start ("fixture"
  // in fixture runs, which never compare it); `fixtureFlag` is reported by
  // "status" in fixture runs only.
  Channel(Bridge& bridge, std::string configURL, std::string configDigest, bool fixtureRun,
          std::shared_ptr<std::atomic<bool>> fixtureFlag);

  // The answer bytes for one request line (line end already removed),
  // without the final line feed. Never throws.
  std::string handle(std::string_view line);

 private:
  qx::support::Json dispatch(const std::string& method, const qx::support::Json& params);
  // Whether config.json still has the digest taken at start; throws when it
  // cannot be read at all.
  bool pairingUnchanged() const;

  Bridge& bridge_;
  std::string configURL_;
  std::string configDigest_;
  bool fixtureRun_;
  std::shared_ptr<std::atomic<bool>> fixtureFlag_;
};

// `digest` of the file's bytes read as UTF-8 text (invalid sequences
// replaced). Throws std::system_error when it cannot be read.
std::string configurationDigest(const std::string& configURL);

// Reads lines from `input` until end of input, runs each through `channel`
// on `engineQueue` (waiting for it) and writes each answer and a line feed
// to `output` in one write. False when an answer could not be written.
bool serve(int input, int output, Channel& channel, qx::support::SerialQueue& engineQueue);

}  // namespace zel::bridge::program
