#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "apple-llm/Output.hpp"

namespace qx::llm {

// One message of a chat request; a field the request lacked is empty.
struct ChatMessage {
  std::string role;
  std::string content;
};

// Whether the operating system's built-in model can be used, and why not.
struct Availability {
  bool available = false;
  std::optional<std::string> reason;
};

// The built-in model does not exist on this platform: always unavailable,
// because the device is not eligible.
Availability availability();

// Owns the single reply slot. A reply, when one is being written, is a
// background task that can be asked to stop; the slot holds the handle that
// asks it. This runner starts no task of its own, so every chat is refused.
// Thread safe.
class Runner {
 public:
  // `task` is a reply already under way (for callers that start replies
  // elsewhere); none leaves the slot empty.
  explicit Runner(Output& out, std::optional<std::stop_source> task = std::nullopt)
      : out_(out), task_(std::move(task)) {}
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Writes exactly one line: the busy refusal while a reply task exists,
  // otherwise the unavailable refusal. The request values are not used.
  void chat(const std::vector<ChatMessage>& messages, std::optional<int64_t> maxTokens,
            std::optional<double> temperature);

  // Asks the current reply task, if any, to stop. Writes nothing. The task
  // leaves the slot itself once it has stopped.
  void stop();

 private:
  Output& out_;
  std::mutex lock_;  // guards task_
  std::optional<std::stop_source> task_;
};

// Writes the prewarm answer: nothing is warmed, and how long that took.
void prewarm(Output& out);

}  // namespace qx::llm
