#pragma once

// How AT-SPI objects read in the accessibility vocabulary of Desktop: the
// role table, which objects are text elements (editors), their placeholder,
// and their text with embedded objects expanded. Pure functions over what
// was read from an object (role, states, object attributes, texts): no bus,
// no display, so every backend that reads AT-SPI trees shares them.
//
// Text elements. Toolkits mark editors with a text role (GTK's text view and
// entry); web content marks them with the state "editable" on any role (an
// editable div is a "section", a textarea an "entry"), and marks everything
// inside the editor editable too. So a text element is an object with a text
// role, or an editable object whose parent is not editable (the root of its
// editable region: the lines inside a web editor are parts of it). It reads
// as AXTextArea when multi-line (the state, which web content also sets for
// aria-multiline and contenteditable; or a <textarea>), else AXTextField.
//
// Embedded objects. Web content puts U+FFFC in an object's text where a child
// object stands (a line of a rich editor, a link, a paragraph); each child
// that is an embedded object (has the Hyperlink interface) takes the next
// U+FFFC in order. The expanded text puts each child's own expanded text in
// its place, block-level children (by their CSS display, else by role) on
// lines of their own: the text a user selecting and copying it would get.

#include <atspi/atspi-constants.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::platform::atspi {

// An object's attributes (AT-SPI "object attributes": name to value).
using Attributes = std::map<std::string, std::string>;

// A state set as bits: bit n is AtspiStateType n.
bool hasState(uint64_t states, AtspiStateType state);

// Whether the object can be used: GTK 4 marks such an object sensitive and
// never enabled; other toolkits set both.
bool usable(uint64_t states);

// Frames, dialogs, alerts and the like: an application's windows.
bool windowRole(AtspiRole role);

// Whether an object is a text element (see above). `parentEditable`: its
// parent has the state "editable".
bool isTextElement(AtspiRole role, uint64_t states, bool parentEditable);

// Whether a text element holds several lines.
bool isMultiLine(uint64_t states, const Attributes& attributes);

// The AXRole of an object. `textElement` and `multiLine` as above.
std::string_view roleName(AtspiRole role, bool textElement, bool multiLine);
// The AXSubrole, where AT-SPI says more than the role.
std::optional<std::string_view> subroleName(AtspiRole role);

// The AXPlaceholderValue of a text element: GTK's "placeholder-text", web
// content's "placeholder", or its name when web content took the name from
// the placeholder ("name-from" "placeholder": nothing else names it).
std::optional<std::string> placeholderOf(const Attributes& attributes,
                                         const std::optional<std::string>& name);

// Whether an embedded object begins a line of its own.
bool isBlock(AtspiRole role, const Attributes& attributes);

// One embedded object of a text, in the order of its U+FFFC.
struct Embedded {
  std::string text;  // its own text, already expanded
  bool block = false;
};

// `text` with the n-th U+FFFC replaced by the n-th embedded object's text
// (a U+FFFC with no object left drops out). A block object stands on lines
// of its own: a line break before it unless the text so far is empty or
// ends one, and one before whatever follows it; the one line break its own
// text may end with (a <br> keeping an empty line open) ends its line and
// adds none. An empty block adds nothing.
std::string joinEmbedded(std::string_view text, const std::vector<Embedded>& embedded);

// The value of a text element whose text is `text`: empty when web content
// shows the placeholder as the text of an empty editor (an editable div with
// aria-placeholder and no children reads its placeholder as its text),
// otherwise `text`.
std::string editorValue(std::string text, const Attributes& attributes,
                        const std::optional<std::string>& placeholder, int32_t childCount);

// U+FFFC, the object replacement character, in UTF-8.
inline constexpr std::string_view kEmbeddedObject = "\xEF\xBF\xBC";

}  // namespace qx::platform::atspi
