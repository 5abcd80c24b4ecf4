#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Workspace.hpp"

namespace qx::platform::testing {

// An in-memory workspace for tests: installed applications, what opening one
// does, which application is frontmost and which windows are on screen, and
// a record of what was asked. Safe to use from several threads.
class FakeWorkspace final : public Workspace {
 public:
  struct Application {
    std::string location;
    // What opening it answers: a pid, or an error.
    OpenOutcome outcome;
    // The completion comes this long after the open (on another thread when
    // not zero); nothing ever comes when `never`.
    std::chrono::milliseconds delay{0};
    bool never = false;
    // Whether activation brings it to the front.
    bool comesForward = true;
    // How long after the open it counts as running (its window shows); never
    // when `neverRuns`.
    std::chrono::milliseconds runsAfter{0};
    bool neverRuns = false;
    // Windows it shows once opened.
    std::vector<OnScreenWindow> windows;
  };

  void install(const std::string& bundleIdentifier, Application application);
  void setFrontmost(std::optional<std::string> bundleIdentifier);
  void addWindow(OnScreenWindow window);

  std::optional<std::string> applicationLocation(const std::string& bundleIdentifier) override;
  void openApplication(const std::string& location, bool activates,
                       std::function<void(OpenOutcome)> completion) override;
  std::optional<int32_t> runningApplication(const std::string& bundleIdentifier) override;
  bool activate(int32_t pid, bool allWindows) override;
  std::optional<std::string> frontmostBundleIdentifier() override;
  std::vector<OnScreenWindow> onScreenWindows() override;

  struct Opened {
    std::string location;
    bool activates;
  };
  std::vector<Opened> opened() const;
  std::vector<int32_t> activated() const;
  // Threads of the calls made, in order (the main-thread rule).
  std::vector<std::thread::id> callThreads() const;

  // Joins completions still pending on other threads.
  ~FakeWorkspace() override;

 private:
  void called();

  mutable std::mutex mutex_;
  std::map<std::string, Application> applications_;
  std::optional<std::string> frontmost_;
  std::vector<OnScreenWindow> windows_;
  std::vector<Opened> opened_;
  std::vector<int32_t> activated_;
  std::vector<std::thread::id> callThreads_;
  std::vector<std::thread> pending_;
  // When each opened application counts as running.
  std::map<std::string, std::chrono::steady_clock::time_point> runsAt_;
};

}  // namespace qx::platform::testing
