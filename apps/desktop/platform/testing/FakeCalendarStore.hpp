#pragma once

#include <mutex>
#include <vector>

#include "platform/CalendarStore.hpp"

namespace qx::platform::testing {

// An in-memory calendar for tests: access can be refused, saves can fail,
// and saved events can go missing before they are read back. Records every
// event saved. Thread-safe.
class FakeCalendarStore : public CalendarStore {
 public:
  void setAccessGranted(bool granted);
  void failSaves(bool fail);
  // While set, saves succeed but the events cannot be found afterwards.
  void loseEvents(bool lose);

  std::vector<CalendarEvent> events() const;
  int accessRequests() const;

  void requestFullAccess(std::function<void(bool granted)> done) override;
  std::optional<std::string> save(const CalendarEvent& event) override;
  std::optional<CalendarEvent> event(const std::string& identifier) override;

 private:
  mutable std::mutex mutex_;
  bool granted_ = true;
  bool failSaves_ = false;
  bool loseEvents_ = false;
  int accessRequests_ = 0;
  std::vector<CalendarEvent> events_;
};

}  // namespace qx::platform::testing
