#include "apple-llm/RepeatCut.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Text.hpp"

namespace qx::llm {

namespace {

namespace text = support::text;

// ICU's break iterators index text with int32_t, so long texts are read in
// windows of about this size.
constexpr size_t kIndexable = INT32_MAX;
constexpr size_t kWindowBytes = size_t{1} << 30;

constexpr size_t kBlankRun = 64;     // blanks in a table row that end the text
constexpr size_t kLongSegment = 12;  // ordinary text and rows counted anywhere from here
constexpr size_t kShortLine = 3;     // consecutive repeats shorter than this are allowed
constexpr int kFenceRepeats = 3;     // a fourth identical line in a row is cut
constexpr int kRowRepeats = 2;       // a third identical row in a row is cut
constexpr int kRowOccurrences = 4;   // a fourth occurrence of a long row is cut

std::unique_ptr<icu::BreakIterator> characterIterator() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !iterator) {
    throw std::runtime_error("ICU character break iterator is unavailable");
  }
  return iterator;
}

struct UTextCloser {
  void operator()(UText* t) const { utext_close(t); }
};
using UTextPtr = std::unique_ptr<UText, UTextCloser>;

// Points `iterator` at `bytes`, reusing `holder`.
void setText(icu::BreakIterator& iterator, UTextPtr& holder, std::string_view bytes) {
  static constexpr char kEmpty[] = "";
  UErrorCode status = U_ZERO_ERROR;
  UText* opened = utext_openUTF8(holder.get(), bytes.empty() ? kEmpty : bytes.data(),
                                 static_cast<int64_t>(bytes.size()), &status);
  if (!holder) holder.reset(opened);
  iterator.setText(holder.get(), status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU could not read the text");
}

bool isAscii(unsigned char c) { return c < 0x80; }
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Whether a character boundary certainly lies between bytes i-1 and i:
// nothing joins a control character (except CR LF), and two ASCII
// characters never join.
bool certainBoundary(std::string_view bytes, size_t i) {
  const auto before = static_cast<unsigned char>(bytes[i - 1]);
  const auto after = static_cast<unsigned char>(bytes[i]);
  if (before == '\r' && after == '\n') return false;
  return isControl(before) || isControl(after) || (isAscii(before) && isAscii(after));
}

// Where the window starting at `start` ends: about `window` bytes on, at a
// point that is certainly a character boundary, looked for backwards and
// then forwards as far as ICU can index.
size_t windowEnd(std::string_view bytes, size_t start, size_t window) {
  if (bytes.size() - start <= window) return bytes.size();
  const size_t hard = start + window;
  for (size_t i = hard; i > start; --i) {
    if (certainBoundary(bytes, i)) return i;
  }
  const size_t far = bytes.size() - start <= kIndexable ? bytes.size() : start + kIndexable;
  for (size_t i = hard; i < far; ++i) {
    if (certainBoundary(bytes, i)) return i;
  }
  if (far == bytes.size()) return far;
  // Two gigabytes without a sure boundary: split between code points, which
  // may count one character twice.
  size_t i = far;
  while (i > start && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) --i;
  return i > start ? i : far;
}

// Whether a code point may join a neighbour into one character: anything
// but the grapheme break classes Other, Control, CR and LF. Between two code
// points that cannot, a boundary is certain, except inside CR LF.
bool joinsOthers(char32_t c) {
  if (c < 0x80) return false;
  switch (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK)) {
    case U_GCB_OTHER:
    case U_GCB_CONTROL:
    case U_GCB_CR:
    case U_GCB_LF:
      return false;
    default:
      return true;
  }
}

// The characters of a text, one byte range at a time. Where a boundary is
// certain (two code points that join nothing, CR LF aside) it is found
// without ICU; ICU is asked, from the last boundary on, only around marks,
// joiners, flags, Hangul, malformed bytes and the like. With `icuOnly` every
// boundary comes from ICU: the reference the shortcut is checked against.
class Characters {
 public:
  Characters(std::string_view bytes, size_t window, bool icuOnly = false)
      : bytes_(bytes), window_(window), icuOnly_(icuOnly), iterator_(characterIterator()) {
    open(0);
  }

  // Steps over the characters from the current position that are plain
  // (kPlain below) and certainly one byte each, as next() would one at a
  // time; returns how many. Nothing with `icuOnly`.
  size_t skipPlain();

  bool next(size_t& begin, size_t& end) {
    for (;;) {
      if (!icuOnly_ && last_ < limit_) {
        if (last_ + 1 < limit_) {
          const auto c = static_cast<unsigned char>(bytes_[last_]);
          const auto d = static_cast<unsigned char>(bytes_[last_ + 1]);
          if (isAscii(c) && isAscii(d) && c != '\r') {
            begin = last_;
            end = ++last_;
            return true;
          }
        }
        char32_t first = 0;
        char32_t second = 0;
        size_t after = 0;
        size_t ignored = 0;
        // A window ends at a certain boundary, as the text does.
        if (codePointAt(last_, first, after) && !joinsOthers(first) &&
            (after == limit_ || (codePointAt(after, second, ignored) && !joinsOthers(second) &&
                                 !(first == U'\r' && second == U'\n')))) {
          begin = last_;
          end = last_ = after;
          return true;
        }
      }
      // ICU's own position is where it left off; from anywhere else it
      // looks for the next boundary after the current one.
      const auto at = static_cast<int32_t>(last_ - base_);
      const int32_t boundary = at == icuAt_ ? iterator_->next() : iterator_->following(at);
      if (boundary != icu::BreakIterator::DONE) {
        icuAt_ = boundary;
        begin = last_;
        end = last_ = base_ + static_cast<size_t>(boundary);
        return true;
      }
      if (limit_ >= bytes_.size()) return false;
      open(limit_);
    }
  }

 private:
  // The well-formed code point at byte `at` of the window and the offset
  // after it; false for malformed bytes, which ICU reads its own way.
  bool codePointAt(size_t at, char32_t& c, size_t& after) const {
    const auto* bytes = reinterpret_cast<const uint8_t*>(bytes_.data() + at);
    if (bytes[0] < 0x80) {
      c = bytes[0];
      after = at + 1;
      return true;
    }
    const auto length = static_cast<int32_t>(std::min<size_t>(4, limit_ - at));
    int32_t i = 0;
    UChar32 decoded = 0;
    U8_NEXT(bytes, i, length, decoded);
    if (decoded < 0) return false;
    c = static_cast<char32_t>(decoded);
    after = at + static_cast<size_t>(i);
    return true;
  }

  void open(size_t start) {
    base_ = start;
    limit_ = windowEnd(bytes_, start, window_);
    setText(*iterator_, text_, bytes_.substr(start, limit_ - start));
    icuAt_ = iterator_->first();
  }

  std::string_view bytes_;
  size_t window_;
  bool icuOnly_;
  std::unique_ptr<icu::BreakIterator> iterator_;
  UTextPtr text_;
  size_t base_ = 0;
  size_t limit_ = 0;
  size_t last_ = 0;
  int32_t icuAt_ = 0;  // the iterator's position, relative to base_
};

// Letters, digits and the punctuation that means nothing to the scan: a run
// of them changes no state beyond what its first character did.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x21; c < 0x7F; ++c) plain[c] = true;
  for (const char c : {'.', '!', '?', '`', '|'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

size_t Characters::skipPlain() {
  if (icuOnly_) return 0;
  size_t i = last_;
  // The byte after each skipped one is ASCII too, so each is a character.
  while (i + 1 < limit_ && kPlain[static_cast<unsigned char>(bytes_[i])] &&
         isAscii(static_cast<unsigned char>(bytes_[i + 1]))) {
    ++i;
  }
  const size_t skipped = i - last_;
  last_ = i;
  return skipped;
}

// Counts characters of short strings (keys) up to a limit.
class Counter {
 public:
  // Calls visit(begin, end) for each character until it returns false.
  template <typename Visit>
  void forEach(std::string_view bytes, Visit&& visit) {
    if (!iterator_) iterator_ = characterIterator();
    setText(*iterator_, text_, bytes);
    int32_t begin = iterator_->first();
    for (int32_t end; (end = iterator_->next()) != icu::BreakIterator::DONE; begin = end) {
      if (!visit(static_cast<size_t>(begin), static_cast<size_t>(end))) return;
    }
  }

 private:
  std::unique_ptr<icu::BreakIterator> iterator_;
  UTextPtr text_;
};

enum class Kind : uint8_t { kOther, kSpace, kTab, kLineFeed, kStop, kBacktick, kBar };

// What each one-byte character is to the scan.
constexpr auto kKinds = [] {
  std::array<Kind, 128> kinds{};
  kinds[' '] = Kind::kSpace;
  kinds['\t'] = Kind::kTab;
  kinds['\n'] = Kind::kLineFeed;
  kinds['.'] = kinds['!'] = kinds['?'] = Kind::kStop;
  kinds['`'] = Kind::kBacktick;
  kinds['|'] = Kind::kBar;
  return kinds;
}();

inline Kind kindOf(std::string_view bytes, size_t begin, size_t end) {
  // CR LF, marks, emoji and everything beyond ASCII take more than one byte.
  if (end - begin != 1) return Kind::kOther;
  const auto c = static_cast<unsigned char>(bytes[begin]);
  return c < kKinds.size() ? kKinds[c] : Kind::kOther;
}

enum class Marker : uint8_t { kNone, kFence, kTable };

// How far the marker of the current line is known: it is settled by the
// first characters after the line's leading blanks.
enum class LineStart : uint8_t { kBlanks, kOneBacktick, kTwoBackticks, kSettled };

bool isAsciiWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Lowercases UTF-8 with full case mapping, straight into a reused buffer.
class Lowercaser {
 public:
  Lowercaser() {
    UErrorCode status = U_ZERO_ERROR;
    map_ = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU case mapping is unavailable");
  }
  ~Lowercaser() { ucasemap_close(map_); }
  Lowercaser(const Lowercaser&) = delete;
  Lowercaser& operator=(const Lowercaser&) = delete;

  void lower(std::string_view in, std::string& out) {
    out.resize(std::max(out.capacity(), in.size() + 16));
    for (;;) {
      UErrorCode status = U_ZERO_ERROR;
      const int32_t length =
          ucasemap_utf8ToLower(map_, out.data(), static_cast<int32_t>(out.size()), in.data(),
                               static_cast<int32_t>(in.size()), &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<size_t>(length));
        continue;
      }
      if (U_FAILURE(status)) throw std::runtime_error("ICU could not lowercase the text");
      out.resize(static_cast<size_t>(length));
      return;
    }
  }

 private:
  UCaseMap* map_ = nullptr;
};

// Copies of keys that the scan remembers, kept in large blocks so that the
// sets can hold views.
class KeyStore {
 public:
  std::string_view keep(std::string_view key) {
    if (blocks_.empty() || room_ < key.size()) {
      const size_t size = std::max(kBlock, key.size());
      blocks_.push_back(std::make_unique<char[]>(size));
      next_ = blocks_.back().get();
      room_ = size;
    }
    std::copy(key.begin(), key.end(), next_);
    const std::string_view kept(next_, key.size());
    next_ += key.size();
    room_ -= key.size();
    return kept;
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t room_ = 0;
};

// Keys the scan remembers, each with a count, in one open-addressed array:
// a lookup is one probe into it, where node-based sets chase pointers. Keys
// are views into a KeyStore. Nothing is ever removed; a count can be reset.
class KeyTable {
 public:
  explicit KeyTable(size_t expected) { grow(std::max<size_t>(64, expected * 2)); }

  // The key's count, or nothing when it was never added.
  int* find(std::string_view key) { return find(key, hashOf(key)); }

  // The key's count, added as 0 when it is new, with a copy of it in `store`.
  int& add(std::string_view key, KeyStore& store) {
    const size_t hash = hashOf(key);
    if (int* count = find(key, hash)) return *count;
    if (2 * (size_ + 1) > slots_.size()) grow(2 * slots_.size());
    Slot& slot = slots_[emptySlot(hash)];
    slot = {hash, store.keep(key), 0, true};
    ++size_;
    return slot.count;
  }

  bool contains(std::string_view key) { return find(key) != nullptr; }

 private:
  struct Slot {
    size_t hash = 0;
    std::string_view key;
    int count = 0;
    bool used = false;
  };

  static size_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

  int* find(std::string_view key, size_t hash) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slot.used) return nullptr;
      if (slot.hash == hash && slot.key == key) return &slot.count;
    }
  }

  size_t emptySlot(size_t hash) const {
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].used) i = (i + 1) & mask;
    return i;
  }

  void grow(size_t minimum) {
    size_t capacity = 64;
    while (capacity < minimum) capacity *= 2;
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.used) slots_[emptySlot(slot.hash)] = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

class Scanner {
 public:
  // About one sentence per 64 bytes of prose, one table row per 256: saves
  // growing the tables as they fill.
  explicit Scanner(std::string_view bytes, bool icuOnly = false)
      : bytes_(bytes),
        icuOnly_(icuOnly),
        seen_(bytes.size() / 64),
        rowCounts_(bytes.size() / 256) {}

  std::optional<size_t> run(size_t window) {
    // The per-character state lives in locals, which stay in registers
    // across the calls into ICU.
    constexpr size_t kNoPosition = SIZE_MAX;
    LineStart line = LineStart::kBlanks;
    size_t blanks = 0;              // consecutive blanks so far
    size_t blankStart = 0;          // where they began
    size_t cutPoint = kNoPosition;  // first character of the segment that is no space or line feed
    bool stopPending = false;       // a "." "!" or "?" that may end the segment
    size_t stopEnd = 0;             // its end byte
    size_t stopAt = 0;              // and its position

    auto endSegment = [&](size_t endByte, size_t endAt) {
      const auto cut = evaluateSegment(endByte, cutPoint == kNoPosition ? endAt : cutPoint);
      cutPoint = kNoPosition;
      return cut;
    };

    Characters characters(bytes_, window, icuOnly_);
    size_t begin = 0;
    size_t end = 0;
    for (size_t p = 0; characters.next(begin, end); ++p) {
      const Kind kind = kindOf(bytes_, begin, end);
      const bool blank = kind == Kind::kSpace || kind == Kind::kTab;

      // A sentence end waited for this character to know whether it ends a segment.
      if (stopPending) {
        stopPending = false;
        if (kind == Kind::kSpace || kind == Kind::kLineFeed) {
          if (auto cut = endSegment(stopEnd, stopAt)) return cut;
        }
      }

      if (line != LineStart::kSettled) {
        switch (line) {
          case LineStart::kBlanks:
            if (blank) break;
            if (kind == Kind::kBar) {
              line = settle(Marker::kTable);
              // The run of leading blanks turned out to be on a table row.
              if (!inFence_ && blanks >= kBlankRun) return blankStart;
            } else if (kind == Kind::kBacktick) {
              line = LineStart::kOneBacktick;
            } else {
              line = settle(Marker::kNone);
            }
            break;
          case LineStart::kOneBacktick:
            line = kind == Kind::kBacktick ? LineStart::kTwoBackticks : settle(Marker::kNone);
            break;
          case LineStart::kTwoBackticks:
            line = settle(kind == Kind::kBacktick ? Marker::kFence : Marker::kNone);
            break;
          case LineStart::kSettled:
            break;
        }
      }

      if (blank) {
        if (blanks++ == 0) blankStart = p;
        if (blanks == kBlankRun && line == LineStart::kSettled && marker_ == Marker::kTable &&
            !inFence_) {
          return blankStart;
        }
      } else {
        blanks = 0;
      }

      if (cutPoint == kNoPosition && kind != Kind::kSpace && kind != Kind::kLineFeed) cutPoint = p;

      if (kind == Kind::kLineFeed) {
        if (line != LineStart::kSettled) line = settle(Marker::kNone);
        auto cut = endSegment(end, p);
        line = LineStart::kBlanks;
        marker_ = Marker::kNone;
        if (cut) return cut;
      } else if (kind == Kind::kStop && marker_ == Marker::kNone && !inFence_) {
        stopPending = true;
        stopEnd = end;
        stopAt = p;
      } else if (kind == Kind::kOther && end - begin == 1 && line == LineStart::kSettled) {
        // The plain characters that follow would only repeat what this one did.
        p += characters.skipPlain();
      }
    }
    // A sentence end as the text's last character ends its segment.
    if (stopPending) return endSegment(stopEnd, stopAt);
    return std::nullopt;
  }

 private:
  LineStart settle(Marker marker) {
    marker_ = marker;
    return LineStart::kSettled;
  }

  // Evaluates the segment that ends at byte `endByte` and has its cut point
  // at `cutPoint`; the next segment starts there.
  std::optional<size_t> evaluateSegment(size_t endByte, size_t cutPoint) {
    makeKey(bytes_.substr(segmentStart_, endByte - segmentStart_));
    segmentStart_ = endByte;
    auto cut = evaluate(key_, cutPoint);
    if (!key_.empty()) previous_.swap(key_);
    return cut;
  }

  // The segment trimmed of white space and lowercased, into key_.
  void makeKey(std::string_view segment) {
    keyAscii_ = std::all_of(segment.begin(), segment.end(),
                            [](char c) { return isAscii(static_cast<unsigned char>(c)); });
    if (!keyAscii_) {
      lowercaser_.lower(text::trim(segment), key_);
      return;
    }
    while (!segment.empty() && isAsciiWhiteSpace(segment.front())) segment.remove_prefix(1);
    while (!segment.empty() && isAsciiWhiteSpace(segment.back())) segment.remove_suffix(1);
    key_.assign(segment);
    for (char& c : key_) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }

  std::optional<size_t> evaluate(std::string_view k, size_t cutPoint) {
    if (marker_ == Marker::kFence) {
      // A line that opens and closes a block leaves it as it was.
      if (!reopensFence(k)) inFence_ = !inFence_;
      run_ = 0;
      return std::nullopt;
    }
    if (inFence_) {
      if (k != previous_) {
        run_ = 0;
      } else if (++run_ == kFenceRepeats && atLeast(k, kShortLine)) {
        return cutPoint;
      }
      return std::nullopt;
    }
    if (marker_ == Marker::kTable) {
      if (k != previous_) {
        run_ = 0;
      } else if (++run_ == kRowRepeats && atLeast(k, kShortLine)) {
        return cutPoint;
      }
      if (!hasLetterOrNumber(k)) {
        // A separator row: the row above it is a header, which tables repeat.
        if (!previous_.empty() && !exempt_.contains(previous_)) {
          exempt_.add(previous_, store_);
          if (int* count = rowCounts_.find(previous_)) *count = 0;
        }
      } else if (atLeast(k, kLongSegment) && !exempt_.contains(k)) {
        if (++rowCounts_.add(k, store_) == kRowOccurrences) return cutPoint;
      }
      return std::nullopt;
    }
    run_ = 0;
    if (!atLeast(k, kLongSegment)) return std::nullopt;
    if (seen_.contains(k)) return cutPoint;
    seen_.add(k, store_);
    return std::nullopt;
  }

  // Whether the current key has at least `count` characters.
  bool atLeast(std::string_view k, size_t count) {
    if (k.size() < count) return false;
    // Up to the first mark, joiner, Hangul jamo or flag, every code point
    // starts a character except the LF of a CR LF pair; what follows can
    // join the last of them but never undo a start.
    size_t characters = 0;
    size_t offset = 0;
    bool afterCarriageReturn = false;
    while (offset < k.size()) {
      const char32_t c =
          keyAscii_ ? static_cast<unsigned char>(k[offset++]) : text::decodeAt(k, offset);
      if (c >= 0x80 && joinsOthers(c)) return countedAtLeast(k, count);
      if (!(afterCarriageReturn && c == U'\n') && ++characters == count) return true;
      afterCarriageReturn = c == U'\r';
    }
    return false;
  }

  bool countedAtLeast(std::string_view k, size_t count) {
    size_t characters = 0;
    counter_.forEach(k, [&](size_t, size_t) { return ++characters < count; });
    return characters >= count;
  }

  // Whether a fence line's key holds another three backticks after its first three.
  bool reopensFence(std::string_view k) {
    const std::string_view rest = k.substr(3);
    if (keyAscii_) return rest.find("```") != std::string_view::npos;
    int inRow = 0;
    counter_.forEach(rest, [&](size_t begin, size_t end) {
      inRow = kindOf(rest, begin, end) == Kind::kBacktick ? inRow + 1 : 0;
      return inRow < 3;
    });
    return inRow == 3;
  }

  static bool hasLetterOrNumber(std::string_view k) {
    size_t offset = 0;
    while (offset < k.size()) {
      const char32_t c = text::decodeAt(k, offset);
      if (text::isLetter(c) || text::isNumber(c)) return true;
    }
    return false;
  }

  std::string_view bytes_;
  bool icuOnly_;
  Counter counter_;
  Lowercaser lowercaser_;
  KeyStore store_;

  KeyTable seen_;
  KeyTable rowCounts_;  // a count reset to 0 is as good as none
  KeyTable exempt_{16};
  std::string previous_;
  int run_ = 0;
  bool inFence_ = false;
  Marker marker_ = Marker::kNone;  // of the current line, once settled
  size_t segmentStart_ = 0;        // byte where the current segment starts
  std::string key_;                // the key being evaluated
  bool keyAscii_ = true;
};

}  // namespace

namespace detail {

std::optional<size_t> repeatCut(std::string_view text, size_t windowBytes, bool icuOnly) {
  if (text.empty()) return std::nullopt;
  return Scanner(text, icuOnly).run(windowBytes == 0 ? 1 : windowBytes);
}

std::vector<size_t> characterEnds(std::string_view text, bool icuOnly) {
  std::vector<size_t> ends;
  if (text.empty()) return ends;
  Characters characters(text, kWindowBytes, icuOnly);
  for (size_t begin = 0, end = 0; characters.next(begin, end);) ends.push_back(end);
  return ends;
}

}  // namespace detail

std::optional<size_t> repeatCut(std::string_view text) {
  return detail::repeatCut(text, kWindowBytes);
}

}  // namespace qx::llm
