#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::support {

// Writes canonical JSON straight into one buffer: no whitespace, object keys
// given by the caller in ascending code-point order (checked in debug
// builds), strings escaped as appendJsonString, integers in plain decimal and
// times in their shortest round-trip form. Absent optionals are simply not
// written by the caller. Not thread-safe; one writer per encoding.
class CanonicalWriter {
 public:
  explicit CanonicalWriter(size_t reserve = 0);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();

  // Starts a member of the current object.
  void key(std::string_view name);

  void string(std::string_view value);
  void integer(int64_t value);
  // Throws std::domain_error for a non-finite value.
  void time(double value);
  void boolean(bool value);

  // Convenience for `key(name)` followed by the value.
  void member(std::string_view name, std::string_view value) { key(name), string(value); }
  void member(std::string_view name, const char* value) { key(name), string(value); }
  void member(std::string_view name, int64_t value) { key(name), integer(value); }
  void member(std::string_view name, double value) { key(name), time(value); }
  void member(std::string_view name, bool value) { key(name), boolean(value); }

  // The put functions write one token exactly as given, for encoders that
  // know their structure in advance and write their own separators and
  // pre-encoded keys: they bypass the separator and key-order bookkeeping
  // of the functions above, so one encoding uses one kind or the other.
  void putLiteral(std::string_view bytes) {
    char* out = room(bytes.size());
    __builtin_memcpy(out, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  // A literal whose length the compiler knows: copied without a call.
  template <size_t N>
  void putLiteral(const char (&bytes)[N]) {
    char* out = room(N);
    __builtin_memcpy(out, bytes, N - 1);
    size_ += N - 1;
  }
  void putChar(char c) {
    *room(1) = c;
    ++size_;
  }
  void putString(std::string_view value);
  void putInteger(int64_t value);
  void putUnsigned(uint64_t value);
  void putTime(double value);  // std::domain_error when not finite
  void putBoolean(bool value) {
    if (value) {
      putLiteral("true");
    } else {
      putLiteral("false");
    }
  }
  // Hands the pending bytes to the sink when at least the threshold is
  // pending (see setSink); a point between two tokens is as good as any.
  void checkpoint() {
    if (sink_ && size_ >= threshold_) flush();
  }

  std::string_view text() const { return {out_.data(), size_}; }
  std::string take();

  // Streams the encoding: whenever at least `threshold` bytes are pending
  // they are handed to `sink` and dropped from the buffer; flush() hands over
  // the rest. text() and take() then hold only what was not handed over.
  void setSink(std::function<void(std::string_view)> sink, size_t threshold);
  void flush();

 private:
  // A pointer to at least `size` writable bytes at the end of the text.
  char* room(size_t size) {
    if (out_.size() - size_ < size) grow(size);
    return out_.data() + size_;
  }
  void grow(size_t size);
  void separate();

  struct Level {
    bool first = true;
#ifndef NDEBUG
    std::string lastKey;
#endif
  };

  // Bytes [0, size_) are the text; the rest is room, zeroed once when grown.
  std::string out_;
  size_t size_ = 0;
  std::function<void(std::string_view)> sink_;
  size_t threshold_ = 0;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

}  // namespace qx::support
