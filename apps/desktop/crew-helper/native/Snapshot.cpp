/*
 * Turns an application's windows into one flat JSON list of node records, and makes and resolves
 * the keys that name a window across requests. snapshot() takes a window's tree from readTree()
 * when that gives one and from walk() otherwise; both routes end in record(), so the records have
 * the same shape. The hierarchy survives in the paths: "w0/3/1" is child 1 of child 3 of window 0.
 * windowKey() ties a window to a window server entry by pid and frame, and findWindow() compares a
 * request's key with keys computed afresh.
 */
#include "crew-helper/native/Snapshot.hpp"

#include <cmath>

#include "crew-helper/native/Codes.hpp"
#include "crew-helper/native/Fields.hpp"

namespace qx::native {

using support::Json;
namespace ax = platform::ax;

namespace {

// The node record's text keys, the attribute each reads and its limit.
struct TextKey {
  const char* key;
  std::string_view attribute;
  size_t limit;
};
// recordAttributes() and record() both go through this table by position, so a row added here
// changes the read list and the record together.
constexpr TextKey kTextKeys[] = {
    {"d", ax::kDescription, kLabelLimit},
    {"h", ax::kHelp, kLabelLimit},
    {"ph", ax::kPlaceholderValue, kLabelLimit},
    {"r", ax::kRole, kLabelLimit},
    {"sr", ax::kSubrole, kLabelLimit},
    {"t", ax::kTitle, kLabelLimit},
    {"v", ax::kValue, kValueLimit},
};

struct FlagKey {
  const char* key;
  std::string_view attribute;
};
constexpr FlagKey kFlagKeys[] = {{"en", ax::kEnabled}, {"fo", ax::kFocused}};

// Every attribute a node record reads, in one order: the text keys, then
// the flag keys.
std::vector<std::string_view> recordAttributes() {
  std::vector<std::string_view> names;
  for (const TextKey& text : kTextKeys) names.push_back(text.attribute);
  for (const FlagKey& flagKey : kFlagKeys) names.push_back(flagKey.attribute);
  return names;
}

// The node record of values read in recordAttributes() order.
Json record(const std::string& path, int depth, const std::vector<Value>& values) {
  Json node{{key::kNodePath, path}, {key::kDepth, depth}};
  // `i` runs on through both loops: the seven text values are 0 to 6, the two flags 7 and 8. The
  // lookup is not bounds-checked, so `values` must hold an entry for every attribute, even one
  // that could not be read.
  size_t i = 0;
  for (const TextKey& text : kTextKeys) {
    node[text.key] = nullable(native::text(values[i++], text.limit));
  }
  for (const FlagKey& flagKey : kFlagKeys) {
    const std::optional<bool> value = flag(values[i++]);
    // A flag without a value becomes null, which keeps "unknown" apart from false.
    node[flagKey.key] = value ? Json(*value) : Json();
  }
  return node;
}

// Appends a tree read whole under the window path `base`, each node's path
// made from its parent's and its own index.
void append(const platform::Tree& tree, const std::string& base, Json& nodes) {
  // Needs the nodes parents first. Depths 0, 1, 2, 1 with indexes 0, 0, 3, 1 under "w0" give "w0",
  // "w0/0", "w0/0/3", "w0/1".
  std::vector<std::string> parents;  // the last path at each depth
  for (const platform::TreeNode& node : tree.nodes) {
    const auto depth = static_cast<size_t>(node.depth);
    std::string path =
        depth == 0 ? base : parents.at(depth - 1) + "/" + std::to_string(node.index);
    // Drops the paths left by the previous subtree, so that the push below lands exactly at index
    // `depth`.
    parents.resize(depth);
    parents.push_back(path);
    nodes.push_back(record(path, node.depth, node.values));
  }
}

// walk() stops on this test and snapshot() repeats it at the end, which turns a walk cut short
// into a refusal. 1999 nodes pass, 2000 do not.
bool full(const Json& nodes, Desktop& desktop, double deadline) {
  return nodes.size() >= kNodeLimit || desktop.now() > deadline;
}

Json frameJson(const std::optional<Frame>& frame) {
  if (!frame) return nullptr;
  return Json::array({(*frame)[0], (*frame)[1], (*frame)[2], (*frame)[3]});
}

}  // namespace

Json WindowKey::toJson() const {
  return Json{{key::kTitle, nullable(title)},
              {key::kFrame, frameJson(frame)},
              {key::kPid, pid},
              {key::kWindowNumber, number ? Json(*number) : Json()}};
}

Json snapshot(Desktop& desktop, const Json& request, const Element& app) {
  Json nodes = Json::array();
  const std::vector<Element> wins = windows(desktop, app);
  const Element focusedWin = elementAttribute(desktop, app, ax::kFocusedWindow);

  // Stays empty when no window was asked for, and then every window is read. A key that resolves
  // to nothing is refused instead of widening the snapshot to the whole application.
  Element target;
  if (const Json* key = field::object(request, key::kWindow)) {
    target = findWindow(desktop, app, key);
    if (!target) return refusal(error::kWindowGone);
  }

  // One deadline is shared by all the windows. It starts after the search for the target, so that
  // search does not use up its time.
  const double deadline = desktop.now() + kSnapshotSeconds;
  for (size_t i = 0; i < wins.size(); ++i) {
    const Element& window = wins[i];
    if (target && !equal(window, target)) continue;
    const size_t before = nodes.size();
    // `i` counts skipped windows too, so a window asked for by key has the same paths as in a full
    // snapshot.
    const std::string base = "w" + std::to_string(i);
    // The whole window in a few calls where the platform can; element by
    // element otherwise.
    static const std::vector<std::string_view> kAttributes = recordAttributes();
    // What earlier windows left over: after 1500 nodes, 500. The comparison keeps the unsigned
    // subtraction from wrapping.
    const size_t room = nodes.size() < kNodeLimit ? kNodeLimit - nodes.size() : 0;
    if (auto tree = desktop.readTree(window, kAttributes, room, kDepthLimit, deadline)) {
      if (tree->truncated) return refusal(error::kTreeTruncated);
      append(*tree, base, nodes);
    } else {
      walk(desktop, window, base, 0, nodes, deadline);
    }
    // The window's own record is the first one added, at index `before`. When nothing was added
    // there is no record to mark.
    if (nodes.size() > before) {
      nodes[before][key::kWindowKey] = windowKey(desktop, window).toJson();
      nodes[before][key::kWindowFocused] = equal(window, focusedWin);
    }
  }

  // Also refuses a complete list that ended past the deadline or holds exactly kNodeLimit nodes.
  if (full(nodes, desktop, deadline)) return refusal(error::kTreeTruncated);
  return Json{{key::kOk, true}, {key::kNodes, std::move(nodes)}};
}

void walk(Desktop& desktop, const Element& element, const std::string& path, int depth, Json& nodes,
          double deadline) {
  // Depth 25 is still recorded and depth 26 is not. Unlike the other two limits, this cut does not
  // make full() true.
  if (depth > kDepthLimit || full(nodes, desktop, deadline)) return;
  nodes.push_back(describe(desktop, element, path, depth));
  const std::vector<Element> kids = children(desktop, element);
  for (size_t k = 0; k < kids.size(); ++k) {
    walk(desktop, kids[k], path + "/" + std::to_string(k), depth + 1, nodes, deadline);
    if (full(nodes, desktop, deadline)) break;
  }
}

Json describe(Desktop& desktop, const Element& element, const std::string& path, int depth) {
  static const std::vector<std::string_view> kAttributes = recordAttributes();
  std::vector<Value> values;
  values.reserve(kAttributes.size());
  for (const std::string_view name : kAttributes) values.push_back(attribute(desktop, element, name));
  return record(path, depth, values);
}

std::vector<OrderEntry> windowOrder(Desktop& desktop) {
  std::vector<OrderEntry> order;
  const auto windows = desktop.onScreenWindows();
  if (!windows) return order;
  for (const platform::WindowInfo& window : *windows) {
    // Skipped before counting, so windows of other layers do not use up kWindowOrderLimit.
    if (window.layer != 0) continue;
    const platform::Rect& b = window.bounds;
    order.push_back({window.ownerPid, window.number, {b.x, b.y, b.width, b.height}});
    if (order.size() >= kWindowOrderLimit) break;
  }
  return order;
}

WindowKey windowKey(Desktop& desktop, const Element& window) {
  WindowKey key;
  key.title = text(attribute(desktop, window, ax::kTitle), kKeyTextLimit);
  key.pid = desktop.processOf(window).value_or(0);
  key.frame = frame(desktop, window);
  bool matched = false;
  for (const OrderEntry& entry : windowOrder(desktop)) {
    // The frame here is rounded and the entry's bounds are not, hence the tolerant comparison.
    if (entry.pid != key.pid || !sameFrame(entry.bounds, key.frame)) continue;
    if (matched) {
      key.number.reset();  // two windows fit: the key cannot tell them apart
      break;
    }
    matched = true;
    key.number = entry.number;
  }
  return key;
}

Element findWindow(Desktop& desktop, const Element& app, const Json* key) {
  if (!key || !key->is_object()) return {};
  const std::optional<double> pid = field::number(*key, key::kPid);
  if (!pid) return {};
  const std::optional<double> number = field::number(*key, key::kWindowNumber);
  const std::optional<Frame> keyFrame = frameOf(field::member(*key, key::kFrame));

  const std::vector<Element> wins = windows(desktop, app);
  // Runs parallel to `wins`, so the title pass below can reuse the keys without reading the
  // windows again.
  std::vector<WindowKey> keys;
  keys.reserve(wins.size());
  Element found;
  int matches = 0;
  for (const Element& window : wins) {
    keys.push_back(windowKey(desktop, window));
    const WindowKey& candidate = keys.back();
    if (candidate.pid != *pid) continue;
    const bool match = number
                           ? candidate.number && static_cast<double>(*candidate.number) == *number
                           : sameFrame(candidate.frame, keyFrame);
    if (match) {
      found = window;
      ++matches;
    }
  }
  if (matches == 1) return found;
  // A number is decisive: if its window has closed, another window with the same frame or title
  // must not be taken for it.
  if (number) return {};

  // The frame is not unique (or moved): fall back to an exact title.
  const std::string* title = field::string(*key, key::kTitle);
  if (!title || title->empty()) return {};
  found = {};
  matches = 0;
  for (size_t i = 0; i < wins.size(); ++i) {
    const WindowKey& candidate = keys[i];
    if (candidate.pid == *pid && candidate.title == *title) {
      found = wins[i];
      ++matches;
    }
  }
  return matches == 1 ? found : Element();
}

std::optional<Frame> frame(Desktop& desktop, const Element& element) {
  const Value position = attribute(desktop, element, ax::kPosition);
  const Value size = attribute(desktop, element, ax::kSize);
  const auto* p = std::get_if<platform::Point>(&position);
  const auto* s = std::get_if<platform::Size>(&size);
  if (!p || !s) return std::nullopt;
  // std::round takes halves away from zero.
  return Frame{std::round(p->x), std::round(p->y), std::round(s->width), std::round(s->height)};
}

bool sameFrame(const std::optional<Frame>& a, const std::optional<Frame>& b) {
  if (!a || !b) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    // Written as a negated <= so that a NaN counts as different. Widths 800 and 800.6 match, 800
    // and 802 do not.
    if (!(std::fabs((*a)[i] - (*b)[i]) <= 1.0)) return false;
  }
  return true;
}

std::optional<Frame> frameOf(const Json* value) {
  if (!value || !value->is_array() || value->size() != 4) return std::nullopt;
  Frame frame{};
  for (size_t i = 0; i < 4; ++i) {
    if (!(*value)[i].is_number()) return std::nullopt;
    frame[i] = (*value)[i].get<double>();
  }
  return frame;
}

std::vector<Element> children(Desktop& desktop, const Element& element) {
  Value value = attribute(desktop, element, ax::kChildren);
  if (auto* list = std::get_if<std::vector<Element>>(&value); list && !list->empty()) {
    return std::move(*list);
  }
  // Reached by elements without a usable first list, so a leaf costs two reads and a parent
  // usually one.
  value = attribute(desktop, element, ax::kChildrenInNavigationOrder);
  if (auto* list = std::get_if<std::vector<Element>>(&value)) return std::move(*list);
  return {};
}

}  // namespace qx::native
