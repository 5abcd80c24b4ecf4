/*
 * Pins down how accessibility roles, states and attributes become the role names, placeholder and
 * text reported for an element. The functions under test are fed hand-made values, so no
 * accessibility bus or running toolkit is involved. Element classification runs in steps,
 * isTextElement first, then isMultiLine, then roleName, and the table test chains them in that
 * order. The remaining tests take usability, placeholders, editor values, block layout and the
 * expansion of embedded objects one at a time.
 */
#include "platform/linux/AtSpiText.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx::platform::atspi {
namespace {

// Folds the states into one mask with the bit at each state's number set, so an empty list gives
// 0. The shifted 1 must be 64 bits wide, because state numbers go past 31 and shifting a plain int
// that far is undefined.
uint64_t bits(std::initializer_list<AtspiStateType> states) {
  uint64_t out = 0;
  for (const AtspiStateType state : states) out |= uint64_t{1} << state;
  return out;
}

// One element and the role name it must get. parentEditable tells the root of an editor from the
// nodes inside it, which carry the editable state too.
struct RoleCase {
  const char* what;
  AtspiRole role;
  uint64_t states;
  bool parentEditable;
  Attributes attributes;
  std::string_view expected;
};

TEST(AtSpiText, EditorsAreTextElementsWhateverTheirRole) {
  const uint64_t editable = bits({ATSPI_STATE_EDITABLE});
  const uint64_t editableLines = bits({ATSPI_STATE_EDITABLE, ATSPI_STATE_MULTI_LINE});
  // Neighbouring rows differ in as little as possible, so each shows what decides. An editable
  // section is a text field, but with an editable parent the same section is only a group. The
  // read-only entry has no states at all and is still a text field by its role, while the textarea
  // without the multi-line state becomes a text area by its tag alone.
  const RoleCase cases[] = {
      {"GTK text view", ATSPI_ROLE_TEXT, editableLines, false, {}, "AXTextArea"},
      {"GTK entry", ATSPI_ROLE_TEXT, editable, false, {}, "AXTextField"},
      {"read-only entry", ATSPI_ROLE_ENTRY, 0, false, {}, "AXTextField"},
      {"password", ATSPI_ROLE_PASSWORD_TEXT, editableLines, false, {}, "AXTextField"},
      {"textarea", ATSPI_ROLE_ENTRY, editableLines, false, {{"tag", "textarea"}}, "AXTextArea"},
      {"textarea without the state",
       ATSPI_ROLE_ENTRY,
       editable,
       false,
       {{"tag", "textarea"}},
       "AXTextArea"},
      {"input", ATSPI_ROLE_ENTRY, editable, false, {{"tag", "input"}}, "AXTextField"},
      {"textbox div", ATSPI_ROLE_ENTRY, editableLines, false, {{"tag", "div"}}, "AXTextArea"},
      {"plain editable div",
       ATSPI_ROLE_SECTION,
       editableLines,
       false,
       {{"tag", "div"}},
       "AXTextArea"},
      {"single-line editable span", ATSPI_ROLE_SECTION, editable, false, {}, "AXTextField"},
      {"a line inside a web editor", ATSPI_ROLE_SECTION, editable, true, {}, "AXGroup"},
      {"a paragraph inside a web editor", ATSPI_ROLE_PARAGRAPH, editable, true, {}, "AXGroup"},
      {"text inside a web editor", ATSPI_ROLE_STATIC, editable, true, {}, "AXStaticText"},
      {"a section", ATSPI_ROLE_SECTION, 0, false, {}, "AXGroup"},
      {"a button", ATSPI_ROLE_PUSH_BUTTON, bits({ATSPI_STATE_FOCUSABLE}), false, {}, "AXButton"},
      {"a frame", ATSPI_ROLE_FRAME, 0, false, {}, "AXWindow"},
      {"something else", ATSPI_ROLE_REDUNDANT_OBJECT, 0, false, {}, "AXUnknown"},
  };
  for (const RoleCase& c : cases) {
    // Multi-line is asked only of text elements, so a plain section never reaches that question.
    // The password row does answer yes to it, with the same states and attributes as the GTK text
    // view, so roleName itself has to keep a password a single-line field.
    const bool text = isTextElement(c.role, c.states, c.parentEditable);
    EXPECT_EQ(roleName(c.role, text, text && isMultiLine(c.states, c.attributes)), c.expected)
        << c.what;
  }
  // The main role name of a password is the same as that of any other field, so the subrole is
  // what marks it as secret; an ordinary entry has none.
  EXPECT_EQ(subroleName(ATSPI_ROLE_PASSWORD_TEXT), "AXSecureTextField");
  EXPECT_FALSE(subroleName(ATSPI_ROLE_ENTRY));
}

// Either the enabled or the sensitive bit is enough. Being visible or focusable says nothing about
// usability, so those bits without the other two are refused.
TEST(AtSpiText, UsableWhenEnabledOrOnlySensitiveAsGtk4MarksIt) {
  const auto bit = [](AtspiStateType state) { return uint64_t{1} << state; };
  EXPECT_TRUE(usable(bit(ATSPI_STATE_ENABLED) | bit(ATSPI_STATE_SENSITIVE)));  // GTK 3, Chromium
  EXPECT_TRUE(usable(bit(ATSPI_STATE_SENSITIVE) | bit(ATSPI_STATE_SHOWING)));  // GTK 4
  EXPECT_FALSE(usable(bit(ATSPI_STATE_SHOWING) | bit(ATSPI_STATE_FOCUSABLE)));
  EXPECT_FALSE(usable(0));
}

// An explicit placeholder attribute wins over the name. The name counts only when name-from says
// it came from the placeholder, and then an absent name still gives nothing.
TEST(AtSpiText, PlaceholderFromEitherAttributeOrANameTakenFromIt) {
  const std::optional<std::string> name = "Message Grok Bot";
  EXPECT_EQ(placeholderOf({{"placeholder-text", "Message"}}, name), "Message");
  EXPECT_EQ(placeholderOf({{"placeholder", "Say hi"}}, name), "Say hi");
  EXPECT_EQ(placeholderOf({{"name-from", "placeholder"}}, name), name);
  EXPECT_FALSE(placeholderOf({{"name-from", "attribute"}}, name));
  EXPECT_FALSE(placeholderOf({{"name-from", "placeholder"}}, std::nullopt));
  EXPECT_FALSE(placeholderOf({}, name));
}

// The last argument is the element's child count. The text is dropped only when a web element
// other than a textarea has no children and its text equals the placeholder; changing one of these
// conditions, as each later line does, keeps the text.
TEST(AtSpiText, AnEmptyWebEditorShowingItsPlaceholderHoldsNothing) {
  const Attributes div{{"tag", "div"}, {"name-from", "placeholder"}};
  const std::optional<std::string> placeholder = "Message";
  EXPECT_EQ(editorValue("Message", div, placeholder, 0), "");
  EXPECT_EQ(editorValue("Message", div, placeholder, 1), "Message") << "typed, it has a child";
  EXPECT_EQ(editorValue("Message", {{"tag", "textarea"}}, placeholder, 0), "Message")
      << "a textarea's text is its value";
  EXPECT_EQ(editorValue("Message", {}, placeholder, 0), "Message") << "toolkits never do this";
  EXPECT_EQ(editorValue("hello", div, placeholder, 0), "hello");
}

// The display attribute decides when present, and inline-block counts as inline because it does
// not start a new line. Without it the role decides, so a paragraph is a block and a link is not.
TEST(AtSpiText, BlocksByDisplayElseByRole) {
  EXPECT_TRUE(isBlock(ATSPI_ROLE_SECTION, {{"display", "block"}}));
  EXPECT_TRUE(isBlock(ATSPI_ROLE_LIST_ITEM, {{"display", "list-item"}}));
  EXPECT_TRUE(isBlock(ATSPI_ROLE_SECTION, {{"display", "flex"}}));
  EXPECT_FALSE(isBlock(ATSPI_ROLE_SECTION, {{"display", "inline"}}));
  EXPECT_FALSE(isBlock(ATSPI_ROLE_PUSH_BUTTON, {{"display", "inline-block"}}));
  EXPECT_TRUE(isBlock(ATSPI_ROLE_PARAGRAPH, {}));
  EXPECT_FALSE(isBlock(ATSPI_ROLE_LINK, {}));
  EXPECT_FALSE(isBlock(ATSPI_ROLE_STATIC, {}));
}

// The n-th entry of embedded stands for the n-th marker character in text; its flag says whether
// that object is a block.
struct JoinCase {
  const char* what;
  std::string text;
  std::vector<Embedded> embedded;
  std::string expected;
};

TEST(AtSpiText, EmbeddedObjectsExpandAsTheTextAUserWouldCopy) {
  const std::string o(kEmbeddedObject);
  // Blocks are set apart by one line break, and a break already there is reused: "a\nb\n" followed
  // by the block "c" gives "a\nb\nc", not an extra empty line. A block holding just "\n" is an
  // empty line of its own. In the last row the second marker has no entry, so it vanishes and "ax"
  // remains.
  const JoinCase cases[] = {
      {"plain text", "line one\nline two", {}, "line one\nline two"},
      {"one line per block", o + o, {{"line one", true}, {"line two", true}}, "line one\nline two"},
      {"an empty line is a block holding a line break",
       o + o + o + o,
       {{"line one", true}, {"line two", true}, {"\n", true}, {"line four", true}},
       "line one\nline two\n\nline four"},
      {"an empty line first and last",
       o + o + o,
       {{"\n", true}, {"middle", true}, {"\n", true}},
       "\nmiddle\n"},
      {"a block's closing line break adds no line",
       o + o,
       {{"a\nb\n", true}, {"c", true}},
       "a\nb\nc"},
      {"an empty block adds nothing", o + o + o, {{"a", true}, {"", true}, {"b", true}}, "a\nb"},
      {"inline objects stay in the line",
       "see " + o + " now",
       {{"the link", false}},
       "see the link now"},
      {"text around blocks", "before" + o + "after", {{"inside", true}}, "before\ninside\nafter"},
      {"a line break before a block is not doubled",
       "before\n" + o,
       {{"inside", true}},
       "before\ninside"},
      {"missing objects drop out", o + "x" + o, {{"a", false}}, "ax"},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(joinEmbedded(c.text, c.embedded), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace qx::platform::atspi
