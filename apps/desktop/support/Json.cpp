#include "support/Json.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/Canonical.hpp"
#include "support/JsonReader.hpp"

namespace qx::support {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Texts up to this size reuse the parser's memory from one parse to the
// next; beyond it the memory is given back, so one large text does not stay
// allocated for the life of the thread.
constexpr size_t kKeptCapacity = size_t{1} << 20;

[[noreturn]] void malformed(std::string_view why) {
  throw Json::parse_error::create(101, 0, "syntax error: " + std::string(why), nullptr);
}

std::string_view withoutByteOrderMark(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
    text.remove_prefix(kByteOrderMark.size());
  return text;
}

// The cap bounds the depth of this recursion.
Json toJson(simdjson::dom::element element) {
  using simdjson::dom::element_type;
  switch (element.type()) {
    case element_type::OBJECT: {
      Json object = Json::object();
      for (const auto field : simdjson::dom::object(element)) {
        object[std::string(field.key)] = toJson(field.value);  // a repeated key: the last wins
      }
      return object;
    }
    case element_type::ARRAY: {
      Json array = Json::array();
      for (const auto value : simdjson::dom::array(element)) array.push_back(toJson(value));
      return array;
    }
    case element_type::STRING:
      return Json(std::string(std::string_view(element)));
    case element_type::INT64: {
      const int64_t value = int64_t(element);
      if (value >= 0) return Json(static_cast<uint64_t>(value));
      return Json(value);
    }
    case element_type::UINT64:
      return Json(uint64_t(element));
    case element_type::DOUBLE:
      return Json(double(element));
    case element_type::BOOL:
      return Json(bool(element));
    case element_type::NULL_VALUE:
      return Json(nullptr);
  }
  malformed("unknown element");
}

}  // namespace

void PaddedBuffer::resize(size_t size) {
  if (size > capacity_ || !data_) {
    data_.reset(new char[size + kJsonPadding]);
    capacity_ = size;
  }
  size_ = size;
  // simdjson reads the padding; give it defined bytes.
  std::memset(data_.get() + size_, 0, kJsonPadding);
}

namespace {

// simdjson counts depth by the non-empty containers on a path, allowing
// fewer than its limit; the rule here counts every container. Its limit is
// set to kMaxJsonDepth, which is exact except for a text whose deepest path
// has kMaxJsonDepth non-empty containers: that one is parsed again with a
// limit one higher and measured.
constexpr size_t kLibraryDepth = kMaxJsonDepth;

// Containers on the deepest path; the parse bounds the recursion.
size_t containerDepth(simdjson::dom::element element) {
  size_t deepest = 0;
  if (element.is_array()) {
    for (const auto value : simdjson::dom::array(element)) {
      deepest = std::max(deepest, containerDepth(value));
    }
    return deepest + 1;
  }
  if (element.is_object()) {
    for (const auto field : simdjson::dom::object(element)) {
      deepest = std::max(deepest, containerDepth(field.value));
    }
    return deepest + 1;
  }
  return 0;
}

simdjson::error_code parseWith(simdjson::dom::parser& parser, size_t depth, std::string_view text,
                               simdjson::dom::element& root) {
  if (parser.max_depth() != depth || parser.capacity() < text.size()) {
    if (parser.allocate(std::max(text.size(), parser.capacity()), depth) != simdjson::SUCCESS) {
      throw std::bad_alloc();
    }
  }
  const auto error =
      parser.parse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false).get(root);
  if (error == simdjson::MEMALLOC) throw std::bad_alloc();
  return error;
}

}  // namespace

simdjson::dom::element JsonReader::parsePadded(std::string_view text) {
  text = withoutByteOrderMark(text);
  simdjson::dom::element root;
  auto error = parseWith(parser_, kLibraryDepth, text, root);
  if (error == simdjson::DEPTH_ERROR) {
    error = parseWith(parser_, kLibraryDepth + 1, text, root);
    if (error == simdjson::SUCCESS && containerDepth(root) > kMaxJsonDepth) {
      error = simdjson::DEPTH_ERROR;
    }
  }
  if (error != simdjson::SUCCESS) malformed(simdjson::error_message(error));
  return root;
}

simdjson::dom::element JsonReader::parse(std::string_view text) {
  copy_.resize(text.size());
  std::memcpy(copy_.data(), text.data(), text.size());
  return parsePadded(copy_.view());
}

void JsonReader::shrink() {
  parser_ = simdjson::dom::parser();
  copy_ = PaddedBuffer();
}

Json parseJson(std::string_view text) {
  thread_local JsonReader reader;
  Json value = toJson(reader.parse(text));
  if (reader.capacity() > kKeptCapacity) reader.shrink();
  return value;
}

void appendJsonString(std::string& out, std::string_view text) {
  CanonicalWriter writer(text.size() + 2);
  writer.putString(text);
  out.append(writer.text());
}

void appendJsonNumber(std::string& out, double value) {
  CanonicalWriter writer(32);
  writer.putTime(value);
  out.append(writer.text());
}

std::string writeJson(const Json& value) {
  CanonicalWriter writer(256);
  // The containers being written, each with its next member or element.
  struct Open {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Open> open;
  const Json* current = &value;
  for (;;) {
    if (current != nullptr) {
      switch (current->type()) {
        case Json::value_t::null:
          writer.putLiteral("null");
          break;
        case Json::value_t::boolean:
          writer.putBoolean(current->get<bool>());
          break;
        case Json::value_t::number_integer:
          writer.putInteger(current->get<int64_t>());
          break;
        case Json::value_t::number_unsigned:
          writer.putUnsigned(current->get<uint64_t>());
          break;
        case Json::value_t::number_float:
          writer.putTime(current->get<double>());
          break;
        case Json::value_t::string:
          writer.putString(current->get_ref<const std::string&>());
          break;
        case Json::value_t::array:
          writer.putChar('[');
          open.push_back({current, current->cbegin()});
          break;
        case Json::value_t::object:
          // nlohmann::json keeps object keys in a std::map, which orders
          // UTF-8 byte strings exactly as code points.
          writer.putChar('{');
          open.push_back({current, current->cbegin()});
          break;
        case Json::value_t::binary:
        case Json::value_t::discarded:
          throw std::invalid_argument("value has no JSON text form");
      }
    }
    if (open.empty()) break;
    Open& top = open.back();
    const bool object = top.container->is_object();
    if (top.next == top.container->cend()) {
      writer.putChar(object ? '}' : ']');
      open.pop_back();
      current = nullptr;
      continue;
    }
    if (top.next != top.container->cbegin()) writer.putChar(',');
    if (object) {
      writer.putString(top.next.key());
      writer.putChar(':');
    }
    current = &*top.next;
    ++top.next;
  }
  return writer.take();
}

}  // namespace qx::support
