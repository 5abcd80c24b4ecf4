#include "support/Canonical.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qx::support {

namespace {

// What each byte becomes in a JSON string: itself, or its escape. Eight
// bytes per entry, so one entry is copied with one move.
struct Escape {
  char text[7] = {};
  uint8_t length = 1;
};
static_assert(sizeof(Escape) == 8);

constexpr auto kEscapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 256> table{};
  for (int c = 0; c < 256; ++c) table[c].text[0] = static_cast<char>(c);
  for (int c = 0; c < 0x20; ++c) {
    table[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
  }
  table['\n'] = {{'\\', 'n'}, 2};
  table['\t'] = {{'\\', 't'}, 2};
  table['\r'] = {{'\\', 'r'}, 2};
  table['\b'] = {{'\\', 'b'}, 2};
  table['\f'] = {{'\\', 'f'}, 2};
  table['"'] = {{'\\', '"'}, 2};
  table['\\'] = {{'\\', '\\'}, 2};
  return table;
}();

// What a string may take when every byte is escaped, plus the block the
// copy below may write past its end.
constexpr size_t kBlock = 16;
constexpr size_t escapedBound(size_t size) { return 6 * size + 2 + kBlock; }

// Writes bytes [begin, end) through the table, without a branch per byte:
// for a block that holds something to escape, this costs less than
// stopping at each escape.
inline char* putThroughTable(char* out, const char* begin, const char* end) {
  for (; begin < end; ++begin) {
    const Escape& escape = kEscapes[static_cast<unsigned char>(*begin)];
    std::memcpy(out, &escape, sizeof escape);  // the room bound covers the spare bytes
    out += escape.length;
  }
  return out;
}

#if defined(__SSE2__)
// Bit i set when byte i of the block needs an escape.
inline unsigned specialMask(__m128i block) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  // Unsigned c <= 0x1F exactly when min(c, 0x1F) == c.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, lastControl), block);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
      control, _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)))));
}

// Copies sixteen bytes at a time: a block without anything to escape is
// stored whole; in one with something, the bytes before it are stored and
// the rest go through the table.
inline char* putEscaped(char* out, const char* in, size_t size) {
  const char* end = in + size;
  for (; static_cast<size_t>(end - in) >= kBlock; in += kBlock) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
    const unsigned mask = specialMask(block);
    if (mask == 0) {
      out += kBlock;
      continue;
    }
    const unsigned plain = static_cast<unsigned>(__builtin_ctz(mask));
    out = putThroughTable(out + plain, in + plain, in + kBlock);
  }
  return putThroughTable(out, in, end);
}
#else
inline char* putEscaped(char* out, const char* in, size_t size) {
  return putThroughTable(out, in, in + size);
}
#endif

// Shortest round-trip digits: positional within the range where doubles
// hold whole numbers exactly (so times and counts never come out as
// 1.7e+09, and whole values have no decimal point), exponent form outside.
constexpr size_t kNumberRoom = 48;
inline char* putNumber(char* out, double value) {
  if (!std::isfinite(value)) {
    throw std::domain_error("JSON cannot encode a non-finite number");
  }
  const double magnitude = std::fabs(value);
  const bool positional = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 9007199254740992.0);
  return std::to_chars(out, out + kNumberRoom, value,
                       positional ? std::chars_format::fixed : std::chars_format::scientific)
      .ptr;
}

}  // namespace

CanonicalWriter::CanonicalWriter(size_t reserve) { out_.resize(reserve); }

void CanonicalWriter::grow(size_t size) {
  out_.resize(std::max(out_.size() * 2, size_ + size + 256));
}

std::string CanonicalWriter::take() {
  out_.resize(size_);
  size_ = 0;
  return std::move(out_);
}

void CanonicalWriter::putString(std::string_view value) {
  char* out = room(escapedBound(value.size()));
  const char* start = out;
  *out++ = '"';
  out = putEscaped(out, value.data(), value.size());
  *out++ = '"';
  size_ += static_cast<size_t>(out - start);
}

void CanonicalWriter::putInteger(int64_t value) {
  char* out = room(24);
  size_ += static_cast<size_t>(std::to_chars(out, out + 24, value).ptr - out);
}

void CanonicalWriter::putUnsigned(uint64_t value) {
  char* out = room(24);
  size_ += static_cast<size_t>(std::to_chars(out, out + 24, value).ptr - out);
}

void CanonicalWriter::putTime(double value) {
  char* out = room(kNumberRoom);
  size_ += static_cast<size_t>(putNumber(out, value) - out);
}

void CanonicalWriter::setSink(std::function<void(std::string_view)> sink, size_t threshold) {
  sink_ = std::move(sink);
  threshold_ = threshold;
}

void CanonicalWriter::flush() {
  if (sink_ && size_ > 0) sink_(text());
  size_ = 0;
}

void CanonicalWriter::separate() {
  checkpoint();
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!levels_.empty()) {
    if (!levels_.back().first) putChar(',');
    levels_.back().first = false;
  }
}

void CanonicalWriter::beginObject() {
  separate();
  putChar('{');
  levels_.emplace_back();
}

void CanonicalWriter::endObject() {
  assert(!levels_.empty() && !afterKey_);
  levels_.pop_back();
  putChar('}');
}

void CanonicalWriter::beginArray() {
  separate();
  putChar('[');
  levels_.emplace_back();
}

void CanonicalWriter::endArray() {
  assert(!levels_.empty() && !afterKey_);
  levels_.pop_back();
  putChar(']');
}

void CanonicalWriter::key(std::string_view name) {
  assert(!levels_.empty() && !afterKey_);
#ifndef NDEBUG
  // Byte order of UTF-8 is code-point order.
  assert(levels_.back().first || levels_.back().lastKey < name);
  levels_.back().lastKey.assign(name);
#endif
  separate();
  putString(name);
  putChar(':');
  afterKey_ = true;
}

void CanonicalWriter::string(std::string_view value) {
  separate();
  putString(value);
}

void CanonicalWriter::integer(int64_t value) {
  separate();
  putInteger(value);
}

void CanonicalWriter::time(double value) {
  separate();
  putTime(value);
}

void CanonicalWriter::boolean(bool value) {
  separate();
  putBoolean(value);
}

}  // namespace qx::support
