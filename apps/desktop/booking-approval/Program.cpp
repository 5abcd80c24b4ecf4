/*
 * Turns a command name into an answer text and a number, 0 for success or 1 for failure. `run`
 * answers the availability check at once; for other names it reads the input, parses it and looks
 * the name up in a table of handlers. Handlers report failure by throwing, which ends in one
 * common denial.
 */
#include <time.h>

#include "booking-approval/Approval.hpp"
#include "booking-approval/Protocol.hpp"

namespace zel::approval {

namespace p = protocol;

int64_t nowMillis() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // One second and 500000000 nanoseconds give 1500.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

Json failureAnswer() { return Json{{p::kOk, false}, {p::kReason, p::kDenied}}; }

namespace {

Json check(Services& services) {
  bool available = false;
  try {
    // An exception here leaves `available` false, so the check still answers ok.
    available = touchIdAvailable(*services.auth.newContext());
  } catch (...) {
  }
  return Json{{p::kOk, true},
              {p::kPlatform, p::kPlatformName},
              {p::kTouchIdAvailable, available},
              {p::kVersion, p::kVersionNumber}};
}

// The browser hand-over: the owner takes over and returns control.
Json takeover(const Json&, Services& services) {
  if (!alert(services.surfaces, p::kTakeoverTitle, p::kTakeoverBody, p::kTakeoverApprove)) {
    throw Failure();
  }
  return Json{{p::kOk, true}};
}

using Command = Json (*)(const Json& input, Services& services);

constexpr struct {
  std::string_view name;
  Command run;
} kCommands[] = {
    {p::kApprove, approve},   {p::kVerify, verify}, {p::kTakeover, takeover},
    {p::kCalendar, calendar}, {p::kPayKey, payKey},
};

}  // namespace

Answer run(std::string_view command, const InputReader& readInput, Services& services) {
  // Handled before the input is read, so this command needs none.
  if (command == p::kCheck) return Answer{qx::support::writeJson(check(services)), 0};
  try {
    bool truncated = false;
    const std::string input = readInput(p::kInputLimit, truncated);
    if (truncated) throw Failure();
    const Json object = parseObject(input);
    for (const auto& entry : kCommands) {
      // A name that matches no entry leaves the loop and gets the denial below.
      if (entry.name == command)
        return Answer{qx::support::writeJson(entry.run(object, services)), 0};
    }
  } catch (...) {
    // Whatever the cause, the same answer.
  }
  return Answer{qx::support::writeJson(failureAnswer()), 1};
}

}  // namespace zel::approval
