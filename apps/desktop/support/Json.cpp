#include "support/Json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "support/Canonical.hpp"
#include "support/JsonReader.hpp"

namespace qx::support {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// -2^63, exactly representable as a double.
constexpr double kMinInt64AsDouble = -9223372036854775808.0;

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

// Parses with the depth rule of kMaxJsonDepth.
simdjson::error_code parseWithinDepth(simdjson::dom::parser& parser, std::string_view text,
                                      simdjson::dom::element& root) {
  auto error = parseWith(parser, kLibraryDepth, text, root);
  if (error == simdjson::DEPTH_ERROR) {
    error = parseWith(parser, kLibraryDepth + 1, text, root);
    if (error == simdjson::SUCCESS && containerDepth(root) > kMaxJsonDepth) {
      error = simdjson::DEPTH_ERROR;
    }
  }
  return error;
}

// An integer literal outside the 64-bit range as the text of the nearest
// double outside that range; nothing for any other token, and for a literal
// too large for a double (that one stays malformed).
std::optional<std::string> widenedInteger(std::string_view token) {
  const bool negative = !token.empty() && token.front() == '-';
  const std::string_view digits = token.substr(negative ? 1 : 0);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
      (digits.size() > 1 && digits.front() == '0')) {
    return std::nullopt;
  }
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  if (digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit)) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc() || end != token.data() + token.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  // The one place where rounding lands back inside the range.
  if (value == kMinInt64AsDouble) value = std::nextafter(value, -HUGE_VAL);
  std::string out;
  appendJsonNumber(out, value);
  return out;
}

bool isNumberCharacter(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// simdjson refuses a whole text for one integer it cannot hold in 64 bits.
// This writes the text again with every such literal as a double (outside
// strings; nothing else changes), and answers false when there was none.
bool widenIntegers(std::string_view text, std::string& out) {
  out.clear();
  size_t copied = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    size_t end = i;
    while (end < text.size() && isNumberCharacter(text[end])) ++end;
    if (const auto wide = widenedInteger(text.substr(i, end - i))) {
      out.append(text.substr(copied, i - copied));
      out.append(*wide);
      copied = end;
    }
    i = end - 1;
  }
  if (copied == 0) return false;
  out.append(text.substr(copied));
  return true;
}

}  // namespace

simdjson::dom::element JsonReader::parsePadded(std::string_view text) {
  text = withoutByteOrderMark(text);
  simdjson::dom::element root;
  auto error = parseWithinDepth(parser_, text, root);
  if (error == simdjson::NUMBER_ERROR) {
    std::string wide;
    if (widenIntegers(text, wide)) {
      widened_.resize(wide.size());
      std::memcpy(widened_.data(), wide.data(), wide.size());
      error = parseWithinDepth(parser_, widened_.view(), root);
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
  widened_ = PaddedBuffer();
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
