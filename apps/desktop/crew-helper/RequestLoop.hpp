#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "crew-helper/Frames.hpp"
#include "crew-helper/Refusal.hpp"
#include "crew-helper/Session.hpp"
#include "platform/Desktop.hpp"
#include "support/Json.hpp"
#include "support/Queues.hpp"

namespace qx::helper {

// The status object of desktop control: whether the helper is trusted to
// control other applications' windows, asking the owner first when `prompt`
// is true. Call on the main thread only.
support::Json accessibility(platform::Desktop& desktop, bool prompt);

// The request loop on the helper's standard input and output: one request
// envelope in, one response envelope out, in order. Any malformed or
// unauthorized request ends the loop without an answer (the caller then
// stops the helper). Runs on one thread; the desktop work is handed to the
// main queue and waited for.
class RequestLoop {
 public:
  struct Dependencies {
    const Session* session = nullptr;
    Frames* input = nullptr;
    int output = 1;
    platform::Desktop* desktop = nullptr;
    support::MainLoop* mainQueue = nullptr;
    // Whether the consent file grants now; `desktop` also asks for desktop
    // control. Re-read on every call.
    std::function<bool(bool desktop)> consent;
    // The bundle allows the "account" operation.
    bool accountsEnabled = false;
    // Opens an account's app and returns its result object; empty until
    // account opening exists (the operation then ends the loop).
    std::function<support::Json(const support::Json& account)> openAccountApp;
    // Hands a request to the team engine and returns its answer object;
    // failures throw. Empty until the engine exists (relayed operations then
    // end the loop).
    std::function<support::Json(const support::Json& request)> relay;
  };

  explicit RequestLoop(Dependencies dependencies);

  // Serves `frame` (already read) and every later frame until input ends
  // cleanly (nothing returned) or a request fails (its refusal returned).
  std::optional<Refusal> run(std::optional<std::string> frame);

  // Checks one request frame, dispatches it and returns the response
  // envelope to write. Throws Refusal (or the parser's error) when the frame
  // must end the loop.
  support::Json handle(std::string_view frame);

 private:
  support::Json dispatch(const support::Json& request);
  support::Json desktopStatus(bool prompt);

  Dependencies d_;
};

}  // namespace qx::helper
