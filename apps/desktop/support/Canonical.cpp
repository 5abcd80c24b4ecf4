#include "support/Canonical.hpp"

#include <cassert>
#include <charconv>

#include "support/Json.hpp"

namespace qx::support {

void CanonicalWriter::setSink(std::function<void(std::string_view)> sink, size_t threshold) {
  sink_ = std::move(sink);
  threshold_ = threshold;
}

void CanonicalWriter::flush() {
  if (sink_ && !out_.empty()) sink_(out_);
  out_.clear();
}

void CanonicalWriter::separate() {
  // Any point between two tokens is as good a place to cut as another.
  if (sink_ && out_.size() >= threshold_) flush();
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!levels_.empty()) {
    if (!levels_.back().first) out_.push_back(',');
    levels_.back().first = false;
  }
}

void CanonicalWriter::beginObject() {
  separate();
  out_.push_back('{');
  levels_.emplace_back();
}

void CanonicalWriter::endObject() {
  assert(!levels_.empty() && !afterKey_);
  levels_.pop_back();
  out_.push_back('}');
}

void CanonicalWriter::beginArray() {
  separate();
  out_.push_back('[');
  levels_.emplace_back();
}

void CanonicalWriter::endArray() {
  assert(!levels_.empty() && !afterKey_);
  levels_.pop_back();
  out_.push_back(']');
}

void CanonicalWriter::key(std::string_view name) {
  assert(!levels_.empty() && !afterKey_);
#ifndef NDEBUG
  // Byte order of UTF-8 is code-point order.
  assert(levels_.back().first || levels_.back().lastKey < name);
  levels_.back().lastKey.assign(name);
#endif
  separate();
  appendJsonString(out_, name);
  out_.push_back(':');
  afterKey_ = true;
}

void CanonicalWriter::string(std::string_view value) {
  separate();
  appendJsonString(out_, value);
}

void CanonicalWriter::integer(int64_t value) {
  separate();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void CanonicalWriter::time(double value) {
  separate();
  appendJsonNumber(out_, value);
}

void CanonicalWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
}

}  // namespace qx::support
