#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Desktop.hpp"
#include "platform/linux/XEventThread.hpp"

namespace qx::platform::x11 {

// The X CLIPBOARD selection as a pasteboard.
//
// X keeps no clipboard contents: the client that owns the selection answers
// every paste itself. While this process owns it, the thread serves the
// items written here (the plain text as UTF-8 text targets, file URLs as a
// text/uri-list and as a file manager's copied files, every other type under
// its own name, INCR for large data) so that a paste works while the main
// thread waits. Another client's clipboard is read by converting each of its
// targets. The change count grows on every change of owner the server reports
// through XFixes, ours included (counted when made), and on the owner exiting.
//
// Items marked concealed also carry the clipboard managers' own marking,
// x-kde-passwordManagerHint = "secret", so that history tools skip them.
//
// What this process serves ends with its connection; handOver() gives it to
// the session's clipboard manager, if there is one, so that it outlives us.
//
// Calls come from one thread at a time (the program's main thread); each
// answers after every event the server sent before it was handled.
class X11Clipboard final : public XEventThread {
 public:
  // Nothing when there is no display or the server lacks XFixes. The change
  // count starts at `firstCount`.
  static std::unique_ptr<X11Clipboard> start(int64_t firstCount);
  ~X11Clipboard() override;

  // Nothing when the server has gone.
  std::optional<int64_t> changeCount();
  // Takes the selection over with no items; the new change count.
  std::optional<int64_t> take();
  // Adds items while this process still owns the selection.
  bool add(const std::vector<PasteboardItem>& items);
  // Every item: ours, or the owner's one item with every target it converts.
  std::optional<std::vector<PasteboardItem>> items();
  // The plain text, when there is one.
  std::optional<std::string> text();
  // Hands what this process serves to the clipboard manager (the owner of
  // CLIPBOARD_MANAGER, through its SAVE_TARGETS conversion), serving the
  // manager's copy meanwhile; waits at most `seconds` for its answer. True
  // when it took the clipboard over; false when this process does not hold
  // it, holds nothing, there is no manager, it refused or did not answer in
  // time (a copy still going on is served on after that).
  bool handOver(double seconds);

 private:
  struct Transfer;
  // What each target answers: its type and bytes.
  using Offers = std::map<Atom, std::pair<Atom, std::string>>;
  X11Clipboard() = default;
  bool setUp() override;
  void handle(XEvent& event) override;

  Time serverTime();
  void serve(const XSelectionRequestEvent& request);
  bool answer(Window requestor, Atom target, Atom property, const Offers& available);
  bool answerEach(Window requestor, Atom property, const Offers& available);
  void abandonTransfer(Window requestor, Atom property);
  void continueTransfer(const XPropertyEvent& event);
  Offers offers();
  std::optional<std::string> convert(Atom target, Atom* type = nullptr);
  std::vector<PasteboardItem> readOwner();
  std::vector<std::string> ownerTargets();
  std::optional<std::string> readText(const std::vector<std::string>& targets);
  Atom atom(const std::string& name);

  Window window_ = None;
  int fixesEvent_ = 0;
  std::map<std::string, Atom> atoms_;
  bool owned_ = false;
  Time ownedSince_ = CurrentTime;
  std::vector<PasteboardItem> items_;
  int64_t count_ = 0;
  std::vector<Transfer> transfers_;
  unsigned nextReceive_ = 0;
};

}  // namespace qx::platform::x11
