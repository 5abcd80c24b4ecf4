#pragma once

// The fast path of JSON reading: simdjson's DOM, for callers that walk a
// parsed document themselves instead of building a Json value (the ledger
// decoder). It accepts exactly what parseJson accepts; parseJson is built on
// it. Include only where the document is walked: simdjson.h is large.

#include <cstddef>
#include <memory>
#include <string_view>

#include <simdjson.h>

namespace qx::support {

// Readable bytes a text must have after its end to be parsed in place.
inline constexpr size_t kJsonPadding = simdjson::SIMDJSON_PADDING;

// Bytes followed by kJsonPadding readable bytes, left uninitialised when
// sized: a buffer to read, decrypt and parse a file in without a copy.
class PaddedBuffer {
 public:
  PaddedBuffer() = default;
  explicit PaddedBuffer(size_t size) { resize(size); }

  // Drops the contents when it has to grow.
  void resize(size_t size);
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A reusable strict parser. The element it returns stays valid until the
// next parse or the reader's destruction, and holds copies of the strings,
// not views into the text. Not thread-safe: one reader per thread.
class JsonReader {
 public:
  JsonReader() = default;
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // `text` must be followed by kJsonPadding readable bytes. Throws
  // nlohmann::json::parse_error with parseJson's rules.
  simdjson::dom::element parsePadded(std::string_view text);

  // The same for any text; copies it into padded storage first.
  simdjson::dom::element parse(std::string_view text);

  // Releases the memory held for the largest text parsed so far.
  void shrink();

  size_t capacity() const { return parser_.capacity(); }

 private:
  simdjson::dom::element parseOnce(std::string_view text);

  simdjson::dom::parser parser_;
  PaddedBuffer copy_;
  PaddedBuffer widened_;  // the text again with its big integers as doubles
};

}  // namespace qx::support
