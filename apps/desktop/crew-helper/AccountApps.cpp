/*
 * Opens one of two fixed account apps, brings it forward and answers with a JSON object saying how
 * far that got. The calling thread blocks on a shared Cell while steps posted to the main queue
 * locate and open the app, look for its process, activate it and finally inspect the front app and
 * its windows. Each step records its outcome in the Cell and wakes the waiter, which then posts
 * the next one. A single deadline spans all the waits. The main queue has to be served by another
 * thread meanwhile, or the request ends in the timeout answer.
 */
#include "crew-helper/AccountApps.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qx::helper {

using support::Json;

namespace {

constexpr const char* kAction = "action";
constexpr const char* kAccountId = "accountId";
constexpr const char* kOpened = "opened";
constexpr const char* kMessage = "message";
constexpr const char* kBundle = "bundle";
constexpr const char* kActivated = "activated";
constexpr const char* kVisible = "visible";
// NSApplicationActivateAllWindows.
constexpr bool kActivateAllWindows = true;

struct Account {
  const char* id;
  const char* bundle;
  const char* name;
};
// Queued steps keep references to these entries after the request has returned, so the table needs
// static lifetime.
constexpr Account kAccounts[] = {
    {"muse-winner", "com.meta.endo", "Muse"},
    {"grok-bot", "com.anysphere.sand", "Grok Bot"},
};

constexpr const char* kChooseMessage = "Choose Muse or Grok Bot to open its app.";
constexpr const char* kUnconfirmedMessage =
    "macOS hasn\u2019t confirmed the app opened after 8 seconds. Select it in the Dock or open it "
    "from Applications, then confirm you\u2019re signed in.";

std::string notInstalledMessage(const Account& account) {
  return std::string("macOS cannot find ") + account.name + " (" + account.bundle +
         "). Install it in Applications, then try again.";
}
std::string refusedMessage(const Account& account, const platform::OpenError& error) {
  return std::string("macOS refused to open ") + account.name + " (" + error.domain + " " +
         std::to_string(error.code) +
         "). Open it from Applications, then confirm you\u2019re signed in.";
}
// Being in front is checked first: an app with a visible window that stayed in the background gets
// the Dock message, not the window one.
std::string openedMessage(const Account& account, bool activated, bool visible) {
  if (!activated) {
    return std::string(account.name) +
           " is running, but macOS didn\u2019t bring it to the front. Select it in the Dock, then "
           "return here.";
  }
  if (!visible) {
    return std::string(account.name) +
           " is in front, but has no visible window. Open its window from the Dock or its Window "
           "menu, then return here.";
  }
  return std::string(account.name) +
         " is open and brought to the front. Return here when you\u2019re ready.";
}

// Shared between the waiting request thread and the main-queue steps, which
// may outlive the wait.
struct Cell {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Json> result;
  bool opened = false;  // the open completed without an error
  // The last look at whether the app runs: its process once it does.
  bool looked = false;
  std::optional<int32_t> running;
  // Set once the app was activated: when to look whether it came forward.
  std::optional<std::chrono::steady_clock::time_point> checkAt;

  // The first result stands and later ones are dropped. Takes the mutex itself, so a step must not
  // call it while holding the lock.
  void finish(Json value) {
    std::lock_guard lock(mutex);
    if (!result) result = std::move(value);
    changed.notify_all();
  }
};

// How often the request looks whether an app just opened runs yet.
constexpr std::chrono::milliseconds kRunningPoll{50};

}  // namespace

Json AccountApps::open(const Json& account) const {
  const Account* known = nullptr;
  // Exactly two members are required, so an object with an extra one gets the same answer as an
  // unknown account.
  if (account.is_object() && account.size() == 2 && account.contains(kAction)) {
    const auto id = account.find(kAccountId);
    if (id != account.end() && id->is_string()) {
      for (const Account& candidate : kAccounts) {
        if (id->get_ref<const std::string&>() == candidate.id) known = &candidate;
      }
    }
  }
  if (known == nullptr) return Json{{kOpened, false}, {kMessage, kChooseMessage}};
  const Account& app = *known;

  // Fixed before the first step is posted, so time spent queued counts against `wait`.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto cell = std::make_shared<Cell>();
  // Copied so that the steps do not capture `this`: one may run after this object is gone. The
  // workspace and the queue themselves must outlive the steps.
  platform::Workspace* const ws = workspace;
  support::MainLoop* const main = mainQueue;

  main->post([cell, ws, main, &app] {
    const auto location = ws->applicationLocation(app.bundle);
    if (!location) {
      cell->finish(
          Json{{kOpened, false}, {kBundle, app.bundle}, {kMessage, notInstalledMessage(app)}});
      return;
    }
    ws->openApplication(*location, /*activates=*/true,
                        [cell, main, &app](platform::OpenOutcome outcome) {
                          // Posted again so the outcome is handled on the main queue, whichever
                          // thread reports it.
                          main->post([cell, &app, outcome] {
                            if (outcome.error) {
                              cell->finish(Json{{kOpened, false},
                                                {kBundle, app.bundle},
                                                {kMessage, refusedMessage(app, *outcome.error)}});
                              return;
                            }
                            std::lock_guard lock(cell->mutex);
                            cell->opened = true;
                            cell->changed.notify_all();
                          });
                        });
  });

  // Held from here on except inside the waits. The steps set their fields under the same mutex, so
  // a change cannot slip between a check and the wait that follows.
  std::unique_lock lock(cell->mutex);
  const auto timedOut = [&] { return Json{{kOpened, false}, {kMessage, kUnconfirmedMessage}}; };
  if (!cell->changed.wait_until(lock, deadline, [&] { return cell->result || cell->opened; })) {
    return timedOut();
  }
  // A result this early means the app was not found or macOS refused to open it.
  if (cell->result) return *cell->result;

  // A process just started has no window yet, and the desktop counts an
  // application as running only once it has one: wait for that (a running
  // one answers at once) before bringing it forward.
  for (;;) {
    // Cleared before each look; otherwise the wait below would pass at once on the previous look's
    // answer.
    cell->looked = false;
    main->post([cell, ws, &app] {
      const std::optional<int32_t> running = ws->runningApplication(app.bundle);
      std::lock_guard lock(cell->mutex);
      cell->running = running;
      cell->looked = true;
      cell->changed.notify_all();
    });
    if (!cell->changed.wait_until(lock, deadline, [&] { return cell->looked; })) return timedOut();
    if (cell->running) break;
    const auto next = std::min(deadline, std::chrono::steady_clock::now() + kRunningPoll);
    // The condition is never true, so this is a pause that releases the mutex and that
    // notifications do not shorten. With 20 ms left it ends at the deadline instead of after 50
    // ms.
    cell->changed.wait_until(lock, next, [] { return false; });
    if (std::chrono::steady_clock::now() >= deadline) return timedOut();
  }
  const int32_t pid = *cell->running;
  const auto delay = checkDelay;
  main->post([cell, ws, pid, delay] {
    ws->activate(pid, kActivateAllWindows);
    std::lock_guard lock(cell->mutex);
    // Taken after the activation call on the main queue, so a slow queue does not eat into the
    // delay before the check.
    cell->checkAt = std::chrono::steady_clock::now() + delay;
    cell->changed.notify_all();
  });
  if (!cell->changed.wait_until(lock, deadline, [&] { return cell->checkAt.has_value(); })) {
    return timedOut();
  }

  // The check runs on the main queue a moment after the activation.
  const auto checkAt = *cell->checkAt;
  // Serves as the delay before the check, cut off at the deadline. With the default times, an
  // activation 7900 ms in would be checked at 8200 ms, so the wait ends at 8000 ms and the request
  // times out.
  if (cell->changed.wait_until(lock, std::min(checkAt, deadline),
                               [&] { return cell->result.has_value(); })) {
    return *cell->result;
  }
  if (std::chrono::steady_clock::now() >= deadline) return timedOut();
  main->post([cell, ws, &app, pid] {
    // With no frontmost app the optional is empty and never equals the bundle, so this counts as
    // not activated.
    const bool activated =
        ws->frontmostBundleIdentifier() == std::optional<std::string>(app.bundle);
    bool visible = false;
    for (const auto& window : ws->onScreenWindows()) {
      // Layer 0 is the level of normal windows, so panels and menu items on other layers do not
      // count as a visible window.
      if (window.ownerPid == pid && window.layer == 0) visible = true;
    }
    // The app does run by now, so "opened" is true even when it is not in front or shows no
    // window; the message tells those cases apart.
    cell->finish(Json{{kOpened, true},
                      {kBundle, app.bundle},
                      {kActivated, activated},
                      {kVisible, visible},
                      {kMessage, openedMessage(app, activated, visible)}});
  });
  if (!cell->changed.wait_until(lock, deadline, [&] { return cell->result.has_value(); })) {
    return timedOut();
  }
  return *cell->result;
}

}  // namespace qx::helper
