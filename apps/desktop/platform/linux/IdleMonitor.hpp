#pragma once

#include <deque>
#include <optional>
#include <utility>

#include "platform/linux/DBus.hpp"

namespace qx::platform::wayland {

// Tells the owner's input apart from this process's own in a clock that
// counts both: the compositor's idle time restarts on every input event, the
// keys this process posts through its remote-desktop session included, and
// says nothing of where an event came from.
//
// Every reading of that clock names the moment of the last input, to within
// the time the question took (asked at `asked`, answered at `answered`: the
// moment lies between asked - idle and answered - idle). A moment that may
// fall inside one of this process's own posting spans (from just before it
// posted until a reading showed the compositor had handled it) is its own;
// any other is the owner's, and the owner's idle time counts from the latest
// such moment. Input of the owner that falls inside one of our spans cannot
// be told from ours; the spans last a few milliseconds.
//
// Times are seconds on one monotonic clock. Pure: fed by the caller.
class OwnInputLedger {
 public:
  // The compositor's clock counts whole milliseconds, and rounds.
  static constexpr double kRounding = 0.005;

  // A reading of `idle` seconds since the last input; answers the owner's
  // idle seconds as of `answered`.
  double observe(double asked, double answered, double idle);
  // This process posted input from `start` until `end`.
  void posted(double start, double end);

 private:
  bool ours(double earliest, double latest) const;

  std::optional<double> ownerLast_;
  std::deque<std::pair<double, double>> spans_;
};

// GNOME's idle monitor (org.gnome.Mutter.IdleMonitor on the session bus):
// the compositor's idle time over every input device.
class IdleMonitor {
 public:
  struct Reading {
    double asked = 0;     // monotonic seconds when asked
    double answered = 0;  // and when answered
    double idle = 0;      // seconds since the last input event of any device
  };
  // Nothing when the compositor does not answer.
  std::optional<Reading> read();

 private:
  // Asked on every quiet check: a plain blocking call, no thread hand-over.
  dbus::Lazy bus_{dbus::Lazy::Kind::kSession};
};

}  // namespace qx::platform::wayland
