#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Desktop.hpp"

namespace qx::platform::testing {

// An in-memory desktop for tests: running applications with element trees,
// windows with numbers and frames on a window server list, focus and the
// frontmost application, a clipboard with a change count, an input clock the
// test advances, the session's facts, and a record of everything asked of it
// (writes, actions, opened and activated applications, posted events).
//
// Time is the fake's own: pause() and runLoop() move its clock instead of
// sleeping, and the owner's idle time is measured on that clock. A test that
// needs something to happen during a wait (the owner touching the mouse,
// another program writing the clipboard) sets onWait.
//
// Behaviour that mirrors a desktop: while not trusted every element read
// answers nothing and every write and action answers ax::kAPIDisabled.
// Setting AXFocused true on an element makes it its application's focused
// element; AXRaise moves the window to the front of the window server list;
// Command-V pastes the clipboard's text into the frontmost application's
// focused element (line ends stored as LF, like a text view) and records the
// items pasted. Applications come forward when asked to activate, at once
// unless the test sets otherwise.
//
// Safe to use from several threads; onWait runs without the fake's lock held.
class FakeDesktop final : public Desktop {
 public:
  struct TrustCall {
    bool prompt;
    std::thread::id thread;
  };

  struct Write {
    Element element;
    std::string name;
    Value value;
  };

  struct Action {
    Element element;
    std::string name;
  };

  struct Open {
    std::string location;
    OpenOptions options;
  };

  struct Activation {
    int32_t pid;
    uint32_t options;
  };

  // A posted event or a pointer warp, with the fake clock's time.
  struct Event {
    enum class Kind { kMouseDown, kMouseUp, kKeyDown, kKeyUp, kWarp };
    Kind kind;
    Point location;  // mouse events and warps
    uint16_t keyCode = 0;
    uint64_t flags = 0;
    int64_t clickState = 0;
    double time = 0;
  };

  struct Paste {
    Element element;  // the focused element it went to (may be empty)
    std::vector<PasteboardItem> items;
  };
  // The clipboard handed to the session's keeper, and the time given.
  struct HandOver {
    std::vector<PasteboardItem> items;
    double seconds = 0;
    friend bool operator==(const HandOver&, const HandOver&) = default;
  };

  // How an application comes to the front: after this many seconds once it
  // was asked to activate, or once the workspace opened it with activation;
  // never when empty.
  struct Forward {
    std::optional<double> onActivate = 0.0;
    std::optional<double> onOpen = 0.0;
  };

  FakeDesktop();
  ~FakeDesktop() override;

  // ---- set-up ----

  // The answer of isTrusted. With `grantOnPrompt`, a call that asks for the
  // prompt grants trust for the calls after it (the owner said yes).
  void setTrusted(bool trusted, bool grantOnPrompt = false);

  // A running application, installed at "/Applications/<bundleId>.app".
  // Answers its application element (role AXApplication, title `name`).
  Element addApplication(const std::string& bundleId, int32_t pid, const std::string& name = "");
  // Installed but not running.
  void addInstalled(const std::string& bundleId, const std::string& location);
  // The application stops running: its elements go dead, its windows leave
  // the screen.
  void quit(const std::string& bundleId);

  // A window of `app` (role AXWindow, title, AXPosition and AXSize from
  // `frame`), last in its AXWindows, and on the window server list (layer 0,
  // behind the windows already there) unless `onScreen` is false. The first
  // window becomes the application's focused window.
  Element addWindow(const Element& app, const std::string& title, Rect frame, int64_t number,
                    bool onScreen = true);
  // A window closes: it leaves AXWindows and the screen, and goes dead.
  void closeWindow(const Element& window);
  // A child element, last among `parent`'s AXChildren, with role and values.
  Element addChild(const Element& parent, std::string_view role,
                   std::vector<std::pair<std::string, Value>> values = {});

  // Sets an attribute directly (not recorded, never refused). Explicit
  // values take precedence over the computed AXChildren, AXParent and
  // AXWindows.
  void put(const Element& element, std::string_view name, Value value);
  // Reads what the element holds, trusted or not.
  Value get(const Element& element, std::string_view name) const;
  void setMarkerText(const Element& element, std::optional<std::string> text);
  // Writes of `name` to the element, or its action `name`, answer `code`.
  void failWrite(const Element& element, std::string_view name, int code);
  void failAction(const Element& element, std::string_view name, int code);
  // Each element read moves the clock by this much.
  void setReadCost(double seconds);
  // Reading this attribute throws std::runtime_error.
  void throwOnRead(std::string name);
  // With tree reads on, readTree answers (reading each element as
  // attribute() does, at the same cost); off, the default, it has none.
  void setTreeReads(bool on);
  // The last messaging timeout set on the element (0 when never set).
  double messagingTimeout(const Element& element) const;

  // ---- focus and activation ----

  void setFrontmost(std::optional<std::string> bundleId);
  std::optional<std::string> frontmost() const;
  void setForward(const std::string& bundleId, Forward forward);
  // The accessibility layer cannot name the focused application (the
  // workspace's frontmost application still answers).
  void setFocusedApplicationReadable(bool readable);

  // ---- window server, input, session ----

  // Another entry of the window server list, at the front.
  void addScreenWindow(WindowInfo window);
  void setWindowListReadable(bool readable);
  std::vector<WindowInfo> screenWindows() const;

  void advance(double seconds);
  // The owner uses an input device now.
  void touchInput();
  void setIdle(double seconds);

  void setSession(std::optional<SessionFacts> session);
  void setSecureInput(bool on);
  void setDisplays(std::optional<std::vector<uint32_t>> displays);
  void setCaptured(uint32_t display, bool captured);
  void setPresentationOptions(uint64_t options);
  // Someone sees or drives the screen through something no window shows.
  void setScreenShared(bool shared);
  void setCursor(Point location);
  // Posting events fails from now on.
  void setPostingFails(bool fails);
  // Posting this one key event (code and direction) fails from now on.
  void failKeyEvent(uint16_t keyCode, bool down);

  // ---- clipboard ----

  // Another program replaces the clipboard (the change count grows).
  void setPasteboard(std::vector<PasteboardItem> items);
  std::vector<PasteboardItem> pasteboard() const;
  void setPasteboardWritable(bool writable);

  // ---- waits ----

  // Runs after every pause or run-loop wait, once the clock has moved.
  void onWait(std::function<void(double seconds)> hook);

  // ---- what was asked ----

  std::vector<TrustCall> trustCalls() const;
  std::vector<Write> writes() const;
  std::vector<Action> actions() const;
  std::vector<Open> opens() const;
  std::vector<Activation> activations() const;
  std::vector<int32_t> yields() const;
  std::vector<Event> events() const;
  std::vector<Paste> pastes() const;
  std::vector<HandOver> handOvers() const;
  // How often the named Desktop method was called ("session", "attribute"...).
  int calls(std::string_view method) const;

  // ---- Desktop ----

  bool isTrusted(bool prompt) override;

  std::optional<int32_t> runningApplication(std::string_view bundleId) override;
  std::optional<std::string> bundleIdentifier(int32_t pid) override;
  Element applicationElement(int32_t pid) override;
  Element focusedApplication() override;
  std::optional<std::string> frontmostApplication() override;
  std::optional<std::string> applicationLocation(std::string_view bundleId) override;
  std::optional<std::string> bundleLocation(int32_t pid) override;
  void openApplication(const std::string& location, const OpenOptions& options) override;
  bool activate(int32_t pid, uint32_t options) override;
  void yieldActivation(int32_t pid) override;

  void setMessagingTimeout(const Element& element, double seconds) override;
  Value attribute(const Element& element, std::string_view name) override;
  int setAttribute(const Element& element, std::string_view name, const Value& value) override;
  int performAction(const Element& element, std::string_view name) override;
  std::optional<std::string> textMarkerString(const Element& element) override;
  std::optional<int32_t> processOf(const Element& element) override;
  std::optional<Tree> readTree(const Element& root, const std::vector<std::string_view>& names,
                               size_t maxNodes, int maxDepth, double deadline) override;

  std::optional<std::vector<WindowInfo>> onScreenWindows() override;
  double idleSeconds() override;
  std::optional<SessionFacts> session() override;
  bool secureInputEnabled() override;
  std::optional<std::vector<uint32_t>> activeDisplays(uint32_t capacity) override;
  bool displayCaptured(uint32_t display) override;
  uint64_t presentationOptions() override;
  bool screenShared() override;
  Point cursorLocation() override;
  bool warpPointer(Point location) override;
  bool postMouseEvent(const MouseEvent& event) override;
  bool postKeyEvent(const KeyEvent& event) override;

  std::vector<PasteboardItem> pasteboardItems() override;
  int64_t pasteboardChangeCount() override;
  int64_t clearPasteboard() override;
  bool writePasteboard(const std::vector<PasteboardItem>& items) override;
  std::optional<std::string> pasteboardString() override;
  // Recorded; the keeper here never takes anything.
  bool handOverPasteboard(double seconds) override;

  double now() override;
  void pause(double seconds) override;
  void runLoop(double seconds) override;

 private:
  struct Node;
  struct App;
  class Handle;

  std::shared_ptr<Node> nodeOf(const Element& element) const;
  static Element elementOf(const std::shared_ptr<Node>& node);
  static void killTree(const std::shared_ptr<Node>& node);
  App* appByPid(int32_t pid);
  App* appByBundle(std::string_view bundleId);
  Value read(const Node& node, std::string_view name) const;
  void note(std::string_view method);
  void moveClock(double seconds);
  void wait(double seconds);
  void paste();

  mutable std::recursive_mutex mutex_;
  bool trusted_ = false;
  bool grantOnPrompt_ = false;
  std::vector<TrustCall> trustCalls_;

  std::vector<App> apps_;
  std::map<std::string, std::string, std::less<>> installed_;
  std::optional<int32_t> frontmostPid_;
  bool focusedApplicationReadable_ = true;
  std::map<std::string, Forward, std::less<>> forward_;
  struct Pending {
    int32_t pid;
    double at;
  };
  std::vector<Pending> pending_;

  std::vector<WindowInfo> screen_;  // front to back
  bool windowListReadable_ = true;
  double clock_ = 1000;
  double lastInput_ = 0;
  double readCost_ = 0;
  bool treeReads_ = false;
  std::string throwOnRead_;
  std::optional<SessionFacts> session_;
  bool secureInput_ = false;
  std::optional<std::vector<uint32_t>> displays_;
  std::map<uint32_t, bool> captured_;
  uint64_t presentationOptions_ = 0;
  Point cursor_;
  bool postingFails_ = false;
  bool screenShared_ = false;
  std::vector<std::pair<uint16_t, bool>> failingKeys_;

  std::vector<PasteboardItem> pasteboard_;
  int64_t changeCount_ = 1;
  bool pasteboardWritable_ = true;

  std::function<void(double)> onWait_;

  std::vector<Write> writes_;
  std::vector<Action> actions_;
  std::vector<Open> opens_;
  std::vector<Activation> activations_;
  std::vector<int32_t> yields_;
  std::vector<Event> events_;
  std::vector<Paste> pastes_;
  std::vector<HandOver> handOvers_;
  std::map<std::string, int, std::less<>> calls_;
};

}  // namespace qx::platform::testing
