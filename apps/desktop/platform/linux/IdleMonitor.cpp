/*
 * Reads the compositor's idle time over D-Bus and works out from such readings how long the owner
 * has been idle. Each reading becomes an interval for the last input, which is compared with the
 * recorded spans of this process's own posts.
 */
#include "platform/linux/IdleMonitor.hpp"

#include <algorithm>
#include <chrono>

namespace qx::platform::wayland {

namespace {

constexpr const char* kService = "org.gnome.Mutter.IdleMonitor";
constexpr const char* kCorePath = "/org/gnome/Mutter/IdleMonitor/Core";
constexpr int kCallMilliseconds = 1000;

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// True when the interval overlaps a span widened by kRounding at both ends.
bool OwnInputLedger::ours(double earliest, double latest) const {
  return std::any_of(spans_.begin(), spans_.end(), [&](const auto& span) {
    return latest >= span.first - kRounding && earliest <= span.second + kRounding;
  });
}

// Asked at 100.000, answered at 100.002 with idle 3, the last input lies between 97.000 and
// 97.002. A span from 96.998 to 97.010 covers that, so an owner last seen at 90 stays there and
// the answer is 10.002.
double OwnInputLedger::observe(double asked, double answered, double idle) {
  idle = std::max(idle, 0.0);
  const double earliest = asked - idle;
  const double latest = answered - idle;
  if (!ours(earliest, latest)) {
    ownerLast_ = std::max(ownerLast_.value_or(latest), latest);
  } else if (!ownerLast_) {
    // Nothing of the owner's seen yet: counted from before our first input,
    // the most the readings can vouch for.
    for (const auto& span : spans_) {
      if (latest >= span.first - kRounding && earliest <= span.second + kRounding) {
        ownerLast_ = span.first;
        break;
      }
    }
  }
  // Later readings never name an earlier moment: older spans are done with.
  while (!spans_.empty() && spans_.front().second + kRounding < earliest) spans_.pop_front();
  return std::max(0.0, answered - *ownerLast_);
}

void OwnInputLedger::posted(double start, double end) { spans_.emplace_back(start, end); }

std::optional<IdleMonitor::Reading> IdleMonitor::read() {
  dbus::Bus* bus = bus_.get();
  if (!bus) return std::nullopt;
  DBusMessage* call = dbus_message_new_method_call(kService, kCorePath, kService, "GetIdletime");
  if (!call) return std::nullopt;
  Reading reading;
  // Both times closely bracket the call, because their distance is the reading's uncertainty.
  reading.asked = monotonicSeconds();
  dbus::Reply reply(bus->call(call, kCallMilliseconds));
  reading.answered = monotonicSeconds();
  dbus_uint64_t milliseconds = 0;
  if (!reply || !dbus_message_get_args(reply.message, nullptr, DBUS_TYPE_UINT64, &milliseconds,
                                       DBUS_TYPE_INVALID)) {
    return std::nullopt;
  }
  reading.idle = static_cast<double>(milliseconds) / 1000.0;
  return reading;
}

}  // namespace qx::platform::wayland
