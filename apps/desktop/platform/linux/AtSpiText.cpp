/*
 * Turns what was read from an AT-SPI object into the AX vocabulary: role and subrole names by
 * table, text elements, placeholders and values by rules over states and attributes.
 * isTextElement() and isMultiLine() come first, since their answers are arguments of roleName();
 * likewise placeholderOf() gives editorValue() the text to compare with. isBlock() gives the block
 * flag of each Embedded that joinEmbedded() then puts into its parent's text. Everything works on
 * its arguments and constant tables, so calls need no set-up and leave nothing behind.
 */
#include "platform/linux/AtSpiText.hpp"

#include "platform/Desktop.hpp"

namespace qx::platform::atspi {

namespace {

namespace ax = platform::ax;

// One row of a role table. The tables are searched from the top and the first row with the role
// wins, so a second row for a role would have no effect.
struct RoleName {
  AtspiRole role;
  std::string_view ax;
};

// AT-SPI roles in the accessibility vocabulary the operations speak. Text
// roles are not here: isTextElement decides them.
constexpr RoleName kRoles[] = {
    {ATSPI_ROLE_APPLICATION, ax::kRoleApplication},
    {ATSPI_ROLE_FRAME, ax::kRoleWindow},
    {ATSPI_ROLE_WINDOW, ax::kRoleWindow},
    {ATSPI_ROLE_DIALOG, ax::kRoleWindow},
    {ATSPI_ROLE_ALERT, ax::kRoleWindow},
    {ATSPI_ROLE_FILE_CHOOSER, ax::kRoleWindow},
    {ATSPI_ROLE_PUSH_BUTTON, ax::kRoleButton},
    {ATSPI_ROLE_PUSH_BUTTON_MENU, ax::kRoleButton},
    {ATSPI_ROLE_TOGGLE_BUTTON, ax::kRoleButton},
    {ATSPI_ROLE_PANEL, ax::kRoleGroup},
    {ATSPI_ROLE_FILLER, ax::kRoleGroup},
    {ATSPI_ROLE_SECTION, ax::kRoleGroup},
    {ATSPI_ROLE_GROUPING, ax::kRoleGroup},
    {ATSPI_ROLE_FORM, ax::kRoleGroup},
    {ATSPI_ROLE_VIEWPORT, ax::kRoleGroup},
    {ATSPI_ROLE_PARAGRAPH, ax::kRoleGroup},
    {ATSPI_ROLE_LIST_ITEM, ax::kRoleGroup},
    {ATSPI_ROLE_EMBEDDED, ax::kRoleGroup},
    {ATSPI_ROLE_INTERNAL_FRAME, ax::kRoleGroup},
    {ATSPI_ROLE_LABEL, "AXStaticText"},
    {ATSPI_ROLE_STATIC, "AXStaticText"},
    {ATSPI_ROLE_CAPTION, "AXStaticText"},
    {ATSPI_ROLE_SCROLL_PANE, "AXScrollArea"},
    {ATSPI_ROLE_SCROLL_BAR, "AXScrollBar"},
    {ATSPI_ROLE_LIST, "AXList"},
    {ATSPI_ROLE_LIST_BOX, "AXList"},
    {ATSPI_ROLE_TABLE, "AXTable"},
    {ATSPI_ROLE_TREE_TABLE, "AXOutline"},
    {ATSPI_ROLE_TREE, "AXOutline"},
    {ATSPI_ROLE_TABLE_ROW, "AXRow"},
    {ATSPI_ROLE_TABLE_CELL, "AXCell"},
    {ATSPI_ROLE_MENU_BAR, "AXMenuBar"},
    {ATSPI_ROLE_MENU, "AXMenu"},
    {ATSPI_ROLE_POPUP_MENU, "AXMenu"},
    {ATSPI_ROLE_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_CHECK_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_RADIO_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_CHECK_BOX, "AXCheckBox"},
    {ATSPI_ROLE_RADIO_BUTTON, "AXRadioButton"},
    {ATSPI_ROLE_COMBO_BOX, "AXComboBox"},
    {ATSPI_ROLE_IMAGE, "AXImage"},
    {ATSPI_ROLE_ICON, "AXImage"},
    {ATSPI_ROLE_LINK, "AXLink"},
    {ATSPI_ROLE_HEADING, "AXHeading"},
    {ATSPI_ROLE_TOOL_BAR, "AXToolbar"},
    {ATSPI_ROLE_PAGE_TAB_LIST, "AXTabGroup"},
    {ATSPI_ROLE_PAGE_TAB, "AXRadioButton"},
    {ATSPI_ROLE_SLIDER, "AXSlider"},
    {ATSPI_ROLE_SPIN_BUTTON, "AXIncrementor"},
    {ATSPI_ROLE_PROGRESS_BAR, "AXProgressIndicator"},
    {ATSPI_ROLE_SPLIT_PANE, "AXSplitGroup"},
    {ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea"},
    {ATSPI_ROLE_DOCUMENT_FRAME, "AXWebArea"},
    {ATSPI_ROLE_TOOL_TIP, "AXHelpTag"},
};
constexpr std::string_view kUnknownRole = "AXUnknown";

// Tells apart roles that kRoles gives one name: a frame and a dialog are both windows there. A
// role without a row, such as ATSPI_ROLE_WINDOW, has no subrole.
constexpr RoleName kSubroles[] = {
    {ATSPI_ROLE_PASSWORD_TEXT, "AXSecureTextField"},
    {ATSPI_ROLE_FRAME, "AXStandardWindow"},
    {ATSPI_ROLE_DIALOG, "AXDialog"},
    {ATSPI_ROLE_ALERT, "AXDialog"},
    {ATSPI_ROLE_FILE_CHOOSER, "AXDialog"},
};

// Roles that are text elements whether or not they are editable now.
constexpr AtspiRole kTextRoles[] = {ATSPI_ROLE_TEXT, ATSPI_ROLE_ENTRY, ATSPI_ROLE_PASSWORD_TEXT};

// Roles of objects that stand on lines of their own, where web content does
// not tell their CSS display.
constexpr AtspiRole kBlockRoles[] = {
    ATSPI_ROLE_PARAGRAPH, ATSPI_ROLE_SECTION,      ATSPI_ROLE_HEADING,          ATSPI_ROLE_LIST,
    ATSPI_ROLE_LIST_ITEM, ATSPI_ROLE_BLOCK_QUOTE,  ATSPI_ROLE_ARTICLE,          ATSPI_ROLE_LANDMARK,
    ATSPI_ROLE_FORM,      ATSPI_ROLE_TABLE,        ATSPI_ROLE_TABLE_ROW,        ATSPI_ROLE_HEADER,
    ATSPI_ROLE_FOOTER,    ATSPI_ROLE_PANEL,        ATSPI_ROLE_DESCRIPTION_LIST, ATSPI_ROLE_TEXT,
    ATSPI_ROLE_ENTRY,     ATSPI_ROLE_DOCUMENT_WEB, ATSPI_ROLE_SEPARATOR,
};

// In order of preference: placeholderOf() takes the first one present.
constexpr const char* kPlaceholderAttributes[] = {"placeholder-text", "placeholder"};
constexpr const char* kNameFrom = "name-from";
constexpr const char* kFromPlaceholder = "placeholder";
constexpr const char* kTag = "tag";
constexpr const char* kDisplay = "display";
// Web content's own text fields, whose text is their value.
constexpr std::string_view kFieldTags[] = {"textarea", "input"};
constexpr std::string_view kTextAreaTag = "textarea";

// The pointer leads into the map, so it holds only as long as that entry does.
const std::string* find(const Attributes& attributes, const char* name) {
  const auto it = attributes.find(name);
  return it == attributes.end() ? nullptr : &it->second;
}

// Empty text counts as ended, which keeps a block at the very start from getting a line break
// before it.
bool endsLine(const std::string& text) { return text.empty() || text.back() == '\n'; }

}  // namespace

bool hasState(uint64_t states, AtspiStateType state) {
  // The bound comes first because shifting a 64-bit value by 64 or more is undefined; such a state
  // reads as not set.
  return state < 64 && (states & (uint64_t{1} << state)) != 0;
}

bool usable(uint64_t states) {
  return hasState(states, ATSPI_STATE_ENABLED) || hasState(states, ATSPI_STATE_SENSITIVE);
}

bool windowRole(AtspiRole role) {
  for (const RoleName& entry : kRoles) {
    // Asks the role table instead of keeping a second list, so a role mapped to kRoleWindow there
    // counts as a window here as well.
    if (entry.role == role) return entry.ax == ax::kRoleWindow;
  }
  return false;
}

bool isTextElement(AtspiRole role, uint64_t states, bool parentEditable) {
  for (const AtspiRole text : kTextRoles) {
    if (role == text) return true;
  }
  // For an editable section holding an editable paragraph, the section is the text element and the
  // paragraph is not, because its parent is editable.
  return hasState(states, ATSPI_STATE_EDITABLE) && !parentEditable;
}

bool isMultiLine(uint64_t states, const Attributes& attributes) {
  // The state is enough by itself; the tag is looked at only without it, so attributes may be left
  // unread when the state is set.
  if (hasState(states, ATSPI_STATE_MULTI_LINE)) return true;
  const std::string* tag = find(attributes, kTag);
  return tag && *tag == kTextAreaTag;
}

std::string_view roleName(AtspiRole role, bool textElement, bool multiLine) {
  // Decided before the table: an editable section becomes a text area or field, though its row in
  // kRoles says group.
  if (textElement) {
    // A password field never holds lines.
    if (role != ATSPI_ROLE_PASSWORD_TEXT && multiLine) return ax::kRoleTextArea;
    return ax::kRoleTextField;
  }
  for (const RoleName& entry : kRoles) {
    if (entry.role == role) return entry.ax;
  }
  return kUnknownRole;
}

std::optional<std::string_view> subroleName(AtspiRole role) {
  for (const RoleName& entry : kSubroles) {
    if (entry.role == role) return entry.ax;
  }
  return std::nullopt;
}

std::optional<std::string> placeholderOf(const Attributes& attributes,
                                         const std::optional<std::string>& name) {
  for (const char* attribute : kPlaceholderAttributes) {
    // Presence decides, not content: an attribute with an empty value is returned as an empty
    // placeholder and ends the search.
    if (const std::string* text = find(attributes, attribute)) return *text;
  }
  const std::string* from = find(attributes, kNameFrom);
  if (from && *from == kFromPlaceholder && name) return name;
  return std::nullopt;
}

bool isBlock(AtspiRole role, const Attributes& attributes) {
  // A known display overrules the role: a paragraph with "inline-block" is no block, and a link
  // with "flex" is one. Only a missing or empty display leaves it to kBlockRoles.
  if (const std::string* display = find(attributes, kDisplay); display && !display->empty()) {
    return !display->starts_with("inline") && *display != "contents" && *display != "table-cell";
  }
  for (const AtspiRole block : kBlockRoles) {
    if (role == block) return true;
  }
  return false;
}

// Example: "a", block "b", block "c", "d" gives "a\nb\nc\nd". Breaks are written only when
// something follows, so a block at the end leaves no line break behind it.
std::string joinEmbedded(std::string_view text, const std::vector<Embedded>& embedded) {
  std::string out;
  out.reserve(text.size());
  size_t next = 0;
  // A block ended its line: a line break goes before whatever comes next.
  bool breakPending = false;
  const auto inlinePiece = [&](std::string_view piece) {
    // An empty piece must not use up the pending break, since two neighbouring blocks have an
    // empty piece between them.
    if (piece.empty()) return;
    if (breakPending) out.push_back('\n');
    breakPending = false;
    out.append(piece);
  };
  while (!text.empty()) {
    const size_t at = text.find(kEmbeddedObject);
    inlinePiece(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + kEmbeddedObject.size());
    // More marks than objects: the mark is already cut off, and the text after it is still read.
    if (next >= embedded.size()) continue;
    const Embedded& object = embedded[next++];
    if (!object.block) {
      inlinePiece(object.text);
      continue;
    }
    if (object.text.empty()) continue;
    std::string_view line = object.text;
    // Its own closing line break ends its line (an empty line is only that).
    if (line.back() == '\n') line.remove_suffix(1);
    // breakPending is needed besides endsLine(): after "a" and a block of only "\n", the text is
    // "a\n" and looks ended, but that line is the block's empty one. The next block "c" has to
    // give "a\n\nc".
    if (breakPending || !endsLine(out)) out.push_back('\n');
    out.append(line);
    breakPending = true;
  }
  return out;
}

std::string editorValue(std::string text, const Attributes& attributes,
                        const std::optional<std::string>& placeholder, int32_t childCount) {
  const std::string* tag = find(attributes, kTag);
  // Each condition rules out a real value: no tag means not web content, children mean there is
  // content, and text that differs from the placeholder was put there.
  if (!tag || childCount != 0 || !placeholder || text != *placeholder) return text;
  // In these fields text equal to the placeholder was really entered, so it is kept.
  for (const std::string_view field : kFieldTags) {
    if (*tag == field) return text;
  }
  return {};
}

}  // namespace qx::platform::atspi
