/*
 * Puts this process's items on the X CLIPBOARD selection and reads those of other clients. Public
 * calls wrap their work in run(), so ownership, items, change count and running transfers are
 * touched there or from handle(), which reacts to the server's events. For a paste, serve() turns
 * items_ into offers() and answer() writes the matching bytes into the requestor's property, or
 * starts an INCR transfer that continueTransfer() feeds piece by piece. Reading goes the other
 * way: convert() asks the owner for one target and waits for the property to arrive. take() must
 * have won the selection before add() accepts anything.
 */
#include "platform/linux/X11Clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace qx::platform::x11 {

namespace {

constexpr const char* kClipboard = "CLIPBOARD";
constexpr const char* kTargets = "TARGETS";
constexpr const char* kTimestamp = "TIMESTAMP";
constexpr const char* kIncr = "INCR";
constexpr const char* kUtf8String = "UTF8_STRING";
constexpr const char* kUtf8Plain = "text/plain;charset=utf-8";
constexpr const char* kText = "TEXT";
constexpr const char* kLatin1 = "STRING";
constexpr const char* kUriList = "text/uri-list";
constexpr const char* kCopiedFiles = "x-special/gnome-copied-files";
constexpr const char* kPasswordHint = "x-kde-passwordManagerHint";
constexpr const char* kPasswordHintSecret = "secret";
constexpr const char* kMultiple = "MULTIPLE";
constexpr const char* kClipboardManager = "CLIPBOARD_MANAGER";
constexpr const char* kSaveTargets = "SAVE_TARGETS";
// Properties on our own window: conversions land in the first (one of a
// few, in turn), the second only makes the server tell us the time, the
// third lists the targets a clipboard manager is asked to keep.
constexpr const char* kReceive = "QX_CLIPBOARD";
constexpr const char* kClock = "QX_CLIPBOARD_TIME";
constexpr const char* kKeep = "QX_CLIPBOARD_KEEP";
// Each conversion takes the next receiving property, so that pieces an owner
// still sends for an abandoned INCR transfer never land in a later one.
constexpr unsigned kReceiveProperties = 8;

// Targets that describe the selection rather than hold its contents, and the
// text forms the plain text is served and read as.
constexpr const char* kMetaTargets[] = {
    kTargets, kTimestamp, kMultiple, kSaveTargets, "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"};
constexpr const char* kTextTargets[] = {kUtf8String,
                                        kUtf8Plain,
                                        kText,
                                        kLatin1,
                                        "COMPOUND_TEXT",
                                        "text/plain",
                                        "text/plain;charset=UTF-8"};

// How long one conversion step by the owner may take.
constexpr double kConvertSeconds = 1.0;
// Larger answers go in INCR pieces of this size.
constexpr size_t kIncrThreshold = 256 * 1024;
constexpr size_t kIncrChunk = 64 * 1024;
// An INCR transfer whose reader stops reading is dropped after this long.
constexpr auto kTransferLimit = std::chrono::seconds(5);
// Counted in 32-bit units, as XGetWindowProperty counts, so one read fetches at most 4 MiB;
// takeProperty() loops for the rest.
constexpr long kPropertyReadLongs = 1 << 20;

bool listed(const char* const* begin, const char* const* end, const std::string& name) {
  return std::any_of(begin, end, [&](const char* entry) { return name == entry; });
}

// Each Latin-1 byte is its own code point, so bytes from 0x80 up need exactly two UTF-8 bytes.
// 0xE9 (e acute) becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1ToUtf8(const std::string& bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

// One large answer on its way to a reader, identified by requestor and property together. It holds
// its own copy of the bytes, so it can go on after items_ is cleared or replaced.
struct X11Clipboard::Transfer {
  Window requestor;
  Atom property;
  Atom type;
  std::string data;
  // Bytes of `data` already written; reaching data.size() makes the next piece the empty one that
  // ends the transfer.
  size_t sent = 0;
  bool finished = false;  // the last piece (empty) went out
  // Moved forward with every piece sent, so it limits the reader's silence and not the whole
  // transfer.
  std::chrono::steady_clock::time_point deadline;
};

std::unique_ptr<X11Clipboard> X11Clipboard::start(int64_t firstCount) {
  std::unique_ptr<X11Clipboard> clipboard(new X11Clipboard());
  // Set before begin(), because from then on events may already raise the count.
  clipboard->count_ = firstCount;
  // On failure the half-started object is destroyed here, so end() also runs after a begin() that
  // returned false.
  if (!clipboard->begin()) return nullptr;
  return clipboard;
}

// Called here and not left to the base class: once this destructor is done, handle() and the
// members it works on no longer exist.
X11Clipboard::~X11Clipboard() { end(); }

// Looks the name up in a local cache first, since XInternAtom costs a round trip. False makes the
// server create a missing atom, so a target no client has used yet still gets one.
Atom X11Clipboard::atom(const std::string& name) {
  const auto found = atoms_.find(name);
  if (found != atoms_.end()) return found->second;
  const Atom made = XInternAtom(x().display(), name.c_str(), False);
  atoms_.emplace(name, made);
  return made;
}

bool X11Clipboard::setUp() {
  ::Display* display = x().display();
  int fixesError = 0;
  // Extension event numbers are assigned by the server; handle() adds this base to recognise the
  // selection notices.
  if (!XFixesQueryExtension(display, &fixesEvent_, &fixesError)) return false;
  int major = 5, minor = 0;
  // XFixes expects a client to announce its version before it sends other requests of the
  // extension.
  XFixesQueryVersion(display, &major, &minor);
  XSetWindowAttributes attributes{};
  // Both serverTime() and the INCR loop in convert() wait for PropertyNotify on this window and
  // would time out without this mask.
  attributes.event_mask = PropertyChangeMask;
  // An InputOnly window is enough to own a selection and carry properties; it is not mapped, so
  // nothing shows on screen.
  window_ = XCreateWindow(display, x().root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                          CopyFromParent, CWEventMask, &attributes);
  // Covers the three ways the owner can change: a new owner, the owner's window destroyed, and the
  // owner's connection closed. Each one makes handle() raise the change count.
  XFixesSelectSelectionInput(display, window_, atom(kClipboard),
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(display, False);
  return window_ != None;
}

void X11Clipboard::handle(XEvent& event) {
  // Tested ahead of the switch because the number is known only at run time and cannot be a case
  // label.
  if (event.type == fixesEvent_ + XFixesSelectionNotify) {
    const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    // Our own changes were counted when made.
    if (notice.selection == atom(kClipboard) && notice.owner != window_) ++count_;
    return;
  }
  switch (event.type) {
    // Another client took the selection. The count is left alone here, as the XFixes notice for
    // the same change raises it. Transfers already running keep their own data and are not cut
    // off.
    case SelectionClear:
      if (event.xselectionclear.selection == atom(kClipboard)) {
        owned_ = false;
        items_.clear();
      }
      break;
    case SelectionRequest:
      serve(event.xselectionrequest);
      break;
    case PropertyNotify:
      continueTransfer(event.xproperty);
      break;
    default:
      break;
  }
}

// Appending zero bytes leaves the property's contents as they are but still produces a
// PropertyNotify, which carries the server's clock. take() needs such a real timestamp to claim
// the selection and to judge later requests by. Without an answer in time the result is
// CurrentTime.
Time X11Clipboard::serverTime() {
  const Atom clock = atom(kClock);
  XChangeProperty(x().display(), window_, clock, XA_STRING, 8, PropModeAppend, nullptr, 0);
  const auto stamp = waitFor(
      [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window_ &&
               e.xproperty.atom == clock;
      },
      kConvertSeconds);
  return stamp ? stamp->xproperty.time : CurrentTime;
}

// Builds the table that serve() and handOver() work from, anew at each call, so items added since
// the last one are included. emplace keeps the first entry for a target: with two items that both
// hold plain text, pastes get the first one's, which is also what text() returns.
X11Clipboard::Offers X11Clipboard::offers() {
  Offers out;
  const auto offer = [&](const char* target, const char* type, const std::string& data) {
    out.emplace(atom(target), std::make_pair(atom(type), data));
  };
  std::vector<std::string> urls;
  bool concealed = false;
  for (const PasteboardItem& item : items_) {
    for (const auto& [type, data] : item) {
      if (type == pasteboard::kString) {
        offer(kUtf8String, kUtf8String, data);
        offer(kUtf8Plain, kUtf8Plain, data);
        offer(kText, kUtf8String, data);
      } else if (type == pasteboard::kFileUrl) {
        // URLs are gathered over all items and offered once below; offering each separately would
        // keep just the first.
        urls.push_back(data);
      } else {
        if (type == pasteboard::kConcealed) concealed = true;
        offer(type.c_str(), type.c_str(), data);
      }
    }
  }
  if (!urls.empty()) {
    std::string list, copied = "copy";
    for (const std::string& url : urls) {
      list += url + "\r\n";
      copied += "\n" + url;
    }
    offer(kUriList, kUriList, list);
    offer(kCopiedFiles, kCopiedFiles, copied);
  }
  if (concealed) offer(kPasswordHint, kPasswordHint, kPasswordHintSecret);
  return out;
}

// Answers one paste request. A SelectionNotify goes out in every case, with property None as the
// refusal, so that the requestor is not left waiting.
void X11Clipboard::serve(const XSelectionRequestEvent& request) {
  ::Display* display = x().display();
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = display;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  // Stays None unless an answer was really written.
  reply.xselection.property = None;
  reply.xselection.time = request.time;
  // Obsolete clients name no property: the target stands in for it.
  const Atom property = request.property != None ? request.property : request.target;
  // A new request into the same property abandons the transfer going on
  // there: its pieces must not answer this one.
  abandonTransfer(request.requestor, property);
  // A request stamped before ownedSince_ was meant for the previous owner and is refused.
  // CurrentTime carries no moment to compare and is accepted.
  const bool ours = owned_ && request.selection == atom(kClipboard) &&
                    (request.time == CurrentTime || request.time >= ownedSince_);
  if (ours) {
    const auto available = offers();
    const bool answered =
        request.target == atom(kMultiple)
            ? request.property != None && answerEach(request.requestor, property, available)
            : answer(request.requestor, request.target, property, available);
    if (answered) reply.xselection.property = property;
  }
  XSendEvent(display, request.requestor, False, NoEventMask, &reply);
  XFlush(display);
}

void X11Clipboard::abandonTransfer(Window requestor, Atom property) {
  std::erase_if(transfers_, [&](const Transfer& t) {
    return t.requestor == requestor && t.property == property;
  });
}

// Writes the answer for one target into the requestor's property; false means nothing was written
// and the caller must report a refusal. The notice to the requestor is left to serve(), which lets
// answerEach() call this once per pair.
bool X11Clipboard::answer(Window requestor, Atom target, Atom property, const Offers& available) {
  ::Display* display = x().display();
  if (target == atom(kTargets)) {
    // Xlib takes format-32 data as an array of long, even where long has 64 bits; an array of
    // 32-bit integers would be misread there.
    std::vector<long> targets{static_cast<long>(atom(kTargets)),
                              static_cast<long>(atom(kTimestamp)),
                              static_cast<long>(atom(kMultiple))};
    for (const auto& offered : available) targets.push_back(static_cast<long>(offered.first));
    XChangeProperty(display, requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(targets.data()),
                    static_cast<int>(targets.size()));
    return true;
  }
  if (target == atom(kTimestamp)) {
    const long stamp = static_cast<long>(ownedSince_);
    XChangeProperty(display, requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&stamp), 1);
    return true;
  }
  const auto found = available.find(target);
  if (found == available.end()) return false;
  const auto& [type, data] = found->second;
  if (data.size() > kIncrThreshold) {
    // The reader deletes the property for each next piece.
    XSelectInput(display, requestor, PropertyChangeMask);
    // The INCR marker carries the total size as a hint. No data goes out yet: the reader's
    // deletion of the marker asks for the first piece.
    const long size = static_cast<long>(data.size());
    XChangeProperty(display, requestor, property, atom(kIncr), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    transfers_.push_back(Transfer{requestor, property, type, data, 0, false,
                                  std::chrono::steady_clock::now() + kTransferLimit});
  } else {
    XChangeProperty(display, requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
  }
  return true;
}

// MULTIPLE (what clipboard managers copy a clipboard with): the requestor's
// property lists (target, property) pairs; each pair is answered on its own,
// and one that cannot be has its property replaced by None.
bool X11Clipboard::answerEach(Window requestor, Atom property, const Offers& available) {
  ::Display* display = x().display();
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Read without deleting, because the same property is rewritten below with the outcome of each
  // pair.
  if (XGetWindowProperty(display, requestor, property, 0, kPropertyReadLongs, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) != Success) {
    return false;
  }
  std::vector<long> pairs;
  if (data && format == 32) {
    const auto* longs = reinterpret_cast<const long*>(data);
    pairs.assign(longs, longs + count);
  }
  if (data) XFree(data);
  // Pairs need an even count of format-32 values; anything else is refused as a whole.
  if (type == None || format != 32 || pairs.empty() || pairs.size() % 2 != 0) return false;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    const Atom target = static_cast<Atom>(pairs[i]);
    const Atom into = static_cast<Atom>(pairs[i + 1]);
    // A pair with nowhere to write, or a MULTIPLE inside a MULTIPLE, is marked as failed and the
    // remaining pairs are still answered.
    if (into == None || target == atom(kMultiple)) {
      pairs[i + 1] = None;
      continue;
    }
    abandonTransfer(requestor, into);
    if (!answer(requestor, target, into, available)) pairs[i + 1] = None;
  }
  // With text as the only content, the pairs (UTF8_STRING, A), (image/png, B) go back as
  // (UTF8_STRING, A), (image/png, None). The list keeps its order and length, so the requestor can
  // match results to its questions.
  XChangeProperty(display, requestor, property, type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(pairs.data()),
                  static_cast<int>(pairs.size()));
  return true;
}

// Sends the next piece each time a reader deletes the property. 300 KiB, for instance, goes out as
// four pieces of 64 KiB, one of 44 KiB and an empty one that marks the end; the deletion of the
// empty one then removes the transfer.
void X11Clipboard::continueTransfer(const XPropertyEvent& event) {
  const auto now = std::chrono::steady_clock::now();
  // Stalled transfers are swept on any property event, whichever window it concerns.
  std::erase_if(transfers_, [&](const Transfer& t) { return t.deadline < now; });
  // Our own writes also cause property events, as new values; reacting to them would send a piece
  // before the last was read.
  if (event.state != PropertyDelete) return;
  for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
    if (it->requestor != event.window || it->property != event.atom) continue;
    if (it->finished) {
      transfers_.erase(it);
      return;
    }
    const size_t piece = std::min(kIncrChunk, it->data.size() - it->sent);
    XChangeProperty(x().display(), it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->sent),
                    static_cast<int>(piece));
    it->sent += piece;
    // Kept in the list until the reader has deleted the empty piece too.
    if (piece == 0) it->finished = true;
    it->deadline = now + kTransferLimit;
    XFlush(x().display());
    return;
  }
}

// Reads and deletes the whole property; nothing when it is not there.
static std::optional<std::string> takeProperty(::Display* display, Window window, Atom property,
                                               Atom* type) {
  std::string out;
  long offset = 0;
  for (;;) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, offset, kPropertyReadLongs, False,
                           AnyPropertyType, &actual, &format, &count, &after, &data) != Success) {
      return std::nullopt;
    }
    if (actual == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    if (type) *type = actual;
    // Format-32 items arrive as longs; keep each as 4 bytes.
    if (format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        const uint32_t item = static_cast<uint32_t>(longs[i]);
        out.append(reinterpret_cast<const char*>(&item), sizeof item);
      }
    } else if (data) {
      out.append(reinterpret_cast<const char*>(data), count * (format / 8));
    }
    if (data) XFree(data);
    // The offset counts 32-bit units whatever the format, hence bytes rounded up to fours: a full
    // read of 4194304 bytes moves it on by 1048576.
    offset += static_cast<long>((count * (format / 8) + 3) / 4);
    if (after == 0) break;
  }
  // Deleted only after the last read. For an INCR transfer this deletion is the signal for the
  // owner to write the next piece.
  XDeleteProperty(display, window, property);
  return out;
}

// Asks the owner for one target and returns its bytes, or nothing when it refuses, falls silent or
// breaks off. `typeOut` is set only on success; for an INCR answer it is the type of the pieces,
// not INCR.
std::optional<std::string> X11Clipboard::convert(Atom target, Atom* typeOut) {
  ::Display* display = x().display();
  const Atom receive =
      atom(std::string(kReceive) + "_" + std::to_string(nextReceive_++ % kReceiveProperties));
  // Clears what an earlier use of this property may have left: the names run from _0 to _7, so the
  // ninth conversion is back at the first.
  XDeleteProperty(display, window_, receive);
  XConvertSelection(display, atom(kClipboard), target, receive, window_, CurrentTime);
  const auto answer = waitFor(
      [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == window_ &&
               e.xselection.selection == atom(kClipboard) && e.xselection.target == target;
      },
      kConvertSeconds);
  if (!answer || answer->xselection.property == None) return std::nullopt;
  Atom type = None;
  auto data = takeProperty(display, window_, receive, &type);
  if (!data) return std::nullopt;
  // takeProperty() has already deleted the marker here, which starts the owner sending if the type
  // is INCR.
  if (type != atom(kIncr)) {
    if (typeOut) *typeOut = type;
    return data;
  }
  // INCR: each piece arrives as a new value of the property, the last empty.
  std::string whole;
  for (;;) {
    const auto piece = waitFor(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ &&
                 e.xproperty.atom == receive && e.xproperty.state == PropertyNewValue;
        },
        kConvertSeconds);
    // The time limit holds for each piece, so a large transfer may take longer in total. One
    // missing piece discards everything read so far; a truncated value is not returned.
    if (!piece) return std::nullopt;
    auto part = takeProperty(display, window_, receive, &type);
    if (!part) return std::nullopt;
    if (part->empty()) break;
    whole += *part;
  }
  if (typeOut) *typeOut = type;
  return whole;
}

// Copies another client's clipboard into a single item. Targets that fail to convert are left out,
// and with nothing converted the result is empty.
std::vector<PasteboardItem> X11Clipboard::readOwner() {
  if (XGetSelectionOwner(x().display(), atom(kClipboard)) == None) return {};
  const std::vector<std::string> targets = ownerTargets();
  PasteboardItem item;
  for (const std::string& name : targets) {
    // Text forms are skipped because readText() fetches the text once, in the best form, and
    // stores it under the pasteboard's own string type. Names already read are not converted
    // again.
    if (listed(std::begin(kMetaTargets), std::end(kMetaTargets), name) ||
        listed(std::begin(kTextTargets), std::end(kTextTargets), name) || item.count(name)) {
      continue;
    }
    if (auto data = convert(atom(name))) item.emplace(name, std::move(*data));
  }
  if (auto text = readText(targets)) item[std::string(pasteboard::kString)] = std::move(*text);
  if (item.empty()) return {};
  return {item};
}

// Tries the forms from best to worst and moves on when an offered one fails to convert: the two
// UTF-8 forms as they are, then STRING, which is Latin-1 and needs recoding.
std::optional<std::string> X11Clipboard::readText(const std::vector<std::string>& targets) {
  const auto offered = [&](const char* name) {
    return std::find(targets.begin(), targets.end(), name) != targets.end();
  };
  // An owner that does not list its targets may still hold text.
  const bool unlisted = targets.empty();
  if (unlisted || offered(kUtf8String)) {
    if (auto text = convert(atom(kUtf8String))) return text;
  }
  if (offered(kUtf8Plain)) {
    if (auto text = convert(atom(kUtf8Plain))) return text;
  }
  if (offered(kLatin1)) {
    if (auto bytes = convert(atom(kLatin1))) return latin1ToUtf8(*bytes);
  }
  return std::nullopt;
}

std::vector<std::string> X11Clipboard::ownerTargets() {
  std::vector<std::string> targets;
  const auto list = convert(atom(kTargets));
  if (!list) return targets;
  // takeProperty() packed each atom into 4 bytes, so the list is walked in fours and a shorter
  // remainder is ignored.
  for (size_t at = 0; at + sizeof(uint32_t) <= list->size(); at += sizeof(uint32_t)) {
    uint32_t target = 0;
    std::memcpy(&target, list->data() + at, sizeof target);
    char* name = XGetAtomName(x().display(), target);
    if (!name) continue;
    targets.emplace_back(name);
    XFree(name);
  }
  return targets;
}

std::optional<int64_t> X11Clipboard::changeCount() {
  int64_t answer = 0;
  if (!run([&] { answer = count_; })) return std::nullopt;
  return answer;
}

std::optional<int64_t> X11Clipboard::take() {
  int64_t answer = 0;
  if (!run([&] {
        const Time now = serverTime();
        XSetSelectionOwner(x().display(), atom(kClipboard), window_, now);
        // The server ignores a claim whose time is older than the selection's last change and
        // reports no error, so asking who owns it now is the way to learn the outcome.
        if (XGetSelectionOwner(x().display(), atom(kClipboard)) == window_) {
          owned_ = true;
          ownedSince_ = now;
          items_.clear();
          // Counted here because handle() skips notices that name our own window; the caller thus
          // gets the new count at once.
          ++count_;
        } else {
          owned_ = false;
          items_.clear();
        }
        answer = count_;
      })) {
    return std::nullopt;
  }
  return answer;
}

bool X11Clipboard::add(const std::vector<PasteboardItem>& items) {
  bool added = false;
  const bool ran = run([&] {
    // Ownership may have been lost since take(); adding then would fill items_ with contents
    // nobody is served.
    if (!owned_) return;
    items_.insert(items_.end(), items.begin(), items.end());
    added = true;
  });
  return ran && added;
}

std::optional<std::vector<PasteboardItem>> X11Clipboard::items() {
  std::vector<PasteboardItem> answer;
  // Our own items come straight from items_, which keeps them as separate items; a reading through
  // the selection would merge them into one.
  if (!run([&] { answer = owned_ ? items_ : readOwner(); })) return std::nullopt;
  return answer;
}

std::optional<std::string> X11Clipboard::text() {
  std::optional<std::string> answer;
  const bool ran = run([&] {
    if (owned_) {
      for (const PasteboardItem& item : items_) {
        const auto found = item.find(std::string(pasteboard::kString));
        if (found != item.end()) {
          answer = found->second;
          return;
        }
      }
      return;
    }
    if (XGetSelectionOwner(x().display(), atom(kClipboard)) != None) {
      answer = readText(ownerTargets());
    }
  });
  if (!ran) return std::nullopt;
  return answer;
}

// Asks the manager to copy what offers() lists and waits for its verdict. An answer with property
// None is a refusal and counts as not taken.
bool X11Clipboard::handOver(double seconds) {
  bool taken = false;
  const bool ran = run([&] {
    ::Display* display = x().display();
    if (!owned_ || items_.empty()) return;
    if (XGetSelectionOwner(display, atom(kClipboardManager)) == None) return;
    // Everything we serve, the private marks included, so that the manager
    // serves them too.
    std::vector<long> targets;
    for (const auto& offered : offers()) targets.push_back(static_cast<long>(offered.first));
    const Atom keep = atom(kKeep);
    XChangeProperty(display, window_, keep, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(targets.data()),
                    static_cast<int>(targets.size()));
    // The manager takes the clipboard over at the time given here. Ours, from
    // when we took it: should another program have taken the clipboard since,
    // the server refuses the manager's take-over and that program keeps it.
    XConvertSelection(display, atom(kClipboardManager), atom(kSaveTargets), keep, window_,
                      ownedSince_);
    // Meanwhile the manager's conversions of the clipboard are served.
    const auto answer = waitFor(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                 e.xselection.selection == atom(kClipboardManager) &&
                 e.xselection.target == atom(kSaveTargets);
        },
        seconds);
    taken = answer && answer->xselection.property != None;
    XDeleteProperty(display, window_, keep);
  });
  return ran && taken;
}

}  // namespace qx::platform::x11
