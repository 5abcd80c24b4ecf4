#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crew-helper/native/Elements.hpp"
#include "support/Json.hpp"

// Text and files into the target's message editor the way a person puts
// them there: through the clipboard and the paste keystroke, then Return.
// The owner's clipboard is saved first and put back afterwards, unless
// another program changed it meanwhile; what is put back is handed to the
// session's clipboard keeper, so that it outlives this process.
namespace qx::native {

// Seconds after the paste keystroke, after Return, after each key event.
inline constexpr double kPastePause = 0.4;
// An application slower than the pause (a web page on a loaded machine reads
// the clipboard several times, and the last read may come late) is given this
// much longer, looked at every kPastePoll, before the clipboard goes back:
// put back earlier, the paste would read the owner's clipboard or nothing.
inline constexpr double kPasteSettleLimit = 2.5;
inline constexpr double kPastePoll = 0.1;
inline constexpr double kReturnPause = 0.5;
inline constexpr double kKeyPause = 0.03;
// How long the session's clipboard keeper may take to copy the clipboard we
// hand it (after a restore, and when the helper stops).
inline constexpr double kHandOverSeconds = 0.5;

// Line ends made LF, then white space and line breaks trimmed at both ends;
// none reads as empty.
std::string draftText(const std::optional<std::string>& text);

// "paste" (the request's `text` must be a string):
// {"ok": true, "draftMatches": bool} or a refusal.
support::Json paste(Desktop& desktop, const support::Json& request, const Target& target);
// "attach_files", after its file checks: {"ok": 1/0} or a refusal.
support::Json attachFiles(Desktop& desktop, const support::Json& request, const Target& target);
// "key_return": {"ok": true} or a refusal.
support::Json keyReturn(Desktop& desktop, const support::Json& request, const Target& target);

// Key down and key up, only while the desktop is quiet and the target
// focused; false when not posted.
bool postKey(Desktop& desktop, const Target& target, uint16_t keyCode, uint64_t flags);

// The application's focused element is an editor and the target or one of
// its first 24 ancestors.
bool editorFocused(Desktop& desktop, const Target& target);
// `text` is not empty, the target is focused, and what it renders is the
// same draft.
bool matchesDraft(Desktop& desktop, const Target& target, const std::string* text);

std::vector<platform::PasteboardItem> savePasteboard(Desktop& desktop);
void restorePasteboard(Desktop& desktop, const std::vector<platform::PasteboardItem>& saved);
// The item marked so that clipboard history tools skip it.
platform::PasteboardItem privateItem(platform::PasteboardItem item);
// Replaces the clipboard with one private text item; false when refused.
bool privateText(Desktop& desktop, const std::string& text);

}  // namespace qx::native
