#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace qx::llm {

// Finds where a piece of generated UTF-8 text starts repeating itself, and
// answers that position as the number of user-perceived characters (grapheme
// clusters; a CR LF pair is one) before it, or none when it does not repeat.
//
// The text is read in segments: each line feed ends one, and so does ".",
// "!" or "?" followed by a space, a line feed or the end of the text, on
// lines that are neither fence lines (```), table rows (|) nor inside a
// fenced block. A segment is compared by its key: trimmed of Unicode white
// space and lowercased. The cut falls at the repeating segment's first
// character that is not a space or a line feed, when:
// - an ordinary segment of 12 or more characters occurred anywhere before;
// - inside a fenced block, a line of 3 or more characters comes a fourth
//   time in a row (blank lines restart the count);
// - a table row of 3 or more characters comes a third time in a row, or a
//   row of 12 or more characters a fourth time anywhere, header rows (the
//   row above a separator row made of bars and dashes) excepted;
// and, on a table row outside a fenced block, where a run of 64 spaces or
// tabs begins. A last piece without a segment end is not looked at.
//
// Pure and thread safe; invalid UTF-8 reads as U+FFFD.
std::optional<size_t> repeatCut(std::string_view text);

namespace detail {
// repeatCut reading the text through windows of at most `windowBytes` bytes
// (ICU indexes text with 32-bit offsets). Windows end where a character
// boundary is certain, so the answer does not depend on their size. With
// `icuOnly`, every character boundary is taken from ICU, without the
// shortcut for ASCII: the reference for tests.
std::optional<size_t> repeatCut(std::string_view text, size_t windowBytes, bool icuOnly = false);

// The byte offsets where the text's characters end, as repeatCut reads them.
std::vector<size_t> characterEnds(std::string_view text, bool icuOnly);
}  // namespace detail

}  // namespace qx::llm
