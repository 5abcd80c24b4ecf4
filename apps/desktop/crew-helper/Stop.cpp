#include "crew-helper/Stop.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "crew-helper/OwnedRegistry.hpp"

namespace qx::helper {

namespace {

// Threads other than the one finishing the stop end here: they wait for the
// exit without touching anything else.
[[noreturn]] void parkForever() {
  for (;;) ::pause();
}

}  // namespace

StopState::StopState(support::MainLoop& mainQueue, Exit exit)
    : mainQueue_(mainQueue), exit_(exit != nullptr ? exit : &std::_Exit) {}

void StopState::setBridge(std::function<void()> stopBridge) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      stopBridge_ = std::move(stopBridge);
      return;
    }
  }
  if (stopBridge) stopBridge();
}

void StopState::setRegistry(std::string path) {
  std::lock_guard lock(mutex_);
  registry_ = std::move(path);
}

void StopState::setClipboard(std::function<void()> handOver) {
  std::lock_guard lock(mutex_);
  handOverClipboard_ = std::move(handOver);
}

bool StopState::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void StopState::stop() {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    parkForever();
  }
  stopping_ = true;
  std::function<void()> stopBridge = std::move(stopBridge_);
  stopBridge_ = nullptr;
  lock.unlock();

  // Nothing may keep the helper from exiting: a failing step is passed over.
  try {
    if (stopBridge) stopBridge();
  } catch (...) {
  }

  lock.lock();
  const std::optional<std::string> registry = registry_;
  std::function<void()> handOverClipboard = std::move(handOverClipboard_);
  lock.unlock();
  // Desktop calls belong to the main thread: queued behind the work in
  // progress there (no new work comes once the bridge is closed), it runs
  // while the registered processes are given time to end.
  const auto handOver = [handOverClipboard] {
    try {
      if (handOverClipboard) handOverClipboard();
    } catch (...) {
    }
  };
  const bool onMain = mainQueue_.onLoop();
  if (!onMain) mainQueue_.post(handOver);
  if (registry) {
    try {
      stopRegistered(*registry, SIGTERM);
      std::this_thread::sleep_for(kKillDelay);
      stopRegistered(*registry, SIGKILL);
    } catch (...) {
    }
  }

  // On the main queue's own thread there is no other work in progress to
  // wait for, and waiting would never end.
  if (onMain) {
    handOver();
  } else {
    mainQueue_.drain();
  }
  exit_(0);
  std::_Exit(0);  // an exit hook that returned
}

}  // namespace qx::helper
