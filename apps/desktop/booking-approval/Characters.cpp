/*
 * Counts and cuts UTF-8 text by what a reader sees as one character, so a letter and its combining
 * accent stay together. Both public functions walk the same ICU boundaries and differ only in what
 * their callback does at each one.
 */
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

#include "booking-approval/Approval.hpp"

namespace zel::approval {

namespace {

// Calls `visit(end)` with the byte offset after each user-perceived
// character (grapheme cluster) until it returns false.
template <typename Visit>
void forEachCharacterEnd(std::string_view text, Visit&& visit) {
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  // The iterator reads the text through this UText, so the holder is declared first and thereby
  // destroyed last.
  const std::unique_ptr<UText, UText* (*)(UText*)> holder(utext, utext_close);
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error("no character boundaries");
  characters->setText(utext, status);
  if (U_FAILURE(status)) throw std::runtime_error("no character boundaries");
  characters->first();
  for (int32_t end; (end = characters->next()) != icu::BreakIterator::DONE;) {
    if (!visit(static_cast<size_t>(end))) return;
  }
}

}  // namespace

size_t characterCount(std::string_view text) {
  size_t count = 0;
  forEachCharacterEnd(text, [&](size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string characterPrefix(std::string_view text, size_t count) {
  size_t cut = 0;
  size_t taken = 0;
  // Zero must skip the walk, because the callback moves `cut` before it tests the count and would
  // keep one character.
  if (count > 0) {
    forEachCharacterEnd(text, [&](size_t end) {
      cut = end;
      return ++taken < count;
    });
  }
  return std::string(text.substr(0, cut));
}

}  // namespace zel::approval
