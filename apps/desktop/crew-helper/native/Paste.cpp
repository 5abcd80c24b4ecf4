/*
 * Puts text or files into the focused message editor through the clipboard and the paste
 * keystroke, and presses Return once the draft is the expected one. Each operation runs inside
 * withFocus, and the two that paste first check that the draft is empty. They then save the
 * owner's clipboard, write their own content, and note the change count as a mark. As long as the
 * count equals the mark, the clipboard is still ours and may be replaced by the saved items; a
 * different count means that someone else wrote it, and it is left alone.
 */
#include "crew-helper/native/Paste.hpp"

#include "crew-helper/native/Attachments.hpp"
#include "crew-helper/native/Busy.hpp"
#include "crew-helper/native/Codes.hpp"
#include "crew-helper/native/Fields.hpp"
#include "crew-helper/native/Focus.hpp"

namespace qx::native {

using platform::PasteboardItem;
using support::Json;
namespace ax = platform::ax;
namespace keys = platform::keys;

namespace {

// An editor that still shows its placeholder renders "Message ...".
const support::text::Regex& untouchedDraft() {
  // Fits "Message Ada" but not "Messages", because of the word boundary.
  static const support::text::Regex compiled = pattern("^\\s*Message\\b");
  return compiled;
}

// Ancestors editorFocused looks through: the element and 24 parents.
constexpr int kEditorDepth = 25;

// The owner's clipboard while an operation borrows it, and the change count
// right after our own write (negative: do not put it back).
struct Borrowed {
  std::vector<PasteboardItem> saved;
  int64_t mark = -1;
};

// Puts the owner's clipboard back when nobody else wrote it since our write.
// Where a clipboard lives only as long as its writer, the keeper takes it on
// at once, so that it survives the helper even if the helper crashes.
void giveBack(Desktop& desktop, const Borrowed& clipboard) {
  if (clipboard.mark >= 0 && desktop.pasteboardChangeCount() == clipboard.mark) {
    restorePasteboard(desktop, clipboard.saved);
    desktop.handOverPasteboard(kHandOverSeconds);
  }
}

// Turns both CR LF and a lone CR into one LF: "a\r\nb\rc" becomes "a\nb\nc".
std::string newlines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    // Skips the LF of a pair, which would otherwise come out as a second line break.
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::string currentDraft(Desktop& desktop, const Target& target) {
  return draftText(text(attribute(desktop, target.el, ax::kValue), kDraftLimit));
}

// The editor holds nothing yet (with click-first: still shows its placeholder).
bool draftEmpty(Desktop& desktop, const Json& request, const Target& target) {
  // With click-first the rendered text is examined, not the value attribute, so an empty field is
  // known by its placeholder.
  if (field::isTrue(request, key::kClickFirst)) {
    return matches(markerText(desktop, target.el), untouchedDraft());
  }
  // The draft is trimmed, so an editor holding only white space counts as empty.
  return currentDraft(desktop, target).empty();
}

// Why a keystroke was not posted.
Json notPosted(Desktop& desktop) {
  // Looks at the desktop afresh, after the failure. While it is quiet the answer is the window
  // refusal, even if the key event itself was what failed.
  return refusal(quiet(desktop) ? error::kWindowNotFocused : error::kUserActive);
}

}  // namespace

std::string draftText(const std::optional<std::string>& text) {
  return text ? support::text::trim(newlines(*text)) : std::string();
}

// The owner and the focus are checked once, before the key-down; after that the pair is completed
// without another check. The result is true only when both events were posted.
bool postKey(Desktop& desktop, const Target& target, uint16_t keyCode, uint64_t flags) {
  if (!quiet(desktop) || !focused(desktop, target)) return false;
  const bool down = desktop.postKeyEvent({keyCode, true, flags});
  desktop.pause(kKeyPause);
  // A key (or its modifier) left down would hold the owner's keyboard, and a
  // key-down that failed may have gone partly: the key-up always goes.
  const bool up = desktop.postKeyEvent({keyCode, false, flags});
  desktop.pause(kKeyPause);
  return down && up;
}

// Starts from the element that has the focus and climbs, because the focus may sit on an editor
// nested inside the target. The role test applies to that focused element, not to the target.
bool editorFocused(Desktop& desktop, const Target& target) {
  Element e = elementAttribute(desktop, target.app, ax::kFocusedUIElement);
  const std::string role = text(attribute(desktop, e, ax::kRole), kLabelLimit).value_or("");
  if (role != ax::kRoleTextArea && role != ax::kRoleTextField) return false;
  for (int i = 0; i < kEditorDepth && e; ++i) {
    if (equal(e, target.el)) return true;
    e = elementAttribute(desktop, e, ax::kParent);
  }
  return false;
}

bool matchesDraft(Desktop& desktop, const Target& target, const std::string* text) {
  if (!text || text->empty() || !focused(desktop, target)) return false;
  const std::optional<std::string> rendered = markerText(desktop, target.el);
  // Both sides pass through draftText, so "Hi\r\n" and "Hi" are the same draft. A target that
  // renders nothing readable never matches.
  return rendered && draftText(rendered) == draftText(*text);
}

std::vector<PasteboardItem> savePasteboard(Desktop& desktop) { return desktop.pasteboardItems(); }

// Clears even when nothing was saved, so that an owner who had an empty clipboard gets an empty
// one and not our text.
void restorePasteboard(Desktop& desktop, const std::vector<PasteboardItem>& saved) {
  desktop.clearPasteboard();
  std::vector<PasteboardItem> items;
  items.reserve(saved.size());
  for (const PasteboardItem& item : saved) items.push_back(privateItem(item));
  if (!items.empty()) desktop.writePasteboard(items);
}

PasteboardItem privateItem(PasteboardItem item) {
  item[std::string(platform::pasteboard::kTransient)] = "";
  item[std::string(platform::pasteboard::kConcealed)] = "";
  return item;
}

// The clear comes first, so a refused write leaves the owner's content gone from the clipboard.
// Callers must save before and restore after, on failure too.
bool privateText(Desktop& desktop, const std::string& text) {
  const PasteboardItem item = privateItem({{std::string(platform::pasteboard::kString), text}});
  desktop.clearPasteboard();
  return desktop.writePasteboard({item});
}

Json paste(Desktop& desktop, const Json& request, const Target& target) {
  const std::string* given = field::string(request, key::kText);
  // Only a missing or non-string text is refused here; an empty string goes on.
  if (!given) return refusal(error::kBadRequest);
  const std::string& text = *given;
  const bool clickFirst = field::isTrue(request, key::kClickFirst);
  return withFocus(desktop, request, target, [&]() -> Json {
    // Checked after the focus steps and right before the clipboard is touched, so that text is not
    // pasted into a draft someone has begun.
    if (!draftEmpty(desktop, request, target)) return refusal(error::kDraftChanged);
    if (!clickFirst && !editorFocused(desktop, target)) return refusal(error::kElementNotFocused);

    // Saved before the first write. The steps and the final give-back share this variable by
    // reference, which is how the mark set in one reaches the other.
    Borrowed clipboard{savePasteboard(desktop), -1};
    const auto steps = [&]() -> Json {
      const bool written = privateText(desktop, text);
      // Taken before the write result is looked at: after a failed write the clipboard is already
      // cleared, and without a mark the saved items would not go back.
      clipboard.mark = desktop.pasteboardChangeCount();
      if (!written) return refusal(error::kClipboardUnavailable);
      const bool posted = postKey(desktop, target, keys::kV, keys::kCommandFlag);
      // Waits even when posting failed, since the key-down may have arrived and the application
      // may still be reading the clipboard.
      desktop.pause(kPastePause);
      if (!posted) return notPosted(desktop);
      const auto unchanged = [&] { return desktop.pasteboardChangeCount() == clipboard.mark; };
      const auto pasted = [&] {
        return clickFirst ? matchesDraft(desktop, target, &text)
                          : currentDraft(desktop, target) == draftText(text);
      };
      if (!unchanged()) return refusal(error::kClipboardChanged);
      bool draftMatches = pasted();
      // Entered only when the draft does not match yet, then looks about 25 times (2.5 s at 0.1 s
      // each). Running out of time is no refusal: the answer is ok with draftMatches false.
      for (const double until = desktop.now() + kPasteSettleLimit;
           !draftMatches && desktop.now() < until;) {
        desktop.pause(kPastePoll);
        if (!unchanged()) return refusal(error::kClipboardChanged);
        draftMatches = pasted();
      }
      if (clickFirst) {
        // Here the content decides, not the count: if the clipboard still holds our text, the
        // current count becomes the mark and the owner's items go back. Otherwise -1 keeps
        // giveBack from writing.
        clipboard.mark = desktop.pasteboardString() == text ? desktop.pasteboardChangeCount() : -1;
      }
      return Json{{key::kOk, true}, {key::kDraftMatches, draftMatches}};
    };
    return thenAlways(steps, [&] { giveBack(desktop, clipboard); });
  });
}

Json attachFiles(Desktop& desktop, const Json& request, const Target& target) {
  // The files are checked before the focus is taken, so a bad request does not disturb the
  // desktop.
  const AttachmentCheck check = checkAttachments(request);
  if (!check.refusal.empty()) return refusal(check.refusal);
  const bool clickFirst = field::isTrue(request, key::kClickFirst);
  return withFocus(desktop, request, target, [&]() -> Json {
    if (!draftEmpty(desktop, request, target) || (!clickFirst && !editorFocused(desktop, target))) {
      return refusal(error::kDraftChanged);
    }

    Borrowed clipboard{savePasteboard(desktop), -1};
    const auto steps = [&]() -> Json {
      // One clipboard item per file, so a single paste carries them all.
      std::vector<PasteboardItem> items;
      for (const std::string& url : check.urls) {
        items.push_back(privateItem({{std::string(platform::pasteboard::kFileUrl), url}}));
      }
      // Marked at the clear, so that a refused write still leads to a restore, and marked again
      // after the write, which may move the count.
      clipboard.mark = desktop.clearPasteboard();
      if (!desktop.writePasteboard(items)) return refusal(error::kClipboardUnavailable);
      clipboard.mark = desktop.pasteboardChangeCount();
      if (!postKey(desktop, target, keys::kV, keys::kCommandFlag)) return notPosted(desktop);
      desktop.pause(kPastePause);
      // 0 means the clipboard changed during the pause, so the paste may have read something else;
      // the mark no longer fits either, and nothing is put back.
      return Json{{key::kOk, desktop.pasteboardChangeCount() == clipboard.mark ? 1 : 0}};
    };
    return thenAlways(steps, [&] { giveBack(desktop, clipboard); });
  });
}

// Return is pressed only when the editor holds the text the caller names, so a draft changed since
// the paste is not sent.
Json keyReturn(Desktop& desktop, const Json& request, const Target& target) {
  return withFocus(desktop, request, target, [&]() -> Json {
    const std::string* expected = field::string(request, key::kExpectedText);
    if (!expected || expected->empty()) return refusal(error::kDraftChanged);
    // With click-first the composite field is compared by its rendered text; otherwise the focus
    // must be in the editor and its value must equal the expected draft.
    const bool ready = field::isTrue(request, key::kClickFirst)
                           ? flatTarget(desktop, target) && matchesDraft(desktop, target, expected)
                           : editorFocused(desktop, target) &&
                                 currentDraft(desktop, target) == draftText(*expected);
    if (!ready) return refusal(error::kDraftChanged);
    const bool posted = postKey(desktop, target, keys::kReturn, 0);
    desktop.pause(kReturnPause);
    if (!posted) return notPosted(desktop);
    // Says that the keystroke was posted, not that the application sent the message.
    return Json{{key::kOk, true}};
  });
}

}  // namespace qx::native
