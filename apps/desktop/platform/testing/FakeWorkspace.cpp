/*
 * Simulates launching applications and bringing them to the front, using descriptions the test
 * installs. Opening a location starts the matching application's run clock, may add its windows,
 * and reports the outcome at once, after a delay on another thread, or not at all. Later queries
 * compare that run clock with the steady clock. The desktop calls also record their thread, so a
 * test can check where they came from.
 */
#include "platform/testing/FakeWorkspace.hpp"

namespace qx::platform::testing {

FakeWorkspace::~FakeWorkspace() {
  // Waits for delayed completions to finish, so destruction can take as long as the longest delay
  // still running.
  for (auto& thread : pending_) thread.join();
}

// Takes no lock itself: the caller must already hold the mutex.
void FakeWorkspace::called() { callThreads_.push_back(std::this_thread::get_id()); }

void FakeWorkspace::install(const std::string& bundleIdentifier, Application application) {
  std::lock_guard lock(mutex_);
  applications_[bundleIdentifier] = std::move(application);
}

void FakeWorkspace::setFrontmost(std::optional<std::string> bundleIdentifier) {
  std::lock_guard lock(mutex_);
  frontmost_ = std::move(bundleIdentifier);
}

void FakeWorkspace::addWindow(OnScreenWindow window) {
  std::lock_guard lock(mutex_);
  windows_.push_back(window);
}

std::optional<std::string> FakeWorkspace::applicationLocation(const std::string& bundleIdentifier) {
  std::lock_guard lock(mutex_);
  called();
  const auto found = applications_.find(bundleIdentifier);
  if (found == applications_.end()) return std::nullopt;
  return found->second.location;
}

void FakeWorkspace::openApplication(const std::string& location, bool activates,
                                    std::function<void(OpenOutcome)> completion) {
  std::unique_lock lock(mutex_);
  called();
  opened_.push_back({location, activates});
  const Application* application = nullptr;
  for (const auto& [id, candidate] : applications_) {
    if (candidate.location != location) continue;
    application = &candidate;
    // Only the first open sets the start time. With runsAfter at 200 ms, a second open at 100 ms
    // leaves the application starting at 200 ms, not 300.
    if (!candidate.neverRuns && !runsAt_.count(id)) {
      runsAt_[id] = std::chrono::steady_clock::now() + candidate.runsAfter;
    }
  }
  if (application == nullptr) {
    lock.unlock();
    completion(OpenOutcome{std::nullopt, OpenError{"FakeWorkspace", 2}});
    return;
  }
  // The completion is dropped, but the open is already recorded and the run clock may be ticking.
  if (application->never) return;
  const OpenOutcome outcome = application->outcome;
  if (outcome.pid) {
    // Windows appear during the call itself, even when the completion is delayed, and opening
    // again adds them again.
    for (const auto& window : application->windows) windows_.push_back(window);
  }
  if (application->delay.count() == 0) {
    // Unlocked first so that the completion can call this object again.
    lock.unlock();
    completion(outcome);
    return;
  }
  // The thread gets its own copies of the delay and outcome, so it needs neither the lock nor the
  // installed entry, which a test may replace meanwhile.
  pending_.emplace_back([delay = application->delay, outcome, completion = std::move(completion)] {
    std::this_thread::sleep_for(delay);
    completion(outcome);
  });
}

std::optional<int32_t> FakeWorkspace::runningApplication(const std::string& bundleIdentifier) {
  std::lock_guard lock(mutex_);
  called();
  const auto found = applications_.find(bundleIdentifier);
  const auto runs = runsAt_.find(bundleIdentifier);
  if (found == applications_.end() || runs == runsAt_.end() ||
      std::chrono::steady_clock::now() < runs->second) {
    return std::nullopt;
  }
  // Can still be empty for a started application whose outcome carries no pid.
  return found->second.outcome.pid;
}

bool FakeWorkspace::activate(int32_t pid, bool /*allWindows*/) {
  std::lock_guard lock(mutex_);
  called();
  activated_.push_back(pid);
  for (const auto& [id, application] : applications_) {
    // An application that does not come forward leaves the frontmost one unchanged, although the
    // call still answers true.
    if (application.outcome.pid == pid && application.comesForward) frontmost_ = id;
  }
  return true;
}

std::optional<std::string> FakeWorkspace::frontmostBundleIdentifier() {
  std::lock_guard lock(mutex_);
  called();
  return frontmost_;
}

std::vector<OnScreenWindow> FakeWorkspace::onScreenWindows() {
  std::lock_guard lock(mutex_);
  called();
  return windows_;
}

std::vector<FakeWorkspace::Opened> FakeWorkspace::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<int32_t> FakeWorkspace::activated() const {
  std::lock_guard lock(mutex_);
  return activated_;
}

std::vector<std::thread::id> FakeWorkspace::callThreads() const {
  std::lock_guard lock(mutex_);
  return callThreads_;
}

}  // namespace qx::platform::testing
