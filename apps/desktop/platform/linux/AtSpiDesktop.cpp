/*
 * Walks the accessibility tree through libatspi to list applications and their windows, to find
 * the element under a point and to click it. applications() and frames() read one level of
 * children with childrenOf() and hand each child's reference to an Element; elementAt() goes down
 * from a window, and clickElement() goes up towards it. The helpers that call the bus take a
 * borrowed object, release the interface they got from it, and turn a failed call into nothing, a
 * null child or false. No state is kept between calls, so every answer is read anew.
 */
#include "platform/linux/AtSpiDesktop.hpp"

#include <atspi/atspi.h>

#include <cstring>

#include "platform/linux/AtSpi.hpp"
#include "platform/linux/AtSpiObject.hpp"
#include "platform/linux/AtSpiText.hpp"

namespace qx::platform::atspi {

namespace {

constexpr AtspiRole kTextRoles[] = {ATSPI_ROLE_TEXT, ATSPI_ROLE_ENTRY, ATSPI_ROLE_PASSWORD_TEXT};
// What a click does to a button, a link, a check box.
constexpr const char* kPressActions[] = {"click", "press", "activate", "toggle"};
// How far down elementAt() goes, and up clickElement().
constexpr int kMaximumDepth = 64;

template <size_t N>
bool oneOf(AtspiRole role, const AtspiRole (&roles)[N]) {
  for (const AtspiRole candidate : roles) {
    if (candidate == role) return true;
  }
  return false;
}

std::optional<Rect> extentsOf(AtspiAccessible* object) {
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

// The children, holes kept in place.
std::vector<AtspiAccessible*> childrenOf(AtspiAccessible* object) {
  // The caller owns a reference to each entry that is not null and has to hand it on or drop it.
  std::vector<AtspiAccessible*> out;
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(object, &error);
  if (failed(error) || count <= 0) return out;
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, &error);
    if (failed(error)) {
      if (child) g_object_unref(child);
      child = nullptr;
    }
    out.push_back(child);
  }
  return out;
}

// Two library objects can stand for one object on the bus, so pointers that differ prove nothing.
// The bus name is compared too because a path is unique only within its application; a missing
// part makes the two differ.
bool same(AtspiAccessible* a, AtspiAccessible* b) {
  if (a == b) return true;
  const AtspiObject* x = ATSPI_OBJECT(a);
  const AtspiObject* y = ATSPI_OBJECT(b);
  return x->app && y->app && x->app->bus_name && y->app->bus_name && x->path && y->path &&
         std::strcmp(x->app->bus_name, y->app->bus_name) == 0 && std::strcmp(x->path, y->path) == 0;
}

bool grabFocus(AtspiAccessible* object) {
  AtspiComponent* component = atspi_accessible_get_component_iface(object);
  if (!component) return false;
  Unref<AtspiComponent> release{component};
  GError* error = nullptr;
  const gboolean done = atspi_component_grab_focus(component, &error);
  return !failed(error) && done;
}

bool press(AtspiAccessible* object) {
  AtspiAction* action = atspi_accessible_get_action_iface(object);
  if (!action) return false;
  Unref<AtspiAction> release{action};
  GError* error = nullptr;
  const gint count = atspi_action_get_n_actions(action, &error);
  if (failed(error)) return false;
  // The wanted names are the outer loop, so their order decides, not the object's: with the
  // actions "activate", "click" the second one is done, since "click" is looked for first.
  for (const char* wanted : kPressActions) {
    for (gint i = 0; i < count; ++i) {
      gchar* name = atspi_action_get_action_name(action, i, &error);
      if (failed(error)) {
        g_free(name);
        return false;
      }
      const bool match = name && std::strcmp(name, wanted) == 0;
      g_free(name);
      if (!match) continue;
      const gboolean done = atspi_action_do_action(action, i, &error);
      // The first match settles it: when doing it fails, no later name is tried.
      return !failed(error) && done;
    }
  }
  return false;
}

}  // namespace

std::vector<Application> applications() {
  std::vector<Application> out;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return out;
  Unref<AtspiAccessible> release{desktop};
  for (AtspiAccessible* app : childrenOf(desktop)) {
    if (!app) continue;
    // Built before the checks below, so that the child's reference is already with the Element
    // when one of them skips the child.
    Element element = elementOf(app);
    GError* error = nullptr;
    const guint pid = atspi_accessible_get_process_id(app, &error);
    if (failed(error) || pid == 0) continue;
    out.push_back(Application{std::move(element), static_cast<int32_t>(pid), nameOf(app).value_or(std::string())});
  }
  return out;
}

std::vector<Frame> frames(const Element& application) {
  std::vector<Frame> out;
  AtspiAccessible* app = libraryObject(application);
  if (!app) return out;
  for (AtspiAccessible* child : childrenOf(app)) {
    if (!child) continue;
    Element element = elementOf(child);
    const auto role = roleOf(child);
    // An unreadable role or state set drops the child, while unreadable extents or an unreadable
    // title still give a frame, with no extents or an empty title.
    if (!role || !windowRole(*role)) continue;
    const auto states = statesOf(child);
    if (!states) continue;
    Frame frame;
    frame.active = hasState(*states, ATSPI_STATE_ACTIVE);
    frame.showing = hasState(*states, ATSPI_STATE_SHOWING);
    frame.iconified = hasState(*states, ATSPI_STATE_ICONIFIED);
    frame.extents = extentsOf(child);
    frame.title = nameOf(child).value_or(std::string());
    frame.element = std::move(element);
    out.push_back(std::move(frame));
  }
  return out;
}

Element elementAt(const Element& window, Point point) {
  AtspiAccessible* current = libraryObject(window);
  if (!current) return {};
  Element found;
  for (int depth = 0; depth < kMaximumDepth; ++depth) {
    AtspiComponent* component = atspi_accessible_get_component_iface(current);
    if (!component) break;
    Unref<AtspiComponent> release{component};
    GError* error = nullptr;
    // The casts cut towards zero (10.9 becomes 10). The point stays in window coordinates at every
    // depth, so it needs no shifting on the way down.
    AtspiAccessible* child = atspi_component_get_accessible_at_point(
        component, static_cast<gint>(point.x), static_cast<gint>(point.y), ATSPI_COORD_TYPE_WINDOW,
        &error);
    if (failed(error) || !child) {
      if (child) g_object_unref(child);
      break;
    }
    // An object may name itself as what is at the point; going on would repeat the same question
    // until the depth limit.
    if (same(child, current)) {
      g_object_unref(child);
      break;
    }
    found = elementOf(child);
    // current has no reference of its own to drop: from here on it is the object of the Element in
    // found, until the next hit replaces both.
    current = child;
  }
  return found;
}

bool clickElement(const Element& element, const Element& window) {
  AtspiAccessible* stop = libraryObject(window);
  AtspiAccessible* first = libraryObject(element);
  if (!first || !stop) return false;
  // The loop drops one reference per pass, so the first object needs one of its own besides the
  // one its Element has.
  auto* object = static_cast<AtspiAccessible*>(g_object_ref(first));
  for (int depth = 0; depth < kMaximumDepth; ++depth) {
    // Holds this pass's object even after object is set to the parent below, and drops it on every
    // way out.
    const Unref<AtspiAccessible> release{object};
    const auto role = roleOf(object);
    const auto states = statesOf(object);
    if (!role || !states) return false;
    const bool focusable = hasState(*states, ATSPI_STATE_FOCUSABLE);
    const bool text = oneOf(*role, kTextRoles) || hasState(*states, ATSPI_STATE_EDITABLE);
    // A click into text puts the caret there; its "activate" would submit.
    if (text && focusable) return grabFocus(object);
    // Text that does not take the focus is never pressed; the click passes to its parent.
    if (!text && press(object)) return true;
    if (focusable && grabFocus(object)) return true;
    // Compared after the attempts, so the window itself gets its turn before the climb ends.
    if (same(object, stop)) return false;
    GError* error = nullptr;
    AtspiAccessible* parent = atspi_accessible_get_parent(object, &error);
    if (failed(error) || !parent) {
      if (parent) g_object_unref(parent);
      return false;
    }
    object = parent;
  }
  // At the depth limit object is a parent that no pass has taken over, so its reference is dropped
  // here.
  g_object_unref(object);
  return false;
}

}  // namespace qx::platform::atspi
