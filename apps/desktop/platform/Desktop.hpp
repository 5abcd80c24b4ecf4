#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qx::platform {

// A reference to one accessibility element (an application, a window, a
// button, a text field...) of another application. Opaque: only the backend
// that made it can look inside. Copies are cheap and name the same element.
// An empty reference names nothing. Two references are equal when both are
// empty, or when both name the same element (by the backend's notion of
// identity, not by pointer).
class Element {
 public:
  // What a backend keeps for one element.
  class Handle {
   public:
    virtual ~Handle() = default;
    // Whether `other` names the same element; `other` may come from another
    // backend, which never names the same element.
    virtual bool sameElement(const Handle& other) const = 0;
  };

  Element() = default;
  explicit Element(std::shared_ptr<const Handle> handle) : handle_(std::move(handle)) {}

  explicit operator bool() const { return handle_ != nullptr; }
  const Handle* handle() const { return handle_.get(); }

  friend bool operator==(const Element& a, const Element& b) {
    if (!a.handle_ || !b.handle_) return !a.handle_ && !b.handle_;
    return a.handle_ == b.handle_ || a.handle_->sameElement(*b.handle_);
  }

 private:
  std::shared_ptr<const Handle> handle_;
};

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Global display coordinates, origin at the top left of the main display.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// An attribute's value as the accessibility layer reports it. Nothing
// (std::monostate) stands for a missing attribute, a failed read and a value
// of a kind not listed here alike.
using Value = std::variant<std::monostate, std::string, double, bool, Element, std::vector<Element>,
                           Point, Size>;

// The accessibility vocabulary: attribute and action names as the operations
// ask for them, and the error codes of writes and actions. A backend maps
// each name onto what its platform has; a name it cannot map reads as
// nothing and writes as kAttributeUnsupported.
namespace ax {
inline constexpr std::string_view kRole = "AXRole";
inline constexpr std::string_view kSubrole = "AXSubrole";
inline constexpr std::string_view kTitle = "AXTitle";
inline constexpr std::string_view kDescription = "AXDescription";
inline constexpr std::string_view kHelp = "AXHelp";
inline constexpr std::string_view kPlaceholderValue = "AXPlaceholderValue";
inline constexpr std::string_view kValue = "AXValue";
inline constexpr std::string_view kEnabled = "AXEnabled";
inline constexpr std::string_view kFocused = "AXFocused";
inline constexpr std::string_view kPosition = "AXPosition";  // Point
inline constexpr std::string_view kSize = "AXSize";          // Size
inline constexpr std::string_view kChildren = "AXChildren";
inline constexpr std::string_view kChildrenInNavigationOrder = "AXChildrenInNavigationOrder";
inline constexpr std::string_view kParent = "AXParent";
inline constexpr std::string_view kWindows = "AXWindows";
inline constexpr std::string_view kFocusedWindow = "AXFocusedWindow";
inline constexpr std::string_view kFocusedUIElement = "AXFocusedUIElement";
inline constexpr std::string_view kMinimized = "AXMinimized";
inline constexpr std::string_view kFullScreen = "AXFullScreen";
inline constexpr std::string_view kManualAccessibility = "AXManualAccessibility";
inline constexpr std::string_view kEnhancedUserInterface = "AXEnhancedUserInterface";

inline constexpr std::string_view kRoleButton = "AXButton";
inline constexpr std::string_view kRoleGroup = "AXGroup";
inline constexpr std::string_view kRoleTextArea = "AXTextArea";
inline constexpr std::string_view kRoleTextField = "AXTextField";
inline constexpr std::string_view kRoleWindow = "AXWindow";
inline constexpr std::string_view kRoleApplication = "AXApplication";

inline constexpr std::string_view kRaise = "AXRaise";
inline constexpr std::string_view kPress = "AXPress";

inline constexpr int kSuccess = 0;
inline constexpr int kFailure = -25200;
inline constexpr int kIllegalArgument = -25201;
inline constexpr int kInvalidElement = -25202;
inline constexpr int kCannotComplete = -25204;
inline constexpr int kAttributeUnsupported = -25205;
inline constexpr int kActionUnsupported = -25206;
inline constexpr int kAPIDisabled = -25211;
}  // namespace ax

// Pasteboard type names. A backend stores and serves each under its own
// platform's name (a MIME type on X11, for example).
namespace pasteboard {
inline constexpr std::string_view kString = "public.utf8-plain-text";
inline constexpr std::string_view kFileUrl = "public.file-url";
// Empty-valued marks that ask clipboard history tools to skip an item.
inline constexpr std::string_view kTransient = "org.nspasteboard.TransientType";
inline constexpr std::string_view kConcealed = "org.nspasteboard.ConcealedType";
}  // namespace pasteboard

// Key codes of the virtual key map the operations speak, and the modifier
// flag they use. A backend translates them to its own keys; where the
// platform's paste chord differs (Control-V on Linux), the backend posts
// that chord for the Command-V combination.
namespace keys {
inline constexpr uint16_t kV = 9;
inline constexpr uint16_t kReturn = 36;
inline constexpr uint64_t kCommandFlag = 0x100000;
}  // namespace keys

// Bits of the active application's presentation options.
namespace presentation {
inline constexpr uint64_t kAutoHideDock = 0x1;
inline constexpr uint64_t kHideDock = 0x2;
inline constexpr uint64_t kAutoHideMenuBar = 0x4;
inline constexpr uint64_t kHideMenuBar = 0x8;
inline constexpr uint64_t kDisableProcessSwitching = 0x20;
inline constexpr uint64_t kDisableForceQuit = 0x40;
}  // namespace presentation

// Options of activate().
namespace activation {
inline constexpr uint32_t kIgnoringOtherApps = 2;
}  // namespace activation

// One entry of the window server's list of on-screen windows.
struct WindowInfo {
  int32_t ownerPid = 0;
  int64_t number = 0;  // the window server's window number
  Rect bounds;
  int64_t layer = 0;  // 0: ordinary application windows
  std::optional<std::string> ownerName;  // the owning application's (process's) name
  std::optional<std::string> name;
};

// The graphical session this process runs in. A fact the platform does not
// report is left empty.
struct SessionFacts {
  std::optional<bool> screenLocked;
  std::optional<bool> onConsole;  // the session owns the screen (not switched away)
};

// How openApplication opens an application; the defaults are the platform's.
struct OpenOptions {
  bool activates = true;
  bool createsNewInstance = false;
  bool allowsSubstitution = true;  // may use another running copy instead
  bool promptsUser = true;
  bool addsToRecentItems = true;
};

struct MouseEvent {
  enum class Type { kLeftDown, kLeftUp };
  Type type = Type::kLeftDown;
  Point location;  // global display coordinates
  int64_t clickState = 1;
};

struct KeyEvent {
  uint16_t keyCode = 0;  // keys::
  bool down = true;
  uint64_t flags = 0;  // keys::kCommandFlag
};

// One element of a tree read whole (Desktop::readTree).
struct TreeNode {
  int depth = 0;     // levels below the tree's root (the root is 0)
  size_t index = 0;  // position among its parent's children, every child counted
  // The attributes asked for, in the order asked, as attribute() reads them.
  std::vector<Value> values;
};

struct Tree {
  // Depth first, each element before its children.
  std::vector<TreeNode> nodes;
  // The read stopped at its node limit or its deadline; `nodes` is partial.
  bool truncated = false;
};

// One clipboard item: its types and each type's bytes.
using PasteboardItem = std::map<std::string, std::string>;

// The desktop that desktop control reads and drives: other applications'
// accessibility trees, the window server's window list, input idle time, the
// session's state, synthetic mouse and key events, the clipboard, the
// workspace (opening and activating applications) and the waits between
// steps.
//
// Contract: one call, one platform fact or action; no policy lives here (the
// callers decide what an answer means, what to check and in what order).
// Nothing is cached: every call reads the platform afresh. Calls that read
// answer nothing (empty optional, empty reference, std::monostate) when the
// platform cannot tell; a backend may also throw std::exception when the
// platform fails in a way it cannot express otherwise. Every call is made
// one at a time, in order with the program's main queue (from its thread, or
// from a thread that holds it in its place while it is idle); nothing in a
// backend may depend on which thread that is.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // ---- permission ----

  // Whether this process is trusted to control other applications' windows.
  // With `prompt` true and the process not yet trusted, the system may ask the
  // owner to grant it (the answer is still the state before any grant).
  virtual bool isTrusted(bool prompt) = 0;

  // ---- applications and the workspace ----

  // The pid of the first running application with that bundle identifier.
  virtual std::optional<int32_t> runningApplication(std::string_view bundleId) = 0;
  // The bundle identifier of a running application.
  virtual std::optional<std::string> bundleIdentifier(int32_t pid) = 0;
  // The accessibility element of a running application.
  virtual Element applicationElement(int32_t pid) = 0;
  // The application the accessibility layer reports as focused system-wide.
  virtual Element focusedApplication() = 0;
  // The bundle identifier of the workspace's frontmost application.
  virtual std::optional<std::string> frontmostApplication() = 0;
  // Where the application with that bundle identifier is installed.
  virtual std::optional<std::string> applicationLocation(std::string_view bundleId) = 0;
  // The bundle location of a running application.
  virtual std::optional<std::string> bundleLocation(int32_t pid) = 0;
  // Opens (or reopens) the application at `location`; does not wait.
  virtual void openApplication(const std::string& location, const OpenOptions& options) = 0;
  // Asks a running application to activate itself (activation:: options).
  // True when the request was accepted, not when it took effect.
  virtual bool activate(int32_t pid, uint32_t options) = 0;
  // Hands this process's activation over to `pid` (cooperative activation);
  // nothing where the platform has no such hand-over.
  virtual void yieldActivation(int32_t pid) = 0;

  // ---- elements ----

  // How long calls on `element` (and the elements read from it) may wait for
  // its application before they fail.
  virtual void setMessagingTimeout(const Element& element, double seconds) = 0;
  // An attribute by its ax:: name; nothing when it is missing or unreadable.
  virtual Value attribute(const Element& element, std::string_view name) = 0;
  // Writes an attribute; ax::kSuccess or an ax:: error code.
  virtual int setAttribute(const Element& element, std::string_view name, const Value& value) = 0;
  // Performs an action by its ax:: name; ax::kSuccess or an ax:: error code.
  virtual int performAction(const Element& element, std::string_view name) = 0;
  // The text the element renders, through its text-marker range (web-based
  // editors whose value is empty still answer it); nothing when unsupported.
  virtual std::optional<std::string> textMarkerString(const Element& element) = 0;
  // The pid of the process that owns the element.
  virtual std::optional<int32_t> processOf(const Element& element) = 0;
  // The element and its descendants down to `maxDepth` levels below it
  // (children as AXChildren lists them, else AXChildrenInNavigationOrder),
  // depth first, each with the attributes `names`, in as few calls to its
  // application as the platform allows. Truncated as soon as it counts
  // `maxNodes` elements (a tree of that many or more) or passes `deadline`
  // (on now()'s clock). Nothing where the platform has no such read, or
  // cannot read one of `names` this way: callers then read the tree an
  // element at a time.
  virtual std::optional<Tree> readTree(const Element& root,
                                       const std::vector<std::string_view>& names,
                                       size_t maxNodes, int maxDepth, double deadline) {
    (void)root, (void)names, (void)maxNodes, (void)maxDepth, (void)deadline;
    return std::nullopt;
  }

  // ---- window server, input and session ----

  // The on-screen windows of every layer, front to back, without desktop
  // elements; nothing when the list cannot be read.
  virtual std::optional<std::vector<WindowInfo>> onScreenWindows() = 0;
  // Seconds since the owner last used any input device. Synthetic events
  // posted through this interface do not count.
  virtual double idleSeconds() = 0;
  // Nothing when there is no graphical session.
  virtual std::optional<SessionFacts> session() = 0;
  // Whether secure keyboard entry is on anywhere (a password field has focus).
  virtual bool secureInputEnabled() = 0;
  // The active displays, at most `capacity`; nothing when unreadable.
  virtual std::optional<std::vector<uint32_t>> activeDisplays(uint32_t capacity) = 0;
  // Whether an application has captured the display for itself.
  virtual bool displayCaptured(uint32_t display) = 0;
  // The active application's presentation:: options.
  virtual uint64_t presentationOptions() = 0;
  // Whether someone elsewhere sees or drives the screen through something
  // the window list does not show (a VNC or RDP server on the display, a
  // screen-cast stream); true also when the platform cannot tell. A backend
  // whose platform has no such source answers false.
  virtual bool screenShared() { return false; }
  // The mouse pointer's location.
  virtual Point cursorLocation() = 0;
  // Moves the pointer without generating any event.
  virtual bool warpPointer(Point location) = 0;
  // Posts a synthetic event into the system's input stream, as if it came
  // from a device. False when it could not be posted.
  virtual bool postMouseEvent(const MouseEvent& event) = 0;
  virtual bool postKeyEvent(const KeyEvent& event) = 0;

  // ---- clipboard ----

  // Every item, each with every type that has data.
  virtual std::vector<PasteboardItem> pasteboardItems() = 0;
  // Grows on every change of owner or contents, by anyone.
  virtual int64_t pasteboardChangeCount() = 0;
  // Empties the clipboard and takes it over; answers the new change count.
  virtual int64_t clearPasteboard() = 0;
  // Adds items to the clipboard just cleared; false when refused.
  virtual bool writePasteboard(const std::vector<PasteboardItem>& items) = 0;
  // The clipboard's plain text, when it has one.
  virtual std::optional<std::string> pasteboardString() = 0;
  // Asks the session's clipboard keeper to take over what this process put
  // on the clipboard, so that it outlives the process; waits at most
  // `seconds`. True when the keeper took it; false when this process holds
  // nothing there, there is no keeper, or it did not take it in time. Where
  // a clipboard outlives its writer anyway there is nothing to do.
  virtual bool handOverPasteboard(double seconds) {
    (void)seconds;
    return false;
  }

  // ---- time ----

  // Seconds on a monotonic clock.
  virtual double now() = 0;
  // Blocks the calling thread.
  virtual void pause(double seconds) = 0;
  // Serves the main thread's event sources for that long before returning.
  virtual void runLoop(double seconds) = 0;
};

}  // namespace qx::platform
