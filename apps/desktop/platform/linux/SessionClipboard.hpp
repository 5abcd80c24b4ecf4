#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Desktop.hpp"
#include "platform/linux/RemoteDesktop.hpp"

namespace qx::platform::wayland {

// The MIME types and bytes a selection offers for `items`: the plain text
// as UTF-8 text types, file URLs as a text/uri-list and as a file manager's
// copied files, every other type under its own name; items marked concealed
// also carry the clipboard managers' marking x-kde-passwordManagerHint =
// "secret", so that history tools skip them.
std::map<std::string, std::string> selectionOffers(const std::vector<PasteboardItem>& items);

// Whether a MIME type is one of the text forms the plain text is offered and
// read as (read as one, not kept apart).
bool textType(const std::string& mimeType);

// The clipboard of a Wayland session, through a remote-desktop session's
// selection: what this process offers is served from memory on the
// session's thread, so that a paste works while the main thread waits;
// another owner's clipboard is read type by type. The change count grows on
// every change of owner the compositor reports, ours included (counted when
// made).
//
// attach() hands it a session (again after the compositor closed one); until
// then, and while the session has no clipboard, every call answers nothing.
// Calls come from one thread at a time.
class SessionClipboard {
 public:
  explicit SessionClipboard(int64_t firstCount) : count_(firstCount) {}
  ~SessionClipboard();
  SessionClipboard(const SessionClipboard&) = delete;
  SessionClipboard& operator=(const SessionClipboard&) = delete;

  // What a session must call; set them before it starts.
  RemoteDesktop::Handlers handlers();
  // The session to go through; nullptr detaches. Whatever happened while
  // none was attached counts as a change.
  void attach(RemoteDesktop* session);

  std::optional<int64_t> changeCount();
  // Takes the selection over with no items; the new change count.
  std::optional<int64_t> take();
  // Adds items while this process still owns the selection.
  bool add(const std::vector<PasteboardItem>& items);
  // Ours, or the owner's one item with every type it offers.
  std::optional<std::vector<PasteboardItem>> items();
  std::optional<std::string> text();

 private:
  RemoteDesktop* usable();
  std::optional<std::string> read(RemoteDesktop& session, const std::string& mimeType);
  void serve(const std::string& mimeType, uint32_t serial);

  // Shared with the session's thread; the session goes before this object.
  std::mutex mutex_;
  RemoteDesktop* session_ = nullptr;
  int64_t count_;
  bool owned_ = false;
  // take() empties the clipboard by withdrawing its own placeholder: the
  // report of nobody owning it that follows is ours.
  bool emptying_ = false;
  std::vector<PasteboardItem> items_;
  std::map<std::string, std::string> offers_;
  std::vector<std::string> ownerTypes_;
};

}  // namespace qx::platform::wayland
