#include "platform/linux/IdleMonitor.hpp"

#include <algorithm>
#include <chrono>

namespace qx::platform::wayland {

namespace {

constexpr const char* kService = "org.gnome.Mutter.IdleMonitor";
constexpr const char* kCorePath = "/org/gnome/Mutter/IdleMonitor/Core";
constexpr std::chrono::milliseconds kCallTimeout{1000};

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool OwnInputLedger::ours(double earliest, double latest) const {
  return std::any_of(spans_.begin(), spans_.end(), [&](const auto& span) {
    return latest >= span.first - kRounding && earliest <= span.second + kRounding;
  });
}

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

GDBusConnection* IdleMonitor::bus() {
  if (!bus_ || g_dbus_connection_is_closed(bus_.get())) bus_ = glib::connect(glib::Bus::kSession);
  return bus_.get();
}

std::optional<IdleMonitor::Reading> IdleMonitor::read() {
  GDBusConnection* connection = bus();
  if (!connection) return std::nullopt;
  Reading reading;
  reading.asked = monotonicSeconds();
  glib::Variant reply = glib::call(connection, kService, kCorePath, kService, "GetIdletime",
                                   nullptr, "(t)", kCallTimeout);
  reading.answered = monotonicSeconds();
  if (!reply) return std::nullopt;
  guint64 milliseconds = 0;
  g_variant_get(reply.get(), "(t)", &milliseconds);
  reading.idle = static_cast<double>(milliseconds) / 1000.0;
  return reading;
}

}  // namespace qx::platform::wayland
