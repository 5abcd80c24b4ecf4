/*
 * Refuses every chat with one line, busy or unavailable depending on whether the reply slot is
 * filled, and passes a stop request to the task in that slot.
 */
#include "apple-llm/Runner.hpp"

#include <chrono>

#include "apple-llm/Protocol.hpp"

namespace qx::llm {

Availability availability() { return {false, std::string(protocol::kDeviceNotEligible)}; }

void Runner::chat(const std::vector<ChatMessage>& /*messages*/,
                  std::optional<int64_t> /*maxTokens*/, std::optional<double> /*temperature*/) {
  bool busy = false;
  {
    // The lock covers only the look at the slot, so a slow write never holds up stop().
    const std::lock_guard<std::mutex> hold(lock_);
    busy = task_.has_value();
  }
  out_.emit(busy ? errorObject(protocol::kReplyInProgress, protocol::kBusy)
                 : errorObject(protocol::kModelMissing, protocol::kUnavailable));
}

void Runner::stop() {
  std::optional<std::stop_source> current;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    // Copies of a stop_source share one stop state, so asking the copy reaches the task.
    current = task_;
  }
  // Outside the lock: a task that reacts to the request may need the slot.
  if (current) current->request_stop();
}

void prewarm(Output& out) {
  const auto start = std::chrono::steady_clock::now();
  out.emit(support::Json{{protocol::kPrewarmed, false}, {protocol::kMs, millis(start)}});
}

}  // namespace qx::llm
