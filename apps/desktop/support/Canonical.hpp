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
  explicit CanonicalWriter(size_t reserve = 0) { out_.reserve(reserve); }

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

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

  // Streams the encoding: whenever at least `threshold` bytes are pending
  // they are handed to `sink` and dropped from the buffer; flush() hands over
  // the rest. text() and take() then hold only what was not handed over.
  void setSink(std::function<void(std::string_view)> sink, size_t threshold);
  void flush();

 private:
  void separate();

  struct Level {
    bool first = true;
#ifndef NDEBUG
    std::string lastKey;
#endif
  };

  std::string out_;
  std::function<void(std::string_view)> sink_;
  size_t threshold_ = 0;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

}  // namespace qx::support
