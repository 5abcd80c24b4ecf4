/*
 * Reads and drives other applications' accessibility objects through the AT-SPI library and
 * answers in the element, attribute and error vocabulary of the rest of the program. An element
 * wraps one counted library object; the public methods unwrap it, ask the application by calls on
 * the accessibility bus, and turn replies into values, with a failed read coming back as nothing.
 * The connection is made on the first trusted() or application() call and is shared by the whole
 * process, as is the call timeout. Small helpers at the end clear library errors and take over
 * returned strings, so the code above can chain calls.
 */
#include "platform/linux/AtSpi.hpp"

#include "platform/linux/AtSpiObject.hpp"
#include "platform/linux/AtSpiText.hpp"
#include "platform/linux/AtSpiTree.hpp"

#include <atspi/atspi.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qx::platform::atspi {

namespace {

// Where the session bus names the accessibility bus, and its switch.
constexpr dbus::Target kBusLauncher{"org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus"};
// The same bus name and object path as the launcher, under another interface: the address is a
// method's answer there, the switch a property here.
constexpr dbus::Target kBusStatus{"org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status"};
constexpr const char* kGetAddress = "GetAddress";
constexpr const char* kIsEnabled = "IsEnabled";
// Limits the calls on the session bus; calls to applications go by the library's own timeout, set
// in connect() and setTimeout().
constexpr int kBusCallMilliseconds = 1000;
// The library reads the bus address from here before anything else.
constexpr const char* kBusAddressVariable = "AT_SPI_BUS_ADDRESS";
constexpr int kDefaultTimeoutMilliseconds = 1000;

// The signals the library subscribes to keep a cache this backend does not
// use (every read asks the application): dropped, so that a busy desktop does
// not queue them on a connection nobody reads between requests. The one about
// names leaving stays: it tells the library an application went away.
constexpr const char* kUnusedSignals[] = {
    "type='signal',interface='org.a11y.atspi.Cache',member='AddAccessible'",
    "type='signal',interface='org.a11y.atspi.Cache',member='RemoveAccessible'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='ChildrenChanged'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='PropertyChange'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged'",
};

// In order of preference: performAction looks through all of an object's actions for one name
// before it tries the next.
constexpr const char* kPressActions[] = {"click", "press", "activate"};

namespace ax = platform::ax;

// How deep embedded objects are followed when expanding a text.
constexpr int kEmbeddingLimit = 32;
constexpr const char* kHyperlinkInterface = "Hyperlink";

// One accessible object of another application.
class Accessible final : public Element::Handle {
 public:
  // Takes over a reference.
  explicit Accessible(AtspiAccessible* object) : object_(object) {}
  // Gives back the one reference the constructor took over. Copying is deleted because two handles
  // with the same pointer would release it twice.
  ~Accessible() override { g_object_unref(object_); }
  Accessible(const Accessible&) = delete;
  Accessible& operator=(const Accessible&) = delete;

  // A borrowed pointer, good only as long as this handle lives; a caller that keeps it longer
  // needs its own reference.
  AtspiAccessible* get() const { return object_; }

  // Same bus name and object path.
  bool sameElement(const Element::Handle& other) const override {
    const auto* theirs = dynamic_cast<const Accessible*>(&other);
    // A handle of another kind, or none, is never equal to one of these.
    if (!theirs) return false;
    if (theirs->object_ == object_) return true;
    const AtspiObject* a = ATSPI_OBJECT(object_);
    const AtspiObject* b = ATSPI_OBJECT(theirs->object_);
    // Two library objects can stand for the same remote one, so differing pointers settle nothing.
    // Where either side lacks its application, bus name or path there is nothing to compare, and
    // the answer is no.
    return a->app && b->app && a->app->bus_name && b->app->bus_name && a->path && b->path &&
           std::strcmp(a->app->bus_name, b->app->bus_name) == 0 &&
           std::strcmp(a->path, b->path) == 0;
  }

 private:
  AtspiAccessible* object_;
};

// Borrowed like get(): the element must outlive the use of the result. Null for an empty element
// or one with another kind of handle, which the public methods check before any library call.
AtspiAccessible* objectOf(const Element& element) {
  const auto* handle = dynamic_cast<const Accessible*>(element.handle());
  return handle ? handle->get() : nullptr;
}

// Takes over the caller's reference, so the caller must not unref the object afterwards. Null
// becomes an empty element, which childrenOf uses for holes.
Element wrap(AtspiAccessible* object) {
  return object ? Element(std::make_shared<Accessible>(object)) : Element();
}






// One call for the count and one for each child, so wide objects are slow to list. An unreadable
// count and a count of zero both give an empty list.
std::vector<Element> childrenOf(AtspiAccessible* object) {
  std::vector<Element> out;
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(object, &error);
  if (failed(error) || count <= 0) return out;
  out.reserve(static_cast<size_t>(count));
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, &error);
    if (failed(error)) {
      if (child) g_object_unref(child);
      // One failed child drops the whole list, since a shortened one would pass for complete. The
      // children gathered so far are released with the vector.
      return {};
    }
    // A hole keeps the positions of the children after it.
    out.push_back(wrap(child));
  }
  return out;
}

// Skips holes and children whose role cannot be read, so unlike childrenOf the positions here are
// not the application's child indices.
std::vector<Element> windowsOf(AtspiAccessible* app) {
  std::vector<Element> windows;
  for (Element& child : childrenOf(app)) {
    AtspiAccessible* object = objectOf(child);
    if (!object) continue;
    const auto role = roleOf(object);
    if (role && windowRole(*role)) windows.push_back(std::move(child));
  }
  return windows;
}

Element focusedWindowOf(AtspiAccessible* app) {
  for (Element& window : windowsOf(app)) {
    const auto states = statesOf(objectOf(window));
    // Moves the element out of the temporary list, which lives until the loop ends; the other
    // windows are released with it.
    if (states && hasState(*states, ATSPI_STATE_ACTIVE)) return std::move(window);
  }
  return {};
}

// The first descendant of `object` with the state "focused".
Element focusedBelow(AtspiAccessible* object) {
  // The search runs in the application, in one call, instead of walking the tree from here. An
  // object without the Collection interface gives nothing; there is no slower fallback.
  AtspiCollection* collection = atspi_accessible_get_collection_iface(object);
  if (!collection) return {};
  Unref<AtspiCollection> release{collection};
  AtspiStateSet* wanted = atspi_state_set_new(nullptr);
  atspi_state_set_add(wanted, ATSPI_STATE_FOCUSED);
  // Only the state set restricts the match; attributes, roles and interfaces are null and so leave
  // it open. The last argument keeps the rule from being inverted.
  AtspiMatchRule* rule = atspi_match_rule_new(
      wanted, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
      ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
  // The rule holds its own reference to the set, so this one can go at once.
  g_object_unref(wanted);
  GError* error = nullptr;
  // Asks for at most one match in canonical order, with descendants below the direct children
  // included.
  GArray* matches = atspi_collection_get_matches(
      collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &error);
  g_object_unref(rule);
  if (failed(error) || !matches) return {};
  Element found;
  for (guint i = 0; i < matches->len; ++i) {
    AtspiAccessible* object = g_array_index(matches, AtspiAccessible*, i);
    // The array carries a reference for each object: the first moves into the result, and any
    // further ones are released here, because freeing the array frees only its storage.
    if (i == 0 && object) {
      found = wrap(object);
    } else if (object) {
      g_object_unref(object);
    }
  }
  g_array_free(matches, TRUE);
  return found;
}

// The application's descendant holding the keyboard focus: inside its
// active window, since web content keeps a focused element in every window.
Element focusedDescendantOf(AtspiAccessible* app) {
  // When an active window exists its answer is final: if nothing in it has the focus the result is
  // empty, and the other windows are not searched. The whole application is searched only when no
  // window is active.
  if (const Element window = focusedWindowOf(app)) return focusedBelow(objectOf(window));
  return focusedBelow(app);
}

// Copies the strings out before the table is released. A failed read gives the same empty map as
// an object without attributes.
Attributes attributesOf(AtspiAccessible* object) {
  Attributes out;
  GError* error = nullptr;
  GHashTable* attributes = atspi_accessible_get_attributes(object, &error);
  if (failed(error) || !attributes) return out;
  GHashTableIter it;
  gpointer key = nullptr, value = nullptr;
  g_hash_table_iter_init(&it, attributes);
  while (g_hash_table_iter_next(&it, &key, &value)) {
    if (key && value) out.emplace(static_cast<const char*>(key), static_cast<const char*>(value));
  }
  g_hash_table_unref(attributes);
  return out;
}


// Compares exact interface names. The search loop stops at the first match, so the names are freed
// in a loop of their own that covers the entire array.
bool implements(AtspiAccessible* object, const char* interface) {
  GArray* interfaces = atspi_accessible_get_interfaces(object);
  if (!interfaces) return false;
  bool found = false;
  for (guint i = 0; i < interfaces->len && !found; ++i) {
    const gchar* name = g_array_index(interfaces, gchar*, i);
    found = name && std::strcmp(name, interface) == 0;
  }
  for (guint i = 0; i < interfaces->len; ++i) g_free(g_array_index(interfaces, gchar*, i));
  g_array_free(interfaces, TRUE);
  return found;
}

std::optional<std::string> wholeText(AtspiAccessible* object) {
  AtspiText* text = atspi_accessible_get_text_iface(object);
  if (!text) return std::nullopt;
  Unref<AtspiText> release{text};
  GError* error = nullptr;
  // The range 0 to -1 means from the start to the end of the text.
  gchar* contents = atspi_text_get_text(text, 0, -1, &error);
  if (failed(error)) {
    g_free(contents);
    return std::nullopt;
  }
  return taken(contents);
}

// The text with its embedded objects' texts in their places.
std::optional<std::string> expandedText(AtspiAccessible* object, int depth) {
  std::optional<std::string> text = wholeText(object);
  // Text without the embedded-object character is returned as it is, which saves the calls for the
  // children.
  if (!text || text->find(kEmbeddedObject) == std::string::npos) return text;
  std::vector<Element> kids = childrenOf(object);
  std::vector<AtspiAccessible*> embedded;
  for (const Element& kid : kids) {
    if (AtspiAccessible* child = objectOf(kid); child && implements(child, kHyperlinkInterface)) {
      embedded.push_back(child);
    }
  }
  // A toolkit without hyperlinks: every child is embedded.
  if (embedded.empty()) {
    // Holes go in as null, so later children keep their place in the order.
    for (const Element& kid : kids) embedded.push_back(objectOf(kid));
  }
  std::vector<Embedded> pieces;
  // Every embedded child yields a piece, an empty one for a hole or past the depth limit; skipping
  // one would move the following texts to the wrong places.
  for (AtspiAccessible* child : embedded) {
    Embedded piece;
    // The outermost text has depth 0 and each level adds one. A text reached at depth 32 is still
    // read, but its own embedded objects become empty pieces, which also ends the recursion if
    // objects contain each other.
    if (child && depth < kEmbeddingLimit) {
      piece.text = expandedText(child, depth + 1).value_or(std::string());
      piece.block = isBlock(roleOf(child).value_or(ATSPI_ROLE_INVALID), attributesOf(child));
    }
    pieces.push_back(std::move(piece));
  }
  return joinEmbedded(*text, pieces);
}

// What decides an object's role in the vocabulary: its AT-SPI role, and for
// text elements whether they hold lines.
struct Kind {
  AtspiRole role = ATSPI_ROLE_INVALID;
  // One bit per state number, as statesOf builds it.
  uint64_t states = 0;
  bool textElement = false;
};

// Nothing when the role or states cannot be read, which includes a defunct object; callers then
// treat the object as not being a text element or give no value.
std::optional<Kind> kindOf(AtspiAccessible* object) {
  const auto role = roleOf(object);
  if (!role) return std::nullopt;
  const auto states = statesOf(object);
  if (!states) return std::nullopt;
  Kind kind{*role, *states, false};
  bool parentEditable = false;
  // The parent matters only for an editable object that would not count as a text element under an
  // editable parent. Asking just in that case spares the other objects the extra calls.
  if (hasState(*states, ATSPI_STATE_EDITABLE) && !isTextElement(*role, *states, true)) {
    GError* error = nullptr;
    AtspiAccessible* parent = atspi_accessible_get_parent(object, &error);
    // Without a readable parent parentEditable stays false, and the object is judged as the top of
    // its editable region.
    if (failed(error)) parent = nullptr;
    if (parent) {
      Unref<AtspiAccessible> release{parent};
      const auto parentStates = statesOf(parent);
      parentEditable = parentStates && hasState(*parentStates, ATSPI_STATE_EDITABLE);
    }
  }
  kind.textElement = isTextElement(*role, *states, parentEditable);
  return kind;
}

Value roleValue(AtspiAccessible* object) {
  const auto kind = kindOf(object);
  if (!kind) return {};
  bool multiLine = false;
  if (kind->textElement) {
    // The attributes cost another call and are fetched only when the state does not already say
    // multi-line.
    multiLine = hasState(kind->states, ATSPI_STATE_MULTI_LINE) ||
                isMultiLine(kind->states, attributesOf(object));
  }
  return std::string(roleName(kind->role, kind->textElement, multiLine));
}

// An unreadable role and a role without a subrole both give an empty value.
Value subroleValue(AtspiAccessible* object) {
  const auto role = roleOf(object);
  if (!role) return {};
  if (const auto subrole = subroleName(*role)) return std::string(*subrole);
  return {};
}

// A text element's placeholder; nothing for other objects.
std::optional<std::string> placeholderValue(AtspiAccessible* object, const Attributes& attributes) {
  // The attributes come from the caller, which may need them itself; the name is a further call to
  // the application.
  return placeholderOf(attributes, nameOf(object));
}

// A text element's text: embedded objects expanded, nothing where web
// content shows its placeholder in an empty editor.
std::optional<std::string> editorText(AtspiAccessible* object) {
  std::optional<std::string> text = expandedText(object, 0);
  if (!text) return text;
  const Attributes attributes = attributesOf(object);
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(object, &error);
  // Without a child count there is no telling an empty editor showing its placeholder from one
  // with content, so the text is returned unchanged.
  if (failed(error)) return text;
  return editorValue(std::move(*text), attributes, placeholderValue(object, attributes), count);
}

// Text goes first, and an empty string counts as text: the numeric Value interface is asked only
// when there is no readable text at all. Objects that are not text elements give their raw text,
// embedded-object characters included.
Value valueOf(AtspiAccessible* object) {
  const auto kind = kindOf(object);
  std::optional<std::string> text =
      kind && kind->textElement ? editorText(object) : wholeText(object);
  if (text) return *text;
  AtspiValue* value = atspi_accessible_get_value_iface(object);
  if (!value) return {};
  Unref<AtspiValue> release{value};
  GError* error = nullptr;
  const double current = atspi_value_get_current_value(value, &error);
  if (failed(error)) return {};
  return current;
}

// Keeps "unknown" apart from "no": unreadable states give an empty value, a state that is not set
// gives false.
Value stateValue(AtspiAccessible* object, AtspiStateType state) {
  const auto states = statesOf(object);
  if (!states) return {};
  return hasState(*states, state);
}

// An unreadable role compares unequal, so it counts as not an application.
bool isApplication(AtspiAccessible* object) { return roleOf(object) == ATSPI_ROLE_APPLICATION; }

}  // namespace

Accessibility::Accessibility() = default;
Accessibility::~Accessibility() = default;

// The order matters: the address must be in the environment before atspi_init, and the bus must
// exist before its match rules are dropped. A failure on the way leaves connected_ false, so the
// next call starts over. Once connected, only the presence of the library's bus is checked.
bool Accessibility::connect() {
  if (connected_) return atspi_get_a11y_bus() != nullptr;
  dbus::Bus* session = session_.get();
  if (!session) return false;
  const auto address = dbus::callString(*session, kBusLauncher, kGetAddress, kBusCallMilliseconds);
  if (!address || address->empty()) return false;
  // The library would otherwise look for the address itself, through the X
  // root window and a session bus call without a time limit.
  ::setenv(kBusAddressVariable, address->c_str(), 1);
  // The library is one per process: another object of this class (the other
  // side of a session's desktop) may have started it already (answer 1).
  const int started = atspi_init();
  // Both 0 (started now) and 1 (already running) are fine, but the bus itself must be there too.
  if ((started != 0 && started != 1) || !atspi_get_a11y_bus()) return false;
  DBusConnection* bus = atspi_get_a11y_bus();
  // With a null error argument the removal does not wait for the bus to answer, so a rule that was
  // not there goes unnoticed.
  for (const char* rule : kUnusedSignals) dbus_bus_remove_match(bus, rule, nullptr);
  // Replaces whatever limit was set before for the whole process, so setTimeout has its effect
  // only when called after connecting.
  atspi_set_timeout(kDefaultTimeoutMilliseconds, kDefaultTimeoutMilliseconds);
  connected_ = true;
  return true;
}

bool Accessibility::trusted() {
  dbus::Bus* session = session_.get();
  if (!session) return false;
  const auto enabled = dbus::boolProperty(*session, kBusStatus, kIsEnabled, kBusCallMilliseconds);
  // An unreadable property is not equal to true and counts as off. With the switch off connect()
  // is not reached, so the library is not started from here.
  return enabled == true && connect();
}

// Connects if needed but does not look at the accessibility switch; that is trusted()'s part. Asks
// the applications in turn for their process and stops at the first match.
Element Accessibility::application(int32_t pid) {
  if (!connect()) return {};
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return {};
  Unref<AtspiAccessible> release{desktop};
  for (Element& app : childrenOf(desktop)) {
    AtspiAccessible* object = objectOf(app);
    if (!object) continue;
    GError* error = nullptr;
    const guint owner = atspi_accessible_get_process_id(object, &error);
    // An application that does not answer is passed over and the search goes on; failed() has
    // cleared the error by then.
    if (!failed(error) && static_cast<int32_t>(owner) == pid) return std::move(app);
  }
  return {};
}

std::optional<int32_t> Accessibility::processOf(const Element& element) {
  AtspiAccessible* object = objectOf(element);
  if (!object) return std::nullopt;
  GError* error = nullptr;
  const guint pid = atspi_accessible_get_process_id(object, &error);
  // Zero is no process an element could belong to, so it is reported as unknown.
  if (failed(error) || pid == 0) return std::nullopt;
  return static_cast<int32_t>(pid);
}

// Infinite, NaN, zero and negative times are ignored and the former limit stays. Seconds are
// rounded to milliseconds: 0.25 becomes 250.
void Accessibility::setTimeout(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return;
  const int milliseconds = static_cast<int>(std::lround(seconds * 1000));
  atspi_set_timeout(milliseconds, milliseconds);
}

// The rectangle is allocated by the library and freed on both paths; g_free accepts null.
std::optional<Rect> Accessibility::extents(const Element& element) {
  AtspiAccessible* object = objectOf(element);
  if (!object) return std::nullopt;
  AtspiComponent* component = atspi_accessible_get_component_iface(object);
  if (!component) return std::nullopt;
  Unref<AtspiComponent> release{component};
  GError* error = nullptr;
  AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
  if (failed(error) || !rect) {
    g_free(rect);
    return std::nullopt;
  }
  const Rect out{static_cast<double>(rect->x), static_cast<double>(rect->y),
                 static_cast<double>(rect->width), static_cast<double>(rect->height)};
  g_free(rect);
  return out;
}

std::optional<Tree> Accessibility::readTree(const Element& root,
                                            const std::vector<std::string_view>& names,
                                            size_t maxNodes, int maxDepth, double deadline,
                                            const std::function<double()>& now) {
  AtspiAccessible* object = objectOf(root);
  // Does not connect by itself: trusted() or application() must have succeeded on this object
  // before.
  if (!object || !connected_) return std::nullopt;
  return atspi::readTree(object, names, maxNodes, maxDepth, deadline, now);
}

bool Accessibility::isWindow(const Element& element) {
  AtspiAccessible* object = objectOf(element);
  if (!object) return false;
  const auto role = roleOf(object);
  return role && windowRole(*role);
}

std::optional<std::string> Accessibility::text(const Element& element) {
  AtspiAccessible* object = objectOf(element);
  if (!object) return std::nullopt;
  const auto kind = kindOf(object);
  // Differs from AXValue for objects that are not text elements: here their embedded objects are
  // expanded too, while valueOf leaves the text raw.
  return kind && kind->textElement ? editorText(object) : expandedText(object, 0);
}

// An empty value stands for an unknown name, an attribute the object lacks and a failed call
// alike; callers cannot tell these apart.
Value Accessibility::attribute(const Element& element, std::string_view name) {
  AtspiAccessible* object = objectOf(element);
  if (!object) return {};
  GError* error = nullptr;
  if (name == ax::kRole) return roleValue(object);
  if (name == ax::kSubrole) return subroleValue(object);
  if (name == ax::kTitle) {
    if (auto out = nameOf(object)) return *out;
    return {};
  }
  if (name == ax::kDescription) {
    gchar* text = atspi_accessible_get_description(object, &error);
    if (failed(error)) return {};
    if (auto out = taken(text)) return *out;
    return {};
  }
  if (name == ax::kPlaceholderValue) {
    const auto kind = kindOf(object);
    if (!kind || !kind->textElement) return {};
    if (auto placeholder = placeholderValue(object, attributesOf(object))) return *placeholder;
    return {};
  }
  if (name == ax::kValue) return valueOf(object);
  if (name == ax::kEnabled) {
    const auto states = statesOf(object);
    if (!states) return {};
    return usable(*states);
  }
  if (name == ax::kFocused) return stateValue(object, ATSPI_STATE_FOCUSED);
  if (name == ax::kMinimized) {
    // For anything but a window the attribute is absent, not false.
    if (!isWindow(element)) return {};
    return stateValue(object, ATSPI_STATE_ICONIFIED);
  }
  if (name == ax::kPosition || name == ax::kSize) {
    // Position and size each fetch the full extents, so reading both costs two rounds of calls and
    // the two may disagree if the window moves in between.
    const auto box = extents(element);
    if (!box) return {};
    if (name == ax::kPosition) return Point{box->x, box->y};
    return Size{box->width, box->height};
  }
  // Always a list: a failed read looks like no children, and holes appear as empty elements.
  if (name == ax::kChildren) return childrenOf(object);
  if (name == ax::kParent) {
    AtspiAccessible* parent = atspi_accessible_get_parent(object, &error);
    if (failed(error) || !parent) {
      if (parent) g_object_unref(parent);
      return {};
    }
    // An application's parent is the desktop, which is nobody's element.
    if (roleOf(parent) == ATSPI_ROLE_DESKTOP_FRAME) {
      g_object_unref(parent);
      return {};
    }
    // The reference from the library passes to the element, which is why the returns before this
    // one unref and this one does not.
    return wrap(parent);
  }
  if (name == ax::kWindows || name == ax::kFocusedWindow || name == ax::kFocusedUIElement) {
    if (!isApplication(object)) return {};
    if (name == ax::kWindows) return windowsOf(object);
    Element found =
        name == ax::kFocusedWindow ? focusedWindowOf(object) : focusedDescendantOf(object);
    if (!found) return {};
    return found;
  }
  return {};
}

// An error from the call gives kCannotComplete, while a call that went through but was answered
// with false gives kFailure.
int Accessibility::setAttribute(const Element& element, std::string_view name, const Value& value) {
  AtspiAccessible* object = objectOf(element);
  if (!object) return ax::kInvalidElement;
  GError* error = nullptr;
  if (name == ax::kFocused) {
    const bool* on = std::get_if<bool>(&value);
    // Focus can be grabbed but not dropped, so false is refused just like a value of the wrong
    // type.
    if (!on || !*on) return ax::kIllegalArgument;
    AtspiComponent* component = atspi_accessible_get_component_iface(object);
    if (!component) return ax::kAttributeUnsupported;
    Unref<AtspiComponent> release{component};
    const gboolean done = atspi_component_grab_focus(component, &error);
    if (failed(error)) return ax::kCannotComplete;
    return done ? ax::kSuccess : ax::kFailure;
  }
  if (name == ax::kValue) {
    // The value's type picks the interface: a string replaces the whole editable text, a double
    // sets the numeric value. There is no fallback from one to the other.
    if (const auto* text = std::get_if<std::string>(&value)) {
      AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(object);
      if (!editable) return ax::kAttributeUnsupported;
      Unref<AtspiEditableText> release{editable};
      const gboolean done = atspi_editable_text_set_text_contents(editable, text->c_str(), &error);
      if (failed(error)) return ax::kCannotComplete;
      return done ? ax::kSuccess : ax::kFailure;
    }
    if (const auto* number = std::get_if<double>(&value)) {
      AtspiValue* adjustable = atspi_accessible_get_value_iface(object);
      if (!adjustable) return ax::kAttributeUnsupported;
      Unref<AtspiValue> release{adjustable};
      const gboolean done = atspi_value_set_current_value(adjustable, *number, &error);
      if (failed(error)) return ax::kCannotComplete;
      return done ? ax::kSuccess : ax::kFailure;
    }
    return ax::kIllegalArgument;
  }
  return ax::kAttributeUnsupported;
}

int Accessibility::performAction(const Element& element, std::string_view name) {
  AtspiAccessible* object = objectOf(element);
  if (!object) return ax::kInvalidElement;
  if (name != ax::kPress) return ax::kActionUnsupported;
  AtspiAction* action = atspi_accessible_get_action_iface(object);
  if (!action) return ax::kActionUnsupported;
  Unref<AtspiAction> release{action};
  GError* error = nullptr;
  const gint count = atspi_action_get_n_actions(action, &error);
  if (failed(error)) return ax::kCannotComplete;
  // With the actions "press" and "click" in that order, the first pass looks for "click" and runs
  // index 1; "press" would run only if no "click" existed. No actions at all ends as unsupported.
  for (const char* wanted : kPressActions) {
    for (gint i = 0; i < count; ++i) {
      const auto actionName = taken(atspi_action_get_action_name(action, i, &error));
      if (failed(error)) return ax::kCannotComplete;
      // An action without a name is an empty optional, which equals none of the wanted names.
      if (actionName != wanted) continue;
      const gboolean done = atspi_action_do_action(action, i, &error);
      if (failed(error)) return ax::kCannotComplete;
      return done ? ax::kSuccess : ax::kFailure;
    }
  }
  return ax::kActionUnsupported;
}

AtspiAccessible* libraryObject(const Element& element) { return objectOf(element); }

Element elementOf(AtspiAccessible* object) { return wrap(object); }

// Frees the error and sets the caller's pointer back to null. GLib calls need a null error on
// entry, so this reset is what lets one variable serve several calls in a row.
bool failed(GError*& error) {
  if (!error) return false;
  g_error_free(error);
  error = nullptr;
  return true;
}

// Frees the library's string after copying it, so the caller must not use it again. Null gives
// nothing, while an empty string stays an empty string.
std::optional<std::string> taken(gchar* text) {
  if (!text) return std::nullopt;
  std::string out(text);
  g_free(text);
  return out;
}

std::optional<AtspiRole> roleOf(AtspiAccessible* object) {
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(object, &error);
  if (failed(error)) return std::nullopt;
  return role;
}

// A defunct object gives nothing rather than its last states, so callers handle it as unreadable.
std::optional<uint64_t> statesOf(AtspiAccessible* object) {
  AtspiStateSet* set = atspi_accessible_get_state_set(object);
  if (!set) return std::nullopt;
  Unref<AtspiStateSet> release{set};
  if (atspi_state_set_contains(set, ATSPI_STATE_DEFUNCT)) return std::nullopt;
  uint64_t bits = 0;
  GArray* states = atspi_state_set_get_states(set);
  for (guint i = 0; states && i < states->len; ++i) {
    const auto state = g_array_index(states, AtspiStateType, i);
    // State number 5 sets bit 5, the value 32. The guard is needed because shifting a 64-bit value
    // by 64 or more is undefined.
    if (state < 64) bits |= uint64_t{1} << state;
  }
  if (states) g_array_free(states, TRUE);
  return bits;
}

std::optional<std::string> nameOf(AtspiAccessible* object) {
  GError* error = nullptr;
  gchar* text = atspi_accessible_get_name(object, &error);
  if (failed(error)) {
    g_free(text);
    return std::nullopt;
  }
  return taken(text);
}

}  // namespace qx::platform::atspi
