/*
 * Reads JSON requests, one per line, from a descriptor and carries them out in order. readLoop
 * cuts the incoming bytes into lines and passes them to handle, which parses a line, picks the
 * command by its text and either answers through Output or calls the Runner. Optional fields are
 * read leniently, a wrong type counting as absent or empty, while an unreadable line or an unknown
 * command gets an error answer and reading goes on.
 */
#include "apple-llm/Requests.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "apple-llm/Protocol.hpp"
#include "support/Text.hpp"

namespace qx::llm {

namespace {

using support::Json;

// A field that is absent or not a string reads as empty, so a message whose content is the number
// 5 is kept, with empty content.
std::string stringField(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A missing list, one that is not a list, or one with any element that is
// not an object counts as no messages.
std::vector<ChatMessage> chatMessages(const Json& request) {
  std::vector<ChatMessage> messages;
  const auto list = request.find(protocol::kMessages);
  if (list == request.end() || !list->is_array()) return messages;
  for (const Json& element : *list) {
    if (!element.is_object()) return {};
    messages.push_back(
        {stringField(element, protocol::kRole), stringField(element, protocol::kContent)});
  }
  return messages;
}

std::optional<int64_t> integerField(const Json& request, std::string_view key) {
  const auto found = request.find(key);
  if (found == request.end()) return std::nullopt;
  // Asked first because is_number_integer() is also true for unsigned values, and converting
  // 9223372036854775808 directly would not fit int64_t; here it gives none.
  if (found->is_number_unsigned()) {
    const auto value = found->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<int64_t>();
  return std::nullopt;
}

std::optional<double> numberField(const Json& request, std::string_view key) {
  const auto found = request.find(key);
  if (found == request.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

}  // namespace

void handle(std::string_view line, Runner& runner, Output& out) {
  Json request;
  try {
    // Bytes that are not UTF-8 read as U+FFFD rather than spoiling the line.
    request = support::parseJson(support::text::repairUtf8(line));
  } catch (const Json::exception&) {
    // A null is not an object, so a parse failure gets the same error answer as a line without a
    // string command.
    request = nullptr;
  }
  const auto cmd = request.is_object() ? request.find(protocol::kCmd) : request.end();
  if (!request.is_object() || cmd == request.end() || !cmd->is_string()) {
    out.emit(errorObject(protocol::kUnreadableRequest, protocol::kBadRequest));
    return;
  }
  const auto& command = cmd->get_ref<const std::string&>();
  if (command == protocol::kAvailabilityCommand) {
    const auto start = std::chrono::steady_clock::now();
    // availability() never finds the model here, so only its reason varies.
    const Availability state = availability();
    Json answer{{protocol::kAvailability, protocol::kUnavailable}};
    if (state.reason) answer[protocol::kReason] = *state.reason;
    answer[protocol::kMs] = millis(start);
    out.emit(answer);
  } else if (command == protocol::kChatCommand) {
    runner.chat(chatMessages(request), integerField(request, protocol::kMaxTokens),
                numberField(request, protocol::kTemperature));
  } else if (command == protocol::kStopCommand) {
    runner.stop();
  } else if (command == protocol::kPrewarmCommand) {
    prewarm(out);
  } else {
    out.emit(errorObject(protocol::kUnknownRequest, protocol::kBadRequest));
  }
}

void readLoop(int fd, Runner& runner, Output& out) {
  std::string pending;  // bytes read but not yet handled
  char buffer[65536];
  auto handleLine = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) handle(line, runner, out);
  };
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any bytes came, so it is tried again; end of input and
    // other errors both leave the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    // With a, LF, b, LF, c pending, a and b are handled, start ends at 4 and c waits for more
    // bytes.
    for (size_t feed; (feed = pending.find('\n', start)) != std::string::npos; start = feed + 1) {
      handleLine(std::string_view(pending).substr(start, feed - start));
    }
    // Erased only after the loop, since the lines handed out are views into pending.
    pending.erase(0, start);
  }
  // A last line without a terminator is still a request.
  if (!pending.empty()) handle(pending, runner, out);
}

}  // namespace qx::llm
