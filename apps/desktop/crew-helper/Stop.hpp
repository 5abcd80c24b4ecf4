#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "support/Queues.hpp"

namespace qx::helper {

// Time between the SIGTERM and the SIGKILL sent to registered processes.
inline constexpr std::chrono::milliseconds kKillDelay{400};

// The one way the helper ends once it runs: stop(). Shared by every thread
// that can end the helper (the start-up and request thread, the supervision
// timer, the SIGTERM handler, the socket server).
//
// Thread safety: all members may be called from any thread. stop() belongs
// on threads other than the main queue's (it waits for that queue); called
// there, it exits without waiting. The slots may be filled while another
// thread stops.
class StopState {
 public:
  // Ends the process with a status; must not return.
  using Exit = void (*)(int status);

  // `mainQueue` is drained before exiting; `exit` is std::_Exit unless a test
  // program observes the exit.
  explicit StopState(support::MainLoop& mainQueue, Exit exit = nullptr);
  StopState(const StopState&) = delete;
  StopState& operator=(const StopState&) = delete;

  // The desktop-bridge slot: how to stop the desktop bridge socket (closing
  // the listener, removing the socket file and its directory). Once stopping
  // has begun the bridge is stopped at once instead of being kept.
  void setBridge(std::function<void()> stopBridge);

  // The registry slot: the owned-process registry whose processes are
  // signalled on the way out.
  void setRegistry(std::string path);

  // The clipboard slot: how to hand what the helper holds on the clipboard
  // to the session's clipboard keeper, so that it outlives the helper. Runs
  // on the main queue after the work already there, while the registered
  // processes are signalled; it must bound its own wait.
  void setClipboard(std::function<void()> handOver);

  bool stopping() const;

  // Runs the stop sequence exactly once, then exits with status 0: stops the
  // bridge, sends SIGTERM to the registered processes, waits kKillDelay,
  // sends SIGKILL to those still alive, lets the main queue finish its
  // current work and hand the clipboard over. Every later caller blocks here
  // until that exit; no caller returns.
  [[noreturn]] void stop();

 private:
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::function<void()> stopBridge_;
  std::optional<std::string> registry_;
  std::function<void()> handOverClipboard_;
  support::MainLoop& mainQueue_;
  Exit exit_;
};

}  // namespace qx::helper
