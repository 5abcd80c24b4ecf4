/*
 * Reads a whole subtree of one application with D-Bus calls sent in batches, instead of waiting
 * for each object in turn. readTree() checks the root and the names asked for, then Reader fills a
 * map of nodes by path, first from the application's cache, then in rounds: survey() walks what is
 * known and notes gaps, ask() queues calls for them, and Calls::run() hands the answers to
 * callbacks that write into the map. When a survey finds no gap, describe() makes the values.
 * Passing the deadline or reaching the node limit gives an empty tree marked truncated.
 */
#include "platform/linux/AtSpiTree.hpp"

#include <cmath>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/linux/AtSpiText.hpp"

namespace qx::platform::atspi {

namespace {

namespace ax = platform::ax;

constexpr const char* kCachePath = "/org/a11y/atspi/cache";
constexpr const char* kCacheInterface = "org.a11y.atspi.Cache";
constexpr const char* kAccessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* kTextInterface = "org.a11y.atspi.Text";
constexpr const char* kValueInterface = "org.a11y.atspi.Value";
constexpr const char* kHyperlinkInterface = "org.a11y.atspi.Hyperlink";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
// Calls waiting for their answers at once: enough to keep the application
// busy, few enough to bound what waits in memory.
constexpr size_t kInFlight = 256;
// How deep embedded objects are followed when expanding a text (as the
// object-by-object read does).
constexpr int kEmbeddingLimit = 32;

// The attributes this read knows.
enum Want : unsigned {
  // Each is a single bit, so the set asked for fits in one unsigned and is tested with &.
  kWantRole = 1u << 0,
  kWantSubrole = 1u << 1,
  kWantTitle = 1u << 2,
  kWantDescription = 1u << 3,
  kWantHelp = 1u << 4,
  kWantPlaceholder = 1u << 5,
  kWantValue = 1u << 6,
  kWantEnabled = 1u << 7,
  kWantFocused = 1u << 8,
  kWantMinimized = 1u << 9,
};
struct WantName {
  std::string_view name;
  Want want;
};
// The order matters: describe() puts out a node's values in this order, and readTree() counts
// positions in it to find them again.
constexpr WantName kWants[] = {
    {ax::kRole, kWantRole},       {ax::kSubrole, kWantSubrole},
    {ax::kTitle, kWantTitle},     {ax::kDescription, kWantDescription},
    {ax::kHelp, kWantHelp},       {ax::kPlaceholderValue, kWantPlaceholder},
    {ax::kValue, kWantValue},     {ax::kEnabled, kWantEnabled},
    {ax::kFocused, kWantFocused}, {ax::kMinimized, kWantMinimized},
};

enum Has : unsigned { kHasText = 1u << 0, kHasValue = 1u << 1, kHasHyperlink = 1u << 2 };

// What is known of one object, by its path.
struct Node {
  bool known = false;   // role, states, name, description, interfaces, child count
  bool failed = false;  // gone, or its reads failed: every value reads as nothing
  AtspiRole role = ATSPI_ROLE_INVALID;
  uint64_t states = 0;
  std::string name;
  std::string description;
  unsigned interfaces = 0;
  // Follows the size of children once a children list was read, whatever count the object gave.
  int32_t childCount = 0;
  // A path, empty when not told. It places cached children under their parent and leads to the
  // root's parent.
  std::string parent;
  // Children by position; "" where one could not be read.
  std::vector<std::string> children;
  // Also true after a failed read, with children left empty, so that the walk does not wait for
  // them.
  bool childrenKnown = false;
  // Empty until read, and still empty after a failed read; Reader::asked_ is what keeps it from
  // being asked for again.
  std::optional<std::string> text;
  std::optional<double> value;
  Attributes attributes;
  bool attributesKnown = false;
};

// What one call fetches.
enum class Need { kObject, kChildren, kText, kValue, kAttributes };

// ---- reading answers ----

bool nextString(DBusMessageIter* it, std::string& out) {
  // The next...() readers share a rule: an argument of another type gives false and leaves the
  // iterator where it is, and success leaves it behind what was read. That lets readItem() chain
  // them with || and &&.
  const int type = dbus_message_iter_get_arg_type(it);
  if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return false;
  const char* text = nullptr;
  dbus_message_iter_get_basic(it, &text);
  // Copied, because the characters belong to the message, which Calls::run() drops after the
  // callback.
  out = text ? text : "";
  dbus_message_iter_next(it);
  return true;
}

bool nextInt(DBusMessageIter* it, int32_t& out) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_INT32) return false;
  dbus_int32_t value = 0;
  dbus_message_iter_get_basic(it, &value);
  out = value;
  dbus_message_iter_next(it);
  return true;
}

bool nextUint(DBusMessageIter* it, uint32_t& out) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_UINT32) return false;
  dbus_uint32_t value = 0;
  dbus_message_iter_get_basic(it, &value);
  out = value;
  dbus_message_iter_next(it);
  return true;
}

// (so): the path of an object reference.
bool nextReference(DBusMessageIter* it, std::string& path) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRUCT) return false;
  DBusMessageIter inside;
  dbus_message_iter_recurse(it, &inside);
  std::string bus;
  // The bus name comes first in the struct and is read only to get past it: nodes are kept by path
  // alone.
  const bool read = nextString(&inside, bus) && nextString(&inside, path);
  dbus_message_iter_next(it);
  return read;
}

// au: a state set of two 32-bit words.
bool nextStates(DBusMessageIter* it, uint64_t& states) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return false;
  DBusMessageIter inside;
  dbus_message_iter_recurse(it, &inside);
  states = 0;
  // Missing words leave their bits at zero, and words after the second are ignored, as 64 bits is
  // all a node keeps.
  for (int word = 0; word < 2 && dbus_message_iter_get_arg_type(&inside) == DBUS_TYPE_UINT32;
       ++word) {
    uint32_t bits = 0;
    nextUint(&inside, bits);
    // Widened before the shift, since shifting 32 bits by 32 is undefined. Bit 3 of the second
    // word becomes state 35.
    states |= uint64_t{bits} << (32 * word);
  }
  dbus_message_iter_next(it);
  return true;
}

// as: interface names, as the bits this read uses.
bool nextInterfaces(DBusMessageIter* it, unsigned& interfaces) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return false;
  DBusMessageIter inside;
  dbus_message_iter_recurse(it, &inside);
  interfaces = 0;
  std::string name;
  // Past the last name the iterator has no string type, so nextString() gives false and ends the
  // loop.
  while (nextString(&inside, name)) {
    if (name == kTextInterface) interfaces |= kHasText;
    if (name == kValueInterface) interfaces |= kHasValue;
    if (name == kHyperlinkInterface) interfaces |= kHasHyperlink;
  }
  dbus_message_iter_next(it);
  return true;
}

// a(so): children by position.
bool nextReferences(DBusMessageIter* it, std::vector<std::string>& paths) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return false;
  DBusMessageIter inside;
  dbus_message_iter_recurse(it, &inside);
  paths.clear();
  std::string path;
  while (dbus_message_iter_get_arg_type(&inside) == DBUS_TYPE_STRUCT) {
    if (!nextReference(&inside, path)) return false;
    // The null object becomes "" instead of being left out, so the children after it keep their
    // positions.
    paths.push_back(path == kNullPath ? std::string() : path);
  }
  dbus_message_iter_next(it);
  return true;
}

// a{ss}
bool nextAttributes(DBusMessageIter* it, Attributes& attributes) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return false;
  DBusMessageIter inside;
  dbus_message_iter_recurse(it, &inside);
  attributes.clear();
  while (dbus_message_iter_get_arg_type(&inside) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&inside, &entry);
    std::string key, value;
    // An entry that is not two strings is passed over and the others still count; for a repeated
    // key the last value stays.
    if (nextString(&entry, key) && nextString(&entry, value)) attributes[key] = value;
    dbus_message_iter_next(&inside);
  }
  dbus_message_iter_next(it);
  return true;
}

// One item of GetItems, in either of the layouts bridges answer:
// ((so)(so)(so)iiassusau) with the index in the parent and the child count,
// or the older ((so)(so)(so)a(so)assusau) with the children themselves.
bool readItem(DBusMessageIter* item, std::string& path, Node& node, int32_t& index) {
  if (dbus_message_iter_get_arg_type(item) != DBUS_TYPE_STRUCT) return false;
  DBusMessageIter it;
  dbus_message_iter_recurse(item, &it);
  std::string application;
  if (!nextReference(&it, path) || !nextReference(&it, application) ||
      !nextReference(&it, node.parent)) {
    return false;
  }
  index = -1;
  // The type of the fourth field tells the layouts apart: an integer is the index, an array is the
  // list of children.
  if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_INT32) {
    if (!nextInt(&it, index) || !nextInt(&it, node.childCount)) return false;
  } else {
    if (!nextReferences(&it, node.children)) return false;
    // The older layout has no count, so it is taken from the list. The index stays -1, and
    // fetchCache() places nothing for it.
    node.childCount = static_cast<int32_t>(node.children.size());
    node.childrenKnown = true;
  }
  uint32_t role = 0;
  if (!nextInterfaces(&it, node.interfaces) || !nextString(&it, node.name) ||
      !nextUint(&it, role) || !nextString(&it, node.description) || !nextStates(&it, node.states)) {
    return false;
  }
  node.role = static_cast<AtspiRole>(role);
  // Set only when every field was read; on any false before this the caller throws the node away.
  node.known = true;
  return true;
}

// ---- calls ----

// Method calls to one application, sent many at a time and answered in
// order, each within what is left of the deadline.
class Calls {
 public:
  using Done = std::function<void(DBusMessage* reply)>;  // nullptr: failed

  // now is kept by reference, so the function has to outlive this object; deadline is a time on
  // the clock that it reads.
  Calls(DBusConnection* bus, std::string destination, double deadline,
        const std::function<double()>& now)
      : bus_(bus), destination_(std::move(destination)), deadline_(deadline), now_(now) {}
  ~Calls() { drop(); }
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  DBusMessage* message(const std::string& path, const char* interface, const char* method) {
    return dbus_message_new_method_call(destination_.c_str(), path.c_str(), interface, method);
  }

  // Queues `call` (taken over); `done` gets its answer.
  void add(DBusMessage* call, Done done) {
    // A message that could not be made counts as a failed call. Its done runs at once, before
    // calls queued earlier, so callers must be ready for that.
    if (!call) {
      done(nullptr);
      return;
    }
    queued_.push_back({call, std::move(done)});
  }

  // Sends what is queued, at most kInFlight unanswered at a time, and hands
  // each answer to its `done` in order (which may queue more). False when
  // the deadline passed first: the rest are dropped unanswered.
  bool run() {
    while (!queued_.empty() || !flying_.empty()) {
      // Refilled before each wait, so every answer taken makes room for one more call and the
      // application keeps having work.
      while (flying_.size() < kInFlight && !queued_.empty()) {
        Queued next = std::move(queued_.front());
        queued_.pop_front();
        const double left = deadline_ - now_();
        if (left <= 0) {
          // next has left the queue already, so drop() would miss its message.
          dbus_message_unref(next.call);
          drop();
          return false;
        }
        // Rounded up, so that 0.0004 seconds left becomes 1 ms and not 0. The cap of an hour keeps
        // the product, 3600000 at most, within an int even for a deadline far away.
        const int milliseconds = static_cast<int>(std::ceil(std::min(left, 3600.0) * 1000));
        DBusPendingCall* pending = nullptr;
        const bool sent = dbus_connection_send_with_reply(bus_, next.call, &pending, milliseconds);
        // The connection holds its own reference to what it sends, so ours ends here whether or
        // not the send worked.
        dbus_message_unref(next.call);
        // libdbus can report success and still give no pending call, when the connection is
        // closed; both cases are a failed call.
        if (!sent || !pending) {
          if (pending) dbus_pending_call_unref(pending);
          next.done(nullptr);
          continue;
        }
        flying_.push_back({pending, std::move(next.done)});
      }
      // Every send of this pass failed. Their callbacks may have queued more, so the outer
      // condition decides again.
      if (flying_.empty()) continue;
      Flying first = std::move(flying_.front());
      flying_.pop_front();
      // Waits for the oldest call only. Answers to later ones may arrive meanwhile and are kept in
      // their pending calls, which is how done runs in the order sent.
      dbus_pending_call_block(first.pending);
      DBusMessage* reply = dbus_pending_call_steal_reply(first.pending);
      dbus_pending_call_unref(first.pending);
      // An error reply, which includes the timeout libdbus makes up itself, is handed on as
      // nullptr, so callbacks need to tell only two cases apart.
      const bool answered =
          reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
      // The reply is only lent to done: whatever is needed later has to be copied out of it.
      first.done(answered ? reply : nullptr);
      if (reply) dbus_message_unref(reply);
    }
    // The last answer may have come too late even though nothing is left to send.
    return now_() <= deadline_;
  }

 private:
  struct Queued {
    DBusMessage* call;
    Done done;
  };
  struct Flying {
    DBusPendingCall* pending;
    Done done;
  };

  void drop() {
    for (Queued& queued : queued_) dbus_message_unref(queued.call);
    queued_.clear();
    for (Flying& flying : flying_) {
      // Cancelled before our reference goes, so the connection stops waiting for an answer that
      // nobody will take.
      dbus_pending_call_cancel(flying.pending);
      dbus_pending_call_unref(flying.pending);
    }
    flying_.clear();
  }

  DBusConnection* bus_;
  std::string destination_;
  double deadline_;
  const std::function<double()>& now_;
  std::deque<Queued> queued_;
  std::deque<Flying> flying_;
};

// ---- the read ----

class Reader {
 public:
  // Reads through the root's application and path without checking them; readTree() has done that
  // before it makes a Reader.
  Reader(AtspiAccessible* root, unsigned wants, size_t maxNodes, int maxDepth, double deadline,
         const std::function<double()>& now)
      : calls_(ATSPI_OBJECT(root)->app->bus, ATSPI_OBJECT(root)->app->bus_name, deadline, now),
        root_(ATSPI_OBJECT(root)->path),
        wants_(wants),
        maxNodes_(maxNodes),
        maxDepth_(maxDepth) {}

  std::optional<Tree> read() {
    Tree tree;
    // The cache comes first, since one answer may hold most of the tree; the rounds then ask only
    // for what it lacks.
    if (!fetchCache()) return truncated();
    // Each round asks for everything the answers so far show is missing.
    for (;;) {
      needs_.clear();
      if (!survey()) return truncated();
      // This ends because a path and need once asked are never noted again: a call that failed
      // leaves its gap open but makes no new round.
      if (needs_.empty()) break;
      for (const auto& [path, need] : needs_) ask(path, need);
      if (!calls_.run()) return truncated();
    }
    // emitted_ is from the last survey, the one that found nothing missing, so it lists the whole
    // tree in its final order.
    for (const Emitted& at : emitted_) tree.nodes.push_back(describe(at));
    return tree;
  }

 private:
  // One node of the answer, in order.
  struct Emitted {
    std::string path;  // "" for a child that could not be read
    int depth;
    size_t index;
    bool parentEditable;
  };

  // Gives no nodes at all, not even those already read, so a caller never takes a part for the
  // whole.
  static Tree truncated() {
    Tree tree;
    tree.truncated = true;
    return tree;
  }

  // False only when the deadline passed; an application without a cache is
  // read without one.
  bool fetchCache() {
    calls_.add(calls_.message(kCachePath, kCacheInterface, "GetItems"), [this](DBusMessage* reply) {
      // Nothing is stored then, and survey() finds even the root missing, so the tree is read
      // object by object.
      if (!reply) return;
      DBusMessageIter it;
      if (!dbus_message_iter_init(reply, &it) ||
          dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) {
        return;
      }
      DBusMessageIter items;
      dbus_message_iter_recurse(&it, &items);
      // Places are gathered first because a child may come before its parent in the answer; they
      // are used once all nodes are in the map.
      std::vector<std::pair<std::string, int32_t>> places;
      while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRUCT) {
        std::string path;
        Node node;
        int32_t index = -1;
        if (readItem(&items, path, node, index)) {
          places.emplace_back(path, index);
          nodes_[path] = std::move(node);
        }
        dbus_message_iter_next(&items);
      }
      // Each parent's children, by the place each child gave.
      for (const auto& [path, index] : places) {
        const auto parent = nodes_.find(nodes_[path].parent);
        // Skips a parent the cache lacks, one that came with its own list, and an index outside
        // the count, which would write past the slots.
        if (parent == nodes_.end() || parent->second.childrenKnown || index < 0 ||
            index >= parent->second.childCount) {
          continue;
        }
        auto& slots = parent->second.children;
        // Sized to the full count, so a child that the cache lacks leaves an empty slot and shows
        // up as a hole below.
        slots.resize(static_cast<size_t>(parent->second.childCount));
        slots[static_cast<size_t>(index)] = path;
      }
      for (auto& [path, node] : nodes_) {
        if (node.childrenKnown) continue;
        if (node.childCount <= 0) {
          node.children.clear();
          node.childrenKnown = true;
          continue;
        }
        // One hole spoils the list: with a count of 3 and places 0 and 2 filled, the list is
        // cleared and GetChildren asks for it anew.
        bool whole = node.children.size() == static_cast<size_t>(node.childCount);
        for (const std::string& child : node.children) whole = whole && !child.empty();
        node.childrenKnown = whole;
        if (!whole) node.children.clear();
      }
    });
    return calls_.run();
  }

  void need(const std::string& path, Need what) {
    // An empty path is a child that could not be read, so there is nothing to ask.
    if (path.empty() || asked_.count({path, what})) return;
    needs_.emplace(path, what);
  }

  Node* find(const std::string& path) {
    const auto it = nodes_.find(path);
    return it == nodes_.end() ? nullptr : &it->second;
  }

  bool editable(const Node* node) const {
    // An object not read or gone counts as not editable, so an editable child of it is taken as
    // the root of its region.
    return node && node->known && !node->failed && hasState(node->states, ATSPI_STATE_EDITABLE);
  }

  bool textElement(const Node& node, bool parentEditable) const {
    return node.known && !node.failed && isTextElement(node.role, node.states, parentEditable);
  }

  // Walks what is known of the tree, noting what is missing; false once it
  // counts past the node limit. The shape comes first (children lists only),
  // so that a tree over the limit is given up after the fewest calls; then
  // the objects the cache lacks; then what their values need.
  bool survey() {
    // Each survey starts over from the root, as new children can put nodes in the middle of the
    // order.
    emitted_.clear();
    std::set<std::pair<std::string, Need>> shape, objects;
    const auto want = [&](std::set<std::pair<std::string, Need>>& into, const std::string& path,
                          Need what) {
      if (!path.empty() && !asked_.count({path, what})) into.emplace(path, what);
    };
    // The root's parent decides whether an editable root is an editor.
    bool rootParentEditable = false;
    // The parent matters only when the root is editable, as isTextElement() looks at it in no
    // other case. It is read as an object but never becomes part of the answer.
    if (const Node* root = find(root_); root && editable(root) && !root->parent.empty()) {
      const Node* parent = find(root->parent);
      if (parent && parent->known) {
        rootParentEditable = editable(parent);
      } else {
        want(objects, root->parent, Need::kObject);
      }
    }
    struct Pending {
      std::string path;
      int depth;
      size_t index;
      bool parentEditable;
    };
    std::vector<Pending> stack{{root_, 0, 0, rootParentEditable}};
    size_t counted = 0;
    while (!stack.empty()) {
      // Moved out before the pop and before new children are pushed, either of which would end a
      // reference into the stack.
      const Pending at = std::move(stack.back());
      stack.pop_back();
      if (++counted >= maxNodes_) return false;
      emitted_.push_back({at.path, at.depth, at.index, at.parentEditable});
      // A child that could not be read keeps its place in the answer, with values that are
      // nothing.
      if (at.path.empty()) continue;
      const Node* node = find(at.path);
      const bool known = node && node->known;
      if (!known) want(objects, at.path, Need::kObject);
      // Nodes at maxDepth are part of the answer but their children are not, and this does not
      // mark the tree truncated: a maxDepth of 0 gives the root alone.
      if ((node && node->failed) || at.depth >= maxDepth_) continue;
      if (!node || !node->childrenKnown) {
        // A known count of zero spares the call for an empty list.
        if (known && node->childCount <= 0) continue;
        want(shape, at.path, Need::kChildren);
        // Children not read yet still count against the limit.
        if (known && counted + static_cast<size_t>(node->childCount) >= maxNodes_) return false;
        continue;
      }
      const bool editableHere = editable(node);
      // Pushed last to first, so the first child is popped next and the order is depth first, each
      // parent before its children.
      for (size_t k = node->children.size(); k-- > 0;) {
        stack.push_back({node->children[k], at.depth + 1, k, editableHere});
      }
    }
    // One kind of gap per round. Without a cache the first round asks for the root's children, the
    // next for theirs, and so on down; then all the objects go out in one round, and only then
    // their details.
    if (!shape.empty()) {
      needs_ = std::move(shape);
    } else if (!objects.empty()) {
      needs_ = std::move(objects);
    } else {
      surveyDetails();
    }
    return true;
  }

  // Once the tree is whole: the texts, values and attributes its values need.
  void surveyDetails() {
    for (const Emitted& at : emitted_) {
      const Node* node = find(at.path);
      if (!node || !node->known || node->failed) continue;
      const bool text = textElement(*node, at.parentEditable);
      if (wants_ & kWantValue) {
        // Text goes before a number, and valueOf() looks in the same order. An object that has
        // both interfaces is asked only for its text.
        if (node->interfaces & kHasText) {
          if (!node->text) need(at.path, Need::kText);
        } else if (node->interfaces & kHasValue) {
          if (!node->value) need(at.path, Need::kValue);
        }
      }
      if (!text) continue;
      // With this state isMultiLine() needs no tag, so a read of roles alone can do without the
      // attributes.
      const bool lines = hasState(node->states, ATSPI_STATE_MULTI_LINE);
      if (!node->attributesKnown &&
          ((wants_ & (kWantPlaceholder | kWantValue)) || ((wants_ & kWantRole) && !lines))) {
        need(at.path, Need::kAttributes);
      }
      if (wants_ & kWantValue) surveyEmbedded(at.path, 0);
    }
  }

  // What expanding the embedded objects of a text needs: each embedded
  // child, its text and attributes, and theirs in turn.
  void surveyEmbedded(const std::string& path, int depth) {
    const Node* node = find(path);
    // Without a U+FFFC in the text the children have no place to go. This also stops at text still
    // to come: the next round looks again once it has been read.
    if (!node || !node->text || node->text->find(kEmbeddedObject) == std::string::npos ||
        depth >= kEmbeddingLimit || node->childCount <= 0) {
      return;
    }
    if (!node->childrenKnown) {
      need(path, Need::kChildren);
      return;
    }
    for (const std::string& childPath : node->children) {
      const Node* child = find(childPath);
      if (!child || !child->known) {
        // Goes on with the siblings, so that one round asks for all of them; this child's own text
        // follows in a later round.
        need(childPath, Need::kObject);
        continue;
      }
      if (child->failed) continue;
      if ((child->interfaces & kHasText) && !child->text) need(childPath, Need::kText);
      // isBlock() needs the CSS display from the attributes of every embedded child, whether or
      // not it is a text element.
      if (!child->attributesKnown) need(childPath, Need::kAttributes);
      surveyEmbedded(childPath, depth + 1);
    }
  }

  void ask(const std::string& path, Need what) {
    // Noted before the call is made, so a call that fails counts as asked as well.
    asked_.insert({path, what});
    switch (what) {
      case Need::kObject:
        askObject(path);
        return;
      case Need::kChildren:
        calls_.add(calls_.message(path, kAccessibleInterface, "GetChildren"),
                   [this, path](DBusMessage* reply) {
                     // Makes the node when the cache had none; it stays not known until
                     // askObject(), with only its children filled in.
                     Node& node = nodes_[path];
                     DBusMessageIter it;
                     if (reply && dbus_message_iter_init(reply, &it) &&
                         nextReferences(&it, node.children)) {
                       node.childCount = static_cast<int32_t>(node.children.size());
                     } else {
                       // As an unreadable children list: none.
                       node.children.clear();
                       node.childCount = 0;
                     }
                     node.childrenKnown = true;
                   });
        return;
      case Need::kText: {
        DBusMessage* call = calls_.message(path, kTextInterface, "GetText");
        // An end of -1 stands for the end of the text.
        const dbus_int32_t start = 0, end = -1;
        if (call) {
          dbus_message_append_args(call, DBUS_TYPE_INT32, &start, DBUS_TYPE_INT32, &end,
                                   DBUS_TYPE_INVALID);
        }
        calls_.add(call, [this, path](DBusMessage* reply) {
          DBusMessageIter it;
          std::string text;
          if (reply && dbus_message_iter_init(reply, &it) && nextString(&it, text)) {
            nodes_[path].text = std::move(text);
          }
        });
        return;
      }
      case Need::kValue: {
        DBusMessage* call = calls_.message(path, kPropertiesInterface, "Get");
        // libdbus takes the address of each argument, for a string the address of its pointer,
        // hence these variables.
        const char* interface = kValueInterface;
        const char* property = "CurrentValue";
        if (call) {
          dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                   DBUS_TYPE_INVALID);
        }
        calls_.add(call, [this, path](DBusMessage* reply) {
          DBusMessageIter it, variant;
          if (!reply || !dbus_message_iter_init(reply, &it) ||
              dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) {
            return;
          }
          dbus_message_iter_recurse(&it, &variant);
          if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_DOUBLE) return;
          double value = 0;
          dbus_message_iter_get_basic(&variant, &value);
          nodes_[path].value = value;
        });
        return;
      }
      case Need::kAttributes:
        calls_.add(calls_.message(path, kAccessibleInterface, "GetAttributes"),
                   [this, path](DBusMessage* reply) {
                     DBusMessageIter it;
                     Node& node = nodes_[path];
                     if (reply && dbus_message_iter_init(reply, &it)) {
                       nextAttributes(&it, node.attributes);
                     }
                     // Also set after a failure; the attributes are then empty and the node reads
                     // as having no tag, display or placeholder.
                     node.attributesKnown = true;
                   });
        return;
    }
  }

  // An object the cache does not have: four calls, any failing makes it a
  // node whose values read as nothing. Its children are asked for apart.
  void askObject(const std::string& path) {
    // Set before the answers are in, which is fine as no survey runs until run() has handled them
    // all.
    nodes_[path].known = true;
    const auto fail = [this, path] {
      Node& node = nodes_[path];
      node.failed = true;
      node.children.clear();
      node.childCount = 0;
      // Makes the walk end at this node, and keeps the GetAll answer, which comes later, from
      // putting a child count back.
      node.childrenKnown = true;
    };
    calls_.add(calls_.message(path, kAccessibleInterface, "GetRole"),
               [this, path, fail](DBusMessage* reply) {
                 DBusMessageIter it;
                 uint32_t role = 0;
                 // A failure marks the node but does not hold back the other three calls; what
                 // they still fill in is ignored, since failed is tested first.
                 if (!reply || !dbus_message_iter_init(reply, &it) || !nextUint(&it, role)) {
                   return fail();
                 }
                 nodes_[path].role = static_cast<AtspiRole>(role);
               });
    calls_.add(calls_.message(path, kAccessibleInterface, "GetState"), [this, path,
                                                                        fail](DBusMessage* reply) {
      DBusMessageIter it;
      if (!reply || !dbus_message_iter_init(reply, &it) || !nextStates(&it, nodes_[path].states)) {
        return fail();
      }
    });
    calls_.add(calls_.message(path, kAccessibleInterface, "GetInterfaces"),
               [this, path, fail](DBusMessage* reply) {
                 DBusMessageIter it;
                 if (!reply || !dbus_message_iter_init(reply, &it) ||
                     !nextInterfaces(&it, nodes_[path].interfaces)) {
                   return fail();
                 }
               });
    // Name, description, parent, child count and, where the bridge has them
    // as a property, the object attributes, in one answer.
    DBusMessage* all = calls_.message(path, kPropertiesInterface, "GetAll");
    const char* interface = kAccessibleInterface;
    if (all) dbus_message_append_args(all, DBUS_TYPE_STRING, &interface, DBUS_TYPE_INVALID);
    calls_.add(all, [this, path, fail](DBusMessage* reply) {
      DBusMessageIter it, entries;
      if (!reply || !dbus_message_iter_init(reply, &it) ||
          dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) {
        return fail();
      }
      Node& node = nodes_[path];
      // Held apart from the node until the end, where it is used only if no children list was
      // read. A missing property counts as 0.
      int32_t count = 0;
      dbus_message_iter_recurse(&it, &entries);
      while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry, variant;
        dbus_message_iter_recurse(&entries, &entry);
        std::string key;
        if (nextString(&entry, key) &&
            dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
          dbus_message_iter_recurse(&entry, &variant);
          if (key == "Name") nextString(&variant, node.name);
          if (key == "Description") nextString(&variant, node.description);
          if (key == "Parent") nextReference(&variant, node.parent);
          if (key == "ChildCount") nextInt(&variant, count);
          // When the bridge tells them here, no GetAttributes call is needed for this object
          // later.
          if (key == "Attributes" && nextAttributes(&variant, node.attributes)) {
            node.attributesKnown = true;
          }
        }
        dbus_message_iter_next(&entries);
      }
      // The children list, when read, says how many there are.
      if (!node.childrenKnown) node.childCount = count;
    });
  }

  // The expanded text of a node (as the object-by-object read expands it).
  std::optional<std::string> expanded(const Node& node, int depth) {
    // Plain text goes back as it is, and a text that was never read goes back as nothing.
    if (!node.text || node.text->find(kEmbeddedObject) == std::string::npos) return node.text;
    std::vector<const Node*> embedded;
    std::vector<const Node*> all;
    for (const std::string& path : node.children) {
      const Node* child = find(path);
      // Null for a child that could not be found; it stays in the list so that later children
      // still meet their own U+FFFC.
      all.push_back(child);
      if (child && child->known && !child->failed && (child->interfaces & kHasHyperlink)) {
        embedded.push_back(child);
      }
    }
    // When no child has the Hyperlink interface, every child takes a mark in turn, null ones
    // included.
    if (embedded.empty()) embedded = all;
    std::vector<Embedded> pieces;
    for (const Node* child : embedded) {
      Embedded piece;
      // A child that is unreadable or too deep becomes an empty piece: it uses up its U+FFFC and
      // adds no text.
      if (child && child->known && !child->failed && depth < kEmbeddingLimit) {
        piece.text = expanded(*child, depth + 1).value_or(std::string());
        piece.block = isBlock(child->role, child->attributes);
      }
      pieces.push_back(std::move(piece));
    }
    return joinEmbedded(*node.text, pieces);
  }

  TreeNode describe(const Emitted& at) {
    TreeNode out{at.depth, at.index, {}};
    const Node* node = find(at.path);
    const bool readable = node && node->known && !node->failed;
    // A defunct object can still be read. It gives its name and description but no role, enabled
    // or focused value, and is not treated as a text element.
    const bool defunct = readable && hasState(node->states, ATSPI_STATE_DEFUNCT);
    const bool text = readable && !defunct && textElement(*node, at.parentEditable);
    for (const WantName& want : kWants) {
      if (!(wants_ & want.want)) continue;
      // Pushed even when it is nothing, since readTree() finds values by position and a gap would
      // shift the ones after it.
      Value value;
      if (readable) value = valueOf(*node, want.want, defunct, text);
      out.values.push_back(std::move(value));
    }
    return out;
  }

  Value valueOf(const Node& node, Want want, bool defunct, bool text) {
    switch (want) {
      case kWantRole:
        if (defunct) return {};
        return std::string(
            roleName(node.role, text, text && isMultiLine(node.states, node.attributes)));
      case kWantSubrole:
        if (const auto subrole = subroleName(node.role)) return std::string(*subrole);
        return {};
      case kWantTitle:
        return node.name;
      case kWantDescription:
        return node.description;
      case kWantHelp:
        return {};
      case kWantPlaceholder:
        if (!text) return {};
        if (auto placeholder = placeholderOf(node.attributes, node.name)) return *placeholder;
        return {};
      case kWantValue:
        if (text) {
          // Only a text element is expanded; other objects with text give it raw, with any U+FFFC
          // left in, because surveyDetails() does not fetch their embedded children.
          if (auto whole = expanded(node, 0)) {
            return editorValue(std::move(*whole), node.attributes,
                               placeholderOf(node.attributes, node.name), node.childCount);
          }
        } else if (node.text) {
          return *node.text;
        }
        // Reached when there is no text to give, such as a slider, whose number is its value.
        if (node.value) return *node.value;
        return {};
      case kWantEnabled:
        if (defunct) return {};
        return usable(node.states);
      case kWantFocused:
        if (defunct) return {};
        return hasState(node.states, ATSPI_STATE_FOCUSED);
      case kWantMinimized:
        // Minimized means something for windows only, so other roles give nothing instead of
        // false.
        if (defunct || !windowRole(node.role)) return {};
        return hasState(node.states, ATSPI_STATE_ICONIFIED);
    }
    return {};
  }

  Calls calls_;
  std::string root_;
  unsigned wants_;
  size_t maxNodes_;
  int maxDepth_;
  std::unordered_map<std::string, Node> nodes_;
  std::set<std::pair<std::string, Need>> asked_;
  std::set<std::pair<std::string, Need>> needs_;
  std::vector<Emitted> emitted_;
};

}  // namespace

std::optional<Tree> readTree(AtspiAccessible* root, const std::vector<std::string_view>& names,
                             size_t maxNodes, int maxDepth, double deadline,
                             const std::function<double()>& now) {
  // Reader uses all four without checking. Nothing is returned, as opposed to a truncated tree,
  // when this read cannot serve the request at all.
  if (!root || !ATSPI_OBJECT(root)->app || !ATSPI_OBJECT(root)->app->bus ||
      !ATSPI_OBJECT(root)->app->bus_name || !ATSPI_OBJECT(root)->path) {
    return std::nullopt;
  }
  unsigned wants = 0;
  std::vector<Want> order;
  for (const std::string_view name : names) {
    bool known = false;
    for (const WantName& want : kWants) {
      if (want.name != name) continue;
      known = true;
      order.push_back(want.want);
      wants |= want.want;
    }
    // One name this read does not know turns down the whole request, before any call is sent.
    if (!known) return std::nullopt;
  }
  // Values come out in kWants order; put them back in the order asked.
  std::vector<size_t> slot;
  for (const Want want : order) {
    size_t position = 0;
    for (const WantName& candidate : kWants) {
      if (candidate.want == want) break;
      // Counts the wanted attributes that come before this one. Asked for value, then role: role
      // is at 0 and value at 1, so slot is {1, 0}.
      if (wants & candidate.want) ++position;
    }
    slot.push_back(position);
  }
  Reader reader(root, wants, maxNodes, maxDepth, deadline, now);
  std::optional<Tree> tree = reader.read();
  if (!tree) return tree;
  for (TreeNode& node : tree->nodes) {
    std::vector<Value> values;
    values.reserve(slot.size());
    // Copied, not moved, because a name asked for twice has the same position twice. A truncated
    // tree has no nodes, so this loop does nothing for it.
    for (const size_t position : slot) values.push_back(node.values[position]);
    node.values = std::move(values);
  }
  return tree;
}

}  // namespace qx::platform::atspi
