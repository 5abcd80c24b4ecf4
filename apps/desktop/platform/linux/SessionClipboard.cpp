/*
 * Serves and reads the clipboard of a Wayland session through a remote-desktop session. Reports of
 * a new owner and paste requests arrive through the handlers, while the public calls come from the
 * program's side; both meet in the state under the mutex. The mutex is released before each call
 * into the session, and usable() syncs first so that the state is read up to date. To write,
 * take() must come before add(), which refuses once another program owns the selection. What we
 * own is answered from memory, and what others own is read through a file descriptor with time
 * limits.
 */
#include "platform/linux/SessionClipboard.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace qx::platform::wayland {

namespace {

constexpr const char* kUtf8Plain = "text/plain;charset=utf-8";
constexpr const char* kUtf8String = "UTF8_STRING";
constexpr const char* kText = "TEXT";
constexpr const char* kUriList = "text/uri-list";
constexpr const char* kCopiedFiles = "x-special/gnome-copied-files";
constexpr const char* kPasswordHint = "x-kde-passwordManagerHint";
constexpr const char* kPasswordHintSecret = "secret";
// Taken over with this alone (no program pastes it), then withdrawn: the
// clipboard is empty and ours to write.
constexpr const char* kPlaceholder = "application/x-qx-cleared";
// The plain text is read from the first of these the owner offers; the other
// text forms are the same text again (STRING and plain text/plain in a
// legacy encoding).
constexpr const char* kReadTextTypes[] = {kUtf8Plain, kUtf8String, "text/plain;charset=UTF-8"};
constexpr const char* kOtherTextTypes[] = {kText, "STRING", "COMPOUND_TEXT", "text/plain"};

// How long the other side of a transfer may keep us waiting for its next
// bytes, and for a whole transfer.
constexpr auto kStepLimit = std::chrono::seconds(1);
// Caps the sum of all steps: a peer sending one byte every 0.9 seconds passes each step but is cut
// off after 5 seconds.
constexpr auto kTransferLimit = std::chrono::seconds(5);

bool listed(const char* const* begin, const char* const* end, const std::string& name) {
  return std::any_of(begin, end, [&](const char* entry) { return name == entry; });
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // With 4 s left it polls for 1 s and gives up if nothing came; with 0.3 s left it polls for
    // 300 ms.
    const auto left = std::min<std::chrono::steady_clock::duration>(deadline - now, kStepLimit);
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    pollfd p{fd, events, 0};
    const int n =
        ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    if (n > 0) return true;
    if (n == 0) return false;  // a whole step without progress
    if (errno != EINTR) return false;
  }
}

// Goes on after partial writes until all bytes are out. Empty data succeeds without touching the
// descriptor.
bool writeAll(int fd, const std::string& data) {
  const auto deadline = std::chrono::steady_clock::now() + kTransferLimit;
  size_t done = 0;
  while (done < data.size()) {
    if (!ready(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Only the end of the stream yields a result. A timeout or error drops what has arrived, so a
// cut-off transfer is never taken for the whole, while an empty transfer gives an empty string.
std::optional<std::string> readAll(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kTransferLimit;
  std::string out;
  char buffer[65536];
  for (;;) {
    if (!ready(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

// Compares whole names, case included, so text/html is not a text form and is kept under its own
// name.
bool textType(const std::string& mimeType) {
  return listed(std::begin(kReadTextTypes), std::end(kReadTextTypes), mimeType) ||
         listed(std::begin(kOtherTextTypes), std::end(kOtherTextTypes), mimeType);
}

std::map<std::string, std::string> selectionOffers(const std::vector<PasteboardItem>& items) {
  std::map<std::string, std::string> out;
  std::vector<std::string> urls;
  bool concealed = false;
  for (const PasteboardItem& item : items) {
    for (const auto& [type, data] : item) {
      if (type == pasteboard::kString) {
        // emplace keeps the first entry of a type: if two items carry the strings a and b, a is
        // offered. File URLs are gathered from all items instead.
        out.emplace(kUtf8Plain, data);
        out.emplace(kUtf8String, data);
        out.emplace(kText, data);
      } else if (type == pasteboard::kFileUrl) {
        urls.push_back(data);
      } else {
        if (type == pasteboard::kConcealed) concealed = true;
        out.emplace(type, data);
      }
    }
  }
  if (!urls.empty()) {
    std::string list, copied = "copy";
    for (const std::string& url : urls) {
      list += url + "\r\n";
      copied += "\n" + url;
    }
    out.emplace(kUriList, list);
    out.emplace(kCopiedFiles, copied);
  }
  if (concealed) out.emplace(kPasswordHint, kPasswordHintSecret);
  return out;
}

SessionClipboard::~SessionClipboard() = default;

RemoteDesktop::Handlers SessionClipboard::handlers() {
  RemoteDesktop::Handlers handlers;
  // The lambdas capture this, so the clipboard has to outlive the session that holds them.
  handlers.ownerChanged = [this](const SelectionOwner& owner) {
    std::lock_guard lock(mutex_);
    // Our own changes were counted when made. The reports come in order: the
    // last one says who owns it, also after another owner's report that
    // overtook our own take-over.
    if (owner.ours) {
      owned_ = true;
      return;
    }
    // Swallows one report at most, and only one without types. An owner with types arriving during
    // take() is a real change and is counted below.
    if (emptying_ && owner.mimeTypes.empty()) {
      emptying_ = false;
      return;
    }
    ++count_;
    owned_ = false;
    ownerTypes_ = owner.mimeTypes;
  };
  handlers.transfer = [this](const std::string& mimeType, uint32_t serial) {
    serve(mimeType, serial);
  };
  return handlers;
}

void SessionClipboard::attach(RemoteDesktop* session) {
  std::lock_guard lock(mutex_);
  // Attaching the same session again changes nothing. A different one, or none, makes the old
  // items worthless, as its selection went with the old session.
  if (session_ != session) {
    ++count_;
    owned_ = false;
    items_.clear();
    offers_.clear();
    // A new session reports the owner as it starts (maybe already).
    if (!session) ownerTypes_.clear();
  }
  session_ = session;
}

// Null when no session is attached, it isn't running or it has no clipboard. The pointer is copied
// under the lock and used after it, since the handlers take the same mutex.
RemoteDesktop* SessionClipboard::usable() {
  RemoteDesktop* session = nullptr;
  {
    std::lock_guard lock(mutex_);
    session = session_;
  }
  if (!session || !session->running() || !session->clipboard()) return nullptr;
  session->sync();
  return session;
}

std::optional<int64_t> SessionClipboard::changeCount() {
  // Called for its sync as well, so that the count includes the owner reports handled by then.
  if (!usable()) return std::nullopt;
  std::lock_guard lock(mutex_);
  return count_;
}

std::optional<int64_t> SessionClipboard::take() {
  RemoteDesktop* session = usable();
  if (!session) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    // Set before the session is asked, so that a paste request arriving meanwhile finds no old
    // offers. A count of 7 becomes 8 here, even if taking over then fails.
    ++count_;
    owned_ = true;
    emptying_ = false;
    items_.clear();
    offers_.clear();
    ownerTypes_.clear();
  }
  // Another program's clipboard cannot be withdrawn, only taken over.
  bool taken = session->setSelection({kPlaceholder});
  if (taken) {
    {
      std::lock_guard lock(mutex_);
      emptying_ = true;
    }
    taken = session->unsetSelection();
  }
  // The flag is dropped only after this sync, so a report handled by then still counts as ours.
  // Left set, it would swallow another program's later emptying.
  session->sync();
  std::lock_guard lock(mutex_);
  emptying_ = false;
  if (!taken) owned_ = false;
  return count_;
}

// Repeated calls add up: the offers are rebuilt from all items since take(), and the full list of
// types is announced again.
bool SessionClipboard::add(const std::vector<PasteboardItem>& items) {
  RemoteDesktop* session = usable();
  if (!session) return false;
  std::vector<std::string> types;
  {
    std::lock_guard lock(mutex_);
    if (!owned_) return false;
    items_.insert(items_.end(), items.begin(), items.end());
    // Stored before the types are announced, because a paste may be requested as soon as they are
    // known.
    offers_ = selectionOffers(items_);
    for (const auto& [type, data] : offers_) types.push_back(type);
  }
  if (!session->setSelection(types)) return false;
  // Someone may have taken it over meanwhile.
  session->sync();
  std::lock_guard lock(mutex_);
  return owned_;
}

void SessionClipboard::serve(const std::string& mimeType, uint32_t serial) {
  RemoteDesktop* session = nullptr;
  std::optional<std::string> data;
  {
    std::lock_guard lock(mutex_);
    session = session_;
    if (owned_) {
      // Copied under the lock, so that a slow reader can't hold the mutex for the length of a
      // transfer.
      if (const auto found = offers_.find(mimeType); found != offers_.end()) data = found->second;
    }
  }
  if (!session) return;
  if (!data) {
    // A request we can't fill is still answered, with false, so that the asking program isn't left
    // without a reply.
    session->selectionWriteDone(serial, false);
    return;
  }
  support::UniqueFd fd = session->selectionWrite(serial);
  const bool written = fd && writeAll(fd.get(), *data);
  // Closed before the result is reported: the reader sees the end of the data only once the
  // descriptor is closed.
  fd.reset();
  session->selectionWriteDone(serial, written);
}

std::optional<std::string> SessionClipboard::read(RemoteDesktop& session,
                                                  const std::string& mimeType) {
  support::UniqueFd fd = session.selectionRead(mimeType);
  if (!fd) return std::nullopt;
  return readAll(fd.get());
}

std::optional<std::vector<PasteboardItem>> SessionClipboard::items() {
  RemoteDesktop* session = usable();
  if (!session) return std::nullopt;
  std::vector<std::string> types;
  {
    std::lock_guard lock(mutex_);
    if (owned_) return items_;
    types = ownerTypes_;
  }
  PasteboardItem item;
  for (const std::string& type : types) {
    // Text forms are left to text() below, and a type listed twice is read once. A type whose read
    // fails is left out without failing the rest.
    if (textType(type) || item.count(type)) continue;
    if (auto data = read(*session, type)) item.emplace(type, std::move(*data));
  }
  // text() locks the mutex itself, so it must not be held here. Assigning lets the plain text win
  // over an entry already read under that name.
  if (auto plain = text()) item[std::string(pasteboard::kString)] = std::move(*plain);
  // An empty list means a clipboard with nothing readable; nullopt is kept for having no usable
  // session.
  if (item.empty()) return std::vector<PasteboardItem>{};
  return std::vector<PasteboardItem>{item};
}

std::optional<std::string> SessionClipboard::text() {
  RemoteDesktop* session = usable();
  if (!session) return std::nullopt;
  std::vector<std::string> types;
  {
    std::lock_guard lock(mutex_);
    if (owned_) {
      for (const PasteboardItem& item : items_) {
        const auto found = item.find(std::string(pasteboard::kString));
        if (found != item.end()) return found->second;
      }
      return std::nullopt;
    }
    types = ownerTypes_;
  }
  // Our order decides, not the owner's: with UTF8_STRING and text/plain;charset=UTF-8 on offer,
  // UTF8_STRING is read first, and the other only if that fails. An owner offering just STRING
  // gives nullopt.
  for (const char* wanted : kReadTextTypes) {
    if (std::find(types.begin(), types.end(), wanted) == types.end()) continue;
    if (auto text = read(*session, wanted)) return text;
  }
  return std::nullopt;
}

}  // namespace qx::platform::wayland
