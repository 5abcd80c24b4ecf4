/*
 * Simulates a desktop in memory: applications with trees of accessibility elements, the on-screen
 * window list, input, the clipboard and a clock that real time does not move. Tests build the
 * scene, drive it through the Desktop methods, then read back the recorded calls. An Element is a
 * thin handle on a shared Node, which can outlive its window, marked dead. Activations are queued
 * with a due time and land when the clock moves. One mutex guards the state; it has to be
 * recursive, because methods call each other and note() while holding it.
 */
#include "platform/testing/FakeDesktop.hpp"

#include <algorithm>
#include <stdexcept>

namespace qx::platform::testing {

// One element of a tree. A node owns its children and windows while the link to its parent is
// weak, so these links form no ownership cycle. `values` holds what was stored by name; read()
// works out children, parent and windows from the links when nothing is stored under those names.
struct FakeDesktop::Node {
  int32_t pid = 0;
  bool alive = true;
  bool isApplication = false;
  int64_t windowNumber = 0;
  std::map<std::string, Value, std::less<>> values;
  std::vector<std::shared_ptr<Node>> children;
  std::vector<std::shared_ptr<Node>> windows;  // applications only
  std::weak_ptr<Node> parent;
  std::optional<std::string> markerText;
  std::map<std::string, int, std::less<>> writeFailures;
  std::map<std::string, int, std::less<>> actionFailures;
  double messagingTimeout = 0;
};

// An entry stays in apps_ after the application quits, with `running` false, so each lookup has to
// check that flag. Adding the same bundle id again makes a second entry.
struct FakeDesktop::App {
  std::string bundleId;
  int32_t pid = 0;
  std::string location;
  bool running = true;
  std::shared_ptr<Node> node;
};

class FakeDesktop::Handle final : public Element::Handle {
 public:
  explicit Handle(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  // Compares the nodes, not the handles: elementOf() makes a new Handle on each call, so two reads
  // of one window give different handles on the same node.
  bool sameElement(const Element::Handle& other) const override {
    const auto* mine = dynamic_cast<const Handle*>(&other);
    return mine != nullptr && mine->node_ == node_;
  }
  const std::shared_ptr<Node>& node() const { return node_; }

 private:
  std::shared_ptr<Node> node_;
};

namespace {

// Strings, elements and empty values count as false, so setAttribute() moves the focus only for a
// true bool or a nonzero number.
bool truthy(const Value& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b;
  if (const double* d = std::get_if<double>(&value)) return *d != 0;
  return false;
}

// What a text view stores for pasted text: every line end as LF.
std::string storedLineEnds(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Skips the LF of a CRLF pair, so that the pair gives one line end: "a\r\nb\rc" becomes
      // "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

// Marks the node and everything below it dead without unlinking anything. Elements that a test
// still holds keep their node, but attribute() then reads them as empty and setAttribute() answers
// kInvalidElement. The caller holds the lock.
void FakeDesktop::killTree(const std::shared_ptr<Node>& node) {
  node->alive = false;
  for (const auto& child : node->children) killTree(child);
  for (const auto& window : node->windows) killTree(window);
}

FakeDesktop::FakeDesktop() {
  session_ = SessionFacts{false, true};
  displays_ = std::vector<uint32_t>{1};
}

FakeDesktop::~FakeDesktop() = default;

// Null for an empty element and for a handle of another class, so callers have to check the result
// before using it.
std::shared_ptr<FakeDesktop::Node> FakeDesktop::nodeOf(const Element& element) const {
  const auto* handle = dynamic_cast<const Handle*>(element.handle());
  return handle ? handle->node() : nullptr;
}

Element FakeDesktop::elementOf(const std::shared_ptr<Node>& node) {
  return node ? Element(std::make_shared<Handle>(node)) : Element();
}

// Skips applications that have quit, so a pid used again finds the running one. The result points
// into apps_ and is meant for use under the lock only.
FakeDesktop::App* FakeDesktop::appByPid(int32_t pid) {
  for (App& app : apps_) {
    if (app.running && app.pid == pid) return &app;
  }
  return nullptr;
}

FakeDesktop::App* FakeDesktop::appByBundle(std::string_view bundleId) {
  for (App& app : apps_) {
    if (app.running && app.bundleId == bundleId) return &app;
  }
  return nullptr;
}

// Takes the lock itself because frontmostApplication(), pause() and runLoop() call it without
// holding it; the other callers already do. The lookup works on the string_view, so a string is
// built only the first time a method is counted.
void FakeDesktop::note(std::string_view method) {
  std::lock_guard lock(mutex_);
  auto found = calls_.find(method);
  if (found == calls_.end()) {
    calls_.emplace(std::string(method), 1);
  } else {
    ++found->second;
  }
}

// ---- set-up ----

void FakeDesktop::setTrusted(bool trusted, bool grantOnPrompt) {
  std::lock_guard lock(mutex_);
  trusted_ = trusted;
  grantOnPrompt_ = grantOnPrompt;
}

Element FakeDesktop::addApplication(const std::string& bundleId, int32_t pid,
                                    const std::string& name) {
  std::lock_guard lock(mutex_);
  auto node = std::make_shared<Node>();
  node->pid = pid;
  node->isApplication = true;
  node->values.emplace(std::string(ax::kRole), std::string(ax::kRoleApplication));
  node->values.emplace(std::string(ax::kTitle), name);
  const std::string location = "/Applications/" + bundleId + ".app";
  // Replaces a location given earlier through addInstalled(). The same string goes into the App
  // entry, where openApplication() compares it: "com.example.notes" is found at
  // "/Applications/com.example.notes.app".
  installed_[bundleId] = location;
  apps_.push_back(App{bundleId, pid, location, true, node});
  return elementOf(node);
}

void FakeDesktop::addInstalled(const std::string& bundleId, const std::string& location) {
  std::lock_guard lock(mutex_);
  installed_[bundleId] = location;
}

void FakeDesktop::quit(const std::string& bundleId) {
  std::lock_guard lock(mutex_);
  App* app = appByBundle(bundleId);
  if (!app) return;
  // The entry is marked and not erased, so `app` stays valid for the steps below, which still need
  // its node and pid.
  app->running = false;
  killTree(app->node);
  std::erase_if(screen_, [&](const WindowInfo& w) { return w.ownerPid == app->pid; });
  // Activations already queued for this pid stay in pending_ and can still set frontmostPid_
  // later; frontmost() and focusedApplication() therefore check again that the application is
  // running.
  if (frontmostPid_ == app->pid) frontmostPid_.reset();
}

Element FakeDesktop::addWindow(const Element& app, const std::string& title, Rect frame,
                               int64_t number, bool onScreen) {
  std::lock_guard lock(mutex_);
  const auto owner = nodeOf(app);
  if (!owner || !owner->isApplication) throw std::invalid_argument("addWindow: not an application");
  auto window = std::make_shared<Node>();
  window->pid = owner->pid;
  window->windowNumber = number;
  window->parent = owner;
  window->values.emplace(std::string(ax::kRole), std::string(ax::kRoleWindow));
  window->values.emplace(std::string(ax::kTitle), title);
  window->values.emplace(std::string(ax::kPosition), Point{frame.x, frame.y});
  window->values.emplace(std::string(ax::kSize), Size{frame.width, frame.height});
  window->values.emplace(std::string(ax::kMinimized), false);
  owner->windows.push_back(window);
  // Only the first window becomes the focused one by itself. Later windows leave the value alone
  // until setAttribute() or put() changes it.
  if (!owner->values.contains(ax::kFocusedWindow)) {
    owner->values.emplace(std::string(ax::kFocusedWindow), elementOf(window));
  }
  if (onScreen) {
    std::string ownerName;
    if (const auto* name = std::get_if<std::string>(&owner->values[std::string(ax::kTitle)])) {
      ownerName = *name;
    }
    // screen_ runs from front to back, so a new window starts behind those already listed.
    // addScreenWindow() and a raise action put theirs at the front.
    screen_.push_back(WindowInfo{owner->pid, number, frame, 0, ownerName, title});
  }
  return elementOf(window);
}

void FakeDesktop::closeWindow(const Element& window) {
  std::lock_guard lock(mutex_);
  const auto node = nodeOf(window);
  if (!node) return;
  for (App& app : apps_) std::erase(app.node->windows, node);
  // Both pid and number must match, because two applications may use the same window number.
  std::erase_if(screen_, [&](const WindowInfo& w) {
    return w.ownerPid == node->pid && w.number == node->windowNumber;
  });
  // Other values may still hold an element for this window, such as the application's focused
  // window. Marking the tree dead makes such an element read as empty.
  killTree(node);
}

Element FakeDesktop::addChild(const Element& parent, std::string_view role,
                              std::vector<std::pair<std::string, Value>> values) {
  std::lock_guard lock(mutex_);
  const auto owner = nodeOf(parent);
  if (!owner) throw std::invalid_argument("addChild: no parent");
  auto child = std::make_shared<Node>();
  child->pid = owner->pid;
  child->parent = owner;
  child->values.emplace(std::string(ax::kRole), std::string(role));
  // Assigned after the role was stored, so a kRole entry in `values` replaces `role`, and the last
  // of several entries with one name wins.
  for (auto& [name, value] : values) child->values[name] = std::move(value);
  owner->children.push_back(child);
  return elementOf(child);
}

// Sets the scene directly: unlike setAttribute() it asks for no trust or living node, ignores
// failures set by failWrite() and leaves no entry in writes_. A value stored as kChildren, kParent
// or kWindows hides the one that read() would work out from the tree.
void FakeDesktop::put(const Element& element, std::string_view name, Value value) {
  std::lock_guard lock(mutex_);
  if (const auto node = nodeOf(element)) node->values[std::string(name)] = std::move(value);
}

// Looks a value up as attribute() does, but costs no time, is not counted and needs neither trust
// nor a living node, so a test can still inspect a closed window.
Value FakeDesktop::get(const Element& element, std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto node = nodeOf(element);
  return node ? read(*node, name) : Value{};
}

void FakeDesktop::setMarkerText(const Element& element, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  if (const auto node = nodeOf(element)) node->markerText = std::move(text);
}

// The code is returned for each later write of this attribute, until another call replaces it;
// nothing clears it. Such a write is neither stored nor recorded in writes_. failAction() does the
// same for actions.
void FakeDesktop::failWrite(const Element& element, std::string_view name, int code) {
  std::lock_guard lock(mutex_);
  if (const auto node = nodeOf(element)) node->writeFailures[std::string(name)] = code;
}

void FakeDesktop::failAction(const Element& element, std::string_view name, int code) {
  std::lock_guard lock(mutex_);
  if (const auto node = nodeOf(element)) node->actionFailures[std::string(name)] = code;
}

void FakeDesktop::setReadCost(double seconds) {
  std::lock_guard lock(mutex_);
  readCost_ = seconds;
}

void FakeDesktop::setTreeReads(bool on) {
  std::lock_guard lock(mutex_);
  treeReads_ = on;
}

void FakeDesktop::throwOnRead(std::string name) {
  std::lock_guard lock(mutex_);
  throwOnRead_ = std::move(name);
}

double FakeDesktop::messagingTimeout(const Element& element) const {
  std::lock_guard lock(mutex_);
  const auto node = nodeOf(element);
  return node ? node->messagingTimeout : 0;
}

// ---- focus and activation ----

void FakeDesktop::setFrontmost(std::optional<std::string> bundleId) {
  std::lock_guard lock(mutex_);
  if (!bundleId) {
    frontmostPid_.reset();
    return;
  }
  // A bundle id with no running application leaves the frontmost one as it was; only nullopt
  // clears it.
  if (App* app = appByBundle(*bundleId)) frontmostPid_ = app->pid;
}

std::optional<std::string> FakeDesktop::frontmost() const {
  std::lock_guard lock(mutex_);
  if (!frontmostPid_) return std::nullopt;
  for (const App& app : apps_) {
    // The pid alone is not enough, since a queued activation may land after its application has
    // quit. The answer is then nullopt, as if nothing were in front.
    if (app.running && app.pid == *frontmostPid_) return app.bundleId;
  }
  return std::nullopt;
}

void FakeDesktop::setForward(const std::string& bundleId, Forward forward) {
  std::lock_guard lock(mutex_);
  forward_[bundleId] = forward;
}

void FakeDesktop::setFocusedApplicationReadable(bool readable) {
  std::lock_guard lock(mutex_);
  focusedApplicationReadable_ = readable;
}

// ---- window server, input, session ----

void FakeDesktop::addScreenWindow(WindowInfo window) {
  std::lock_guard lock(mutex_);
  // Goes to the front, so it lies over the windows added so far.
  screen_.insert(screen_.begin(), std::move(window));
}

void FakeDesktop::setWindowListReadable(bool readable) {
  std::lock_guard lock(mutex_);
  windowListReadable_ = readable;
}

std::vector<WindowInfo> FakeDesktop::screenWindows() const {
  std::lock_guard lock(mutex_);
  return screen_;
}

// Moves the clock, then makes each activation that has come due take effect in order of time. With
// A due at 1.0 and B at 1.5, a move from 0 to 2 ends with B in front. Calling it with 0 delivers
// what is due right now, which openApplication() and activate() rely on.
void FakeDesktop::moveClock(double seconds) {
  std::lock_guard lock(mutex_);
  clock_ += seconds;
  // The sort is stable so that activations due at the same moment keep the order they were asked
  // for, and the latest request ends up in front.
  std::stable_sort(pending_.begin(), pending_.end(),
                   [](const Pending& a, const Pending& b) { return a.at < b.at; });
  while (!pending_.empty() && pending_.front().at <= clock_) {
    frontmostPid_ = pending_.front().pid;
    pending_.erase(pending_.begin());
  }
}

void FakeDesktop::advance(double seconds) { moveClock(seconds); }

void FakeDesktop::touchInput() {
  std::lock_guard lock(mutex_);
  lastInput_ = clock_;
}

void FakeDesktop::setIdle(double seconds) {
  std::lock_guard lock(mutex_);
  // Stores a moment and not a duration, so idle time goes on growing with the clock: setIdle(30)
  // followed by advance(5) makes idleSeconds() answer 35. Events posted through the desktop do not
  // reset it; touchInput() does.
  lastInput_ = clock_ - seconds;
}

void FakeDesktop::setSession(std::optional<SessionFacts> session) {
  std::lock_guard lock(mutex_);
  session_ = session;
}

void FakeDesktop::setSecureInput(bool on) {
  std::lock_guard lock(mutex_);
  secureInput_ = on;
}

void FakeDesktop::setDisplays(std::optional<std::vector<uint32_t>> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

void FakeDesktop::setCaptured(uint32_t display, bool captured) {
  std::lock_guard lock(mutex_);
  captured_[display] = captured;
}

void FakeDesktop::setPresentationOptions(uint64_t options) {
  std::lock_guard lock(mutex_);
  presentationOptions_ = options;
}

void FakeDesktop::setCursor(Point location) {
  std::lock_guard lock(mutex_);
  cursor_ = location;
}

void FakeDesktop::setScreenShared(bool shared) {
  std::lock_guard lock(mutex_);
  screenShared_ = shared;
}

void FakeDesktop::setPostingFails(bool fails) {
  std::lock_guard lock(mutex_);
  postingFails_ = fails;
}

// ---- clipboard ----

void FakeDesktop::setPasteboard(std::vector<PasteboardItem> items) {
  std::lock_guard lock(mutex_);
  // Counts as one change, as clearPasteboard() does, so code that compares change counts sees that
  // the clipboard was taken over.
  ++changeCount_;
  pasteboard_ = std::move(items);
}

std::vector<PasteboardItem> FakeDesktop::pasteboard() const {
  std::lock_guard lock(mutex_);
  return pasteboard_;
}

void FakeDesktop::setPasteboardWritable(bool writable) {
  std::lock_guard lock(mutex_);
  pasteboardWritable_ = writable;
}

void FakeDesktop::onWait(std::function<void(double)> hook) {
  std::lock_guard lock(mutex_);
  onWait_ = std::move(hook);
}

// ---- what was asked ----

std::vector<FakeDesktop::TrustCall> FakeDesktop::trustCalls() const {
  std::lock_guard lock(mutex_);
  return trustCalls_;
}

std::vector<FakeDesktop::Write> FakeDesktop::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<FakeDesktop::Action> FakeDesktop::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

std::vector<FakeDesktop::Open> FakeDesktop::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::vector<FakeDesktop::Activation> FakeDesktop::activations() const {
  std::lock_guard lock(mutex_);
  return activations_;
}

std::vector<int32_t> FakeDesktop::yields() const {
  std::lock_guard lock(mutex_);
  return yields_;
}

std::vector<FakeDesktop::Event> FakeDesktop::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<FakeDesktop::Paste> FakeDesktop::pastes() const {
  std::lock_guard lock(mutex_);
  return pastes_;
}

std::vector<FakeDesktop::HandOver> FakeDesktop::handOvers() const {
  std::lock_guard lock(mutex_);
  return handOvers_;
}

int FakeDesktop::calls(std::string_view method) const {
  std::lock_guard lock(mutex_);
  const auto found = calls_.find(method);
  return found == calls_.end() ? 0 : found->second;
}

// ---- Desktop: permission, applications, workspace ----

bool FakeDesktop::isTrusted(bool prompt) {
  std::lock_guard lock(mutex_);
  note("isTrusted");
  trustCalls_.push_back({prompt, std::this_thread::get_id()});
  // Taken before the prompt can grant anything: the call that prompts still answers false, and the
  // next one answers true.
  const bool answer = trusted_;
  if (prompt && grantOnPrompt_) trusted_ = true;
  return answer;
}

std::optional<int32_t> FakeDesktop::runningApplication(std::string_view bundleId) {
  std::lock_guard lock(mutex_);
  note("runningApplication");
  const App* app = appByBundle(bundleId);
  return app ? std::optional(app->pid) : std::nullopt;
}

std::optional<std::string> FakeDesktop::bundleIdentifier(int32_t pid) {
  std::lock_guard lock(mutex_);
  note("bundleIdentifier");
  if (const App* app = appByPid(pid)) return app->bundleId;
  return std::nullopt;
}

Element FakeDesktop::applicationElement(int32_t pid) {
  std::lock_guard lock(mutex_);
  note("applicationElement");
  const App* app = appByPid(pid);
  return app ? elementOf(app->node) : Element();
}

Element FakeDesktop::focusedApplication() {
  std::lock_guard lock(mutex_);
  note("focusedApplication");
  // Three separate causes give the same empty element: no trust, a focused application set as
  // unreadable, and nothing in front. A test can set each on its own.
  if (!trusted_ || !focusedApplicationReadable_ || !frontmostPid_) return {};
  const App* app = appByPid(*frontmostPid_);
  return app ? elementOf(app->node) : Element();
}

std::optional<std::string> FakeDesktop::frontmostApplication() {
  note("frontmostApplication");
  // frontmost() does not count its calls, so tests can ask it freely without changing
  // calls("frontmostApplication").
  return frontmost();
}

std::optional<std::string> FakeDesktop::applicationLocation(std::string_view bundleId) {
  std::lock_guard lock(mutex_);
  note("applicationLocation");
  const auto found = installed_.find(bundleId);
  return found == installed_.end() ? std::nullopt : std::optional(found->second);
}

std::optional<std::string> FakeDesktop::bundleLocation(int32_t pid) {
  std::lock_guard lock(mutex_);
  note("bundleLocation");
  const App* app = appByPid(pid);
  return app ? std::optional(app->location) : std::nullopt;
}

void FakeDesktop::openApplication(const std::string& location, const OpenOptions& options) {
  std::lock_guard lock(mutex_);
  note("openApplication");
  // Recorded before any check, so a test sees the request even when it brings nothing forward.
  opens_.push_back({location, options});
  if (!options.activates) return;
  // Only an application that is already running at this location can come forward; opening never
  // starts one.
  for (const App& app : apps_) {
    if (!app.running || app.location != location) continue;
    const auto rule = forward_.find(app.bundleId);
    // Without a rule the delay is 0 and the application comes forward at once. A rule with an
    // empty onOpen means that it never does. With onOpen 0.5 and the clock at 10, it is in front
    // once the clock reaches 10.5.
    const std::optional<double> delay = rule == forward_.end() ? 0.0 : rule->second.onOpen;
    if (delay) pending_.push_back({app.pid, clock_ + *delay});
    // Delivers a zero delay before returning; otherwise it would wait for the next move of the
    // clock.
    moveClock(0);
    return;
  }
}

bool FakeDesktop::activate(int32_t pid, uint32_t options) {
  std::lock_guard lock(mutex_);
  note("activate");
  activations_.push_back({pid, options});
  const App* app = appByPid(pid);
  if (!app) return false;
  const auto rule = forward_.find(app->bundleId);
  // Uses the rule's onActivate, which is separate from onOpen, so an application can ignore one
  // way of being brought forward and obey the other. The result is true in both cases: it tells
  // that the application runs, not that it came forward.
  const std::optional<double> delay = rule == forward_.end() ? 0.0 : rule->second.onActivate;
  if (delay) pending_.push_back({pid, clock_ + *delay});
  moveClock(0);
  return true;
}

void FakeDesktop::yieldActivation(int32_t pid) {
  std::lock_guard lock(mutex_);
  note("yieldActivation");
  yields_.push_back(pid);
}

// ---- Desktop: elements ----

void FakeDesktop::setMessagingTimeout(const Element& element, double seconds) {
  std::lock_guard lock(mutex_);
  note("setMessagingTimeout");
  if (const auto node = nodeOf(element)) node->messagingTimeout = seconds;
}

// Stored values come first, so a test can override what the tree would give. Otherwise children,
// parent and windows are built from the links on each read and follow later changes. An unknown
// name gives an empty value. Trust and liveness are left to the caller, as is the lock.
Value FakeDesktop::read(const Node& node, std::string_view name) const {
  const auto found = node.values.find(name);
  if (found != node.values.end()) return found->second;
  if (name == ax::kChildren) {
    std::vector<Element> children;
    for (const auto& child : node.children) children.push_back(elementOf(child));
    return children;
  }
  if (name == ax::kParent) {
    const auto parent = node.parent.lock();
    return parent ? Value(elementOf(parent)) : Value();
  }
  if (name == ax::kWindows && node.isApplication) {
    std::vector<Element> windows;
    for (const auto& window : node.windows) windows.push_back(elementOf(window));
    return windows;
  }
  return {};
}

Value FakeDesktop::attribute(const Element& element, std::string_view name) {
  std::lock_guard lock(mutex_);
  note("attribute");
  // Time passes before the value is looked up, so an activation that falls due during the read has
  // already landed, and a tree read can run past its deadline.
  if (readCost_ > 0) moveClock(readCost_);
  // Comes before the trust and liveness checks, so reading this name throws for any element. The
  // exception also passes out through readTree().
  if (!throwOnRead_.empty() && name == throwOnRead_) {
    throw std::runtime_error("accessibility read failed: " + throwOnRead_);
  }
  const auto node = nodeOf(element);
  if (!trusted_ || !node || !node->alive) return {};
  return read(*node, name);
}

int FakeDesktop::setAttribute(const Element& element, std::string_view name, const Value& value) {
  std::lock_guard lock(mutex_);
  note("setAttribute");
  if (!trusted_) return ax::kAPIDisabled;
  const auto node = nodeOf(element);
  if (!node || !node->alive) return ax::kInvalidElement;
  // A failure set by the test wins over everything below, and returns before writes_ is touched.
  // writes_ therefore holds only writes that got past this point, including a focused window
  // refused further down.
  if (const auto failure = node->writeFailures.find(name); failure != node->writeFailures.end()) {
    return failure->second;
  }
  writes_.push_back({element, std::string(name), value});
  if (name == ax::kFocused && truthy(value)) {
    if (App* app = appByPid(node->pid)) {
      // Keeps one focused element per application: the previous one loses its flag before the new
      // one gets it. The order matters when both are the same node, which would otherwise end up
      // unfocused.
      const Value before = read(*app->node, ax::kFocusedUIElement);
      if (const auto* previous = std::get_if<Element>(&before)) {
        if (const auto old = nodeOf(*previous)) old->values[std::string(ax::kFocused)] = false;
      }
      app->node->values[std::string(ax::kFocusedUIElement)] = element;
    }
    node->values[std::string(ax::kFocused)] = true;
    return ax::kSuccess;
  }
  // The new focused window must be one of this application's own open windows. A closed window is
  // no longer in the list, so it is refused too.
  if (name == ax::kFocusedWindow) {
    const auto* window = std::get_if<Element>(&value);
    const auto target = window ? nodeOf(*window) : nullptr;
    if (!node->isApplication || !target ||
        std::find(node->windows.begin(), node->windows.end(), target) == node->windows.end()) {
      return ax::kIllegalArgument;
    }
  }
  // Also reached by writing false to kFocused, which clears the element's flag but leaves the
  // application's focused element as it is.
  node->values[std::string(name)] = value;
  return ax::kSuccess;
}

int FakeDesktop::performAction(const Element& element, std::string_view name) {
  std::lock_guard lock(mutex_);
  note("performAction");
  if (!trusted_) return ax::kAPIDisabled;
  const auto node = nodeOf(element);
  if (!node || !node->alive) return ax::kInvalidElement;
  if (const auto failure = node->actionFailures.find(name); failure != node->actionFailures.end()) {
    return failure->second;
  }
  actions_.push_back({element, std::string(name)});
  if (name == ax::kRaise) {
    const auto it = std::find_if(screen_.begin(), screen_.end(), [&](const WindowInfo& w) {
      return w.ownerPid == node->pid && w.number == node->windowNumber;
    });
    // Moves the window to the front and keeps the order of the rest: raising C in A, B, C gives C,
    // A, B. A window that is not on screen changes nothing, and the action still succeeds. The
    // frontmost application stays the same.
    if (it != screen_.end()) std::rotate(screen_.begin(), it, it + 1);
  }
  return ax::kSuccess;
}

std::optional<std::string> FakeDesktop::textMarkerString(const Element& element) {
  std::lock_guard lock(mutex_);
  note("textMarkerString");
  const auto node = nodeOf(element);
  if (!trusted_ || !node || !node->alive) return std::nullopt;
  return node->markerText;
}

std::optional<int32_t> FakeDesktop::processOf(const Element& element) {
  std::lock_guard lock(mutex_);
  note("processOf");
  const auto node = nodeOf(element);
  if (!node || !node->alive) return std::nullopt;
  return node->pid;
}

// Walks the tree depth first, each parent before its children, through attribute(), so each value
// read is counted and costs time like a single read. Answers nullopt when tree reads are switched
// off. What was gathered before a limit is kept, with `truncated` set.
std::optional<Tree> FakeDesktop::readTree(const Element& root,
                                          const std::vector<std::string_view>& names,
                                          size_t maxNodes, int maxDepth, double deadline) {
  std::lock_guard lock(mutex_);
  note("readTree");
  if (!treeReads_) return std::nullopt;
  Tree tree;
  // Falls back to the navigation order when kChildren is empty or not a list, so a leaf costs two
  // more reads. At 0.1 seconds a read, a leaf above the depth limit with three names takes 0.5
  // seconds.
  const auto childrenOf = [&](const Element& element) {
    Value value = attribute(element, ax::kChildren);
    if (auto* list = std::get_if<std::vector<Element>>(&value); list && !list->empty()) {
      return std::move(*list);
    }
    value = attribute(element, ax::kChildrenInNavigationOrder);
    if (auto* list = std::get_if<std::vector<Element>>(&value)) return std::move(*list);
    return std::vector<Element>{};
  };
  std::function<bool(const Element&, int, size_t)> visit = [&](const Element& element, int depth,
                                                               size_t index) {
    // Checked before a node is begun, so a node started in time is read in full even if the clock
    // passes the deadline meanwhile. The size test matters here for maxNodes 0, which gives an
    // empty, truncated tree.
    if (tree.nodes.size() >= maxNodes || clock_ > deadline) {
      tree.truncated = true;
      return false;
    }
    TreeNode node{depth, index, {}};
    for (const std::string_view name : names) {
      // An empty element still gets a node with one empty value per name, so values always line up
      // with `names`.
      node.values.push_back(element ? attribute(element, name) : Value());
    }
    tree.nodes.push_back(std::move(node));
    // Stops as soon as the limit is reached, without looking for further nodes: a tree of exactly
    // three nodes read with maxNodes 3 is marked truncated as well. The false result ends the walk
    // at every level above.
    if (tree.nodes.size() >= maxNodes) {
      tree.truncated = true;
      return false;
    }
    // The root has depth 0, so maxDepth 2 reads three levels. Stopping here does not set
    // `truncated`, and the walk goes on with the siblings.
    if (depth >= maxDepth || !element) return true;
    const std::vector<Element> kids = childrenOf(element);
    for (size_t k = 0; k < kids.size(); ++k) {
      if (!visit(kids[k], depth + 1, k)) return false;
    }
    return true;
  };
  visit(root, 0, 0);
  return tree;
}

// ---- Desktop: window server, input, session ----

std::optional<std::vector<WindowInfo>> FakeDesktop::onScreenWindows() {
  std::lock_guard lock(mutex_);
  note("onScreenWindows");
  if (!windowListReadable_) return std::nullopt;
  return screen_;
}

double FakeDesktop::idleSeconds() {
  std::lock_guard lock(mutex_);
  note("idleSeconds");
  return clock_ - lastInput_;
}

std::optional<SessionFacts> FakeDesktop::session() {
  std::lock_guard lock(mutex_);
  note("session");
  return session_;
}

bool FakeDesktop::secureInputEnabled() {
  std::lock_guard lock(mutex_);
  note("secureInputEnabled");
  return secureInput_;
}

std::optional<std::vector<uint32_t>> FakeDesktop::activeDisplays(uint32_t capacity) {
  std::lock_guard lock(mutex_);
  note("activeDisplays");
  if (!displays_) return std::nullopt;
  std::vector<uint32_t> displays = *displays_;
  // Cuts a copy down to the first `capacity` displays, leaving the scene unchanged: with three
  // displays and room for two, the first two are returned.
  if (displays.size() > capacity) displays.resize(capacity);
  return displays;
}

bool FakeDesktop::displayCaptured(uint32_t display) {
  std::lock_guard lock(mutex_);
  note("displayCaptured");
  const auto found = captured_.find(display);
  return found != captured_.end() && found->second;
}

uint64_t FakeDesktop::presentationOptions() {
  std::lock_guard lock(mutex_);
  note("presentationOptions");
  return presentationOptions_;
}

bool FakeDesktop::screenShared() {
  std::lock_guard lock(mutex_);
  note("screenShared");
  return screenShared_;
}

Point FakeDesktop::cursorLocation() {
  std::lock_guard lock(mutex_);
  note("cursorLocation");
  return cursor_;
}

bool FakeDesktop::warpPointer(Point location) {
  std::lock_guard lock(mutex_);
  note("warpPointer");
  // Unlike the two post methods, a warp succeeds even while posting is set to fail.
  events_.push_back({Event::Kind::kWarp, location, 0, 0, 0, clock_});
  cursor_ = location;
  return true;
}

bool FakeDesktop::postMouseEvent(const MouseEvent& event) {
  std::lock_guard lock(mutex_);
  note("postMouseEvent");
  // A failed post leaves no event and does not move the cursor.
  if (postingFails_) return false;
  const auto kind =
      event.type == MouseEvent::Type::kLeftDown ? Event::Kind::kMouseDown : Event::Kind::kMouseUp;
  events_.push_back({kind, event.location, 0, 0, event.clickState, clock_});
  cursor_ = event.location;
  return true;
}

// Fails one half of a key press at a time: a test can let the press through and refuse only the
// release. The pair stays in the list, so each later post of it fails too.
void FakeDesktop::failKeyEvent(uint16_t keyCode, bool down) {
  std::lock_guard lock(mutex_);
  failingKeys_.emplace_back(keyCode, down);
}

bool FakeDesktop::postKeyEvent(const KeyEvent& event) {
  std::lock_guard lock(mutex_);
  note("postKeyEvent");
  if (postingFails_) return false;
  if (std::find(failingKeys_.begin(), failingKeys_.end(), std::pair(event.keyCode, event.down)) !=
      failingKeys_.end()) {
    return false;
  }
  const auto kind = event.down ? Event::Kind::kKeyDown : Event::Kind::kKeyUp;
  events_.push_back({kind, {}, event.keyCode, event.flags, 0, clock_});
  // Pastes on the press only, so the release does not paste again. It happens before this call
  // returns, and the key event is already recorded by then.
  if (event.down && event.keyCode == keys::kV && (event.flags & keys::kCommandFlag)) paste();
  return true;
}

// Does what the frontmost application would do on a paste: appends the clipboard's text to its
// focused element. The target is chosen at this moment, so an activation that has not landed yet
// sends the text to the old application. The caller holds the lock.
void FakeDesktop::paste() {
  Element target;
  if (frontmostPid_) {
    if (const App* app = appByPid(*frontmostPid_)) {
      const Value focused = read(*app->node, ax::kFocusedUIElement);
      if (const auto* element = std::get_if<Element>(&focused)) target = *element;
    }
  }
  // Recorded even without a target, so a test can tell a paste that went nowhere from one that
  // never happened.
  pastes_.push_back({target, pasteboard_});
  const auto node = nodeOf(target);
  if (!node || !node->alive) return;
  for (const PasteboardItem& item : pasteboard_) {
    const auto text = item.find(std::string(pasteboard::kString));
    if (text == item.end()) continue;
    // Read afresh for each item, so several items add up in order with nothing between them. "ab"
    // with "c\r\nd" pasted becomes "abc\nd"; a value that is not text is replaced.
    const Value before = read(*node, ax::kValue);
    const auto* current = std::get_if<std::string>(&before);
    node->values[std::string(ax::kValue)] =
        (current ? *current : std::string()) + storedLineEnds(text->second);
  }
}

// ---- Desktop: clipboard ----

std::vector<PasteboardItem> FakeDesktop::pasteboardItems() {
  std::lock_guard lock(mutex_);
  note("pasteboardItems");
  return pasteboard_;
}

int64_t FakeDesktop::pasteboardChangeCount() {
  std::lock_guard lock(mutex_);
  note("pasteboardChangeCount");
  return changeCount_;
}

int64_t FakeDesktop::clearPasteboard() {
  std::lock_guard lock(mutex_);
  note("clearPasteboard");
  pasteboard_.clear();
  // Clearing is what counts as the change; writePasteboard() leaves the count alone. Clearing and
  // then writing is thus one change, and the number returned here still holds after the write.
  return ++changeCount_;
}

bool FakeDesktop::writePasteboard(const std::vector<PasteboardItem>& items) {
  std::lock_guard lock(mutex_);
  note("writePasteboard");
  if (!pasteboardWritable_) return false;
  // Adds to what is there, so replacing the contents takes clearPasteboard() first.
  pasteboard_.insert(pasteboard_.end(), items.begin(), items.end());
  return true;
}

std::optional<std::string> FakeDesktop::pasteboardString() {
  std::lock_guard lock(mutex_);
  note("pasteboardString");
  // The first item that has text wins; items without any are passed over.
  for (const PasteboardItem& item : pasteboard_) {
    const auto text = item.find(std::string(pasteboard::kString));
    if (text != item.end()) return text->second;
  }
  return std::nullopt;
}

bool FakeDesktop::handOverPasteboard(double seconds) {
  std::lock_guard lock(mutex_);
  note("handOverPasteboard");
  handOvers_.push_back({pasteboard_, seconds});
  // Only records the request with the contents at that time. The clipboard stays as it is and the
  // caller is told that nobody took it over.
  return false;
}

// ---- Desktop: time ----

double FakeDesktop::now() {
  std::lock_guard lock(mutex_);
  note("now");
  return clock_;
}

void FakeDesktop::wait(double seconds) {
  std::function<void(double)> hook;
  {
    std::lock_guard lock(mutex_);
    moveClock(seconds);
    // Copied out so that the hook runs after the lock is released and the clock has moved. It sees
    // the new time, may replace itself through onWait(), and may wait for another thread that uses
    // this desktop.
    hook = onWait_;
  }
  if (hook) hook(seconds);
}

// Shares wait() with runLoop() but is counted under its own name, so a test can tell which kind of
// waiting was used.
void FakeDesktop::pause(double seconds) {
  note("pause");
  wait(seconds);
}

void FakeDesktop::runLoop(double seconds) {
  note("runLoop");
  wait(seconds);
}

}  // namespace qx::platform::testing
