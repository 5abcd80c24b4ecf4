/*
 * Stands in for the user-facing surfaces by recording requests and answering them from state the
 * test has set. One mutex guards that state, and getters return copies, so a test can inspect
 * results while other threads keep calling. Callbacks run with the mutex released, because they
 * may call back into this object.
 */
#include "platform/testing/FakeSurfaces.hpp"

#include <memory>

namespace qx::platform::testing {

void FakeSurfaces::scriptAnswers(std::deque<std::optional<size_t>> answers) {
  std::lock_guard lock(mutex_);
  answers_ = std::move(answers);
}

void FakeSurfaces::setAuthorizationGranted(bool granted) {
  std::lock_guard lock(mutex_);
  granted_ = granted;
}

std::vector<Alert> FakeSurfaces::alerts() const {
  std::lock_guard lock(mutex_);
  return alerts_;
}

std::vector<NotificationRequest> FakeSurfaces::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

std::vector<NotificationCategory> FakeSurfaces::categories() const {
  std::lock_guard lock(mutex_);
  return categories_;
}

int FakeSurfaces::activations() const {
  std::lock_guard lock(mutex_);
  return activations_;
}

int FakeSurfaces::settingsOpened() const {
  std::lock_guard lock(mutex_);
  return settingsOpened_;
}

bool FakeSurfaces::accessory() const {
  std::lock_guard lock(mutex_);
  return accessory_;
}

int FakeSurfaces::completions() const {
  std::lock_guard lock(mutex_);
  return completions_;
}

bool FakeSurfaces::deliver(const NotificationResponse& response) {
  ResponseHandler handler;
  {
    // The handler is copied out so that it runs unlocked. The completion below takes the same
    // non-recursive mutex and would deadlock if it were held here.
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (!handler) return false;
  // Shared ownership keeps the flag alive for a handler that stores the completion and calls it
  // after this method has returned. Such a late call still raises the completion count, but this
  // method has already answered false.
  auto called = std::make_shared<bool>(false);
  handler(response, [this, called] {
    std::lock_guard lock(mutex_);
    *called = true;
    ++completions_;
  });
  std::lock_guard lock(mutex_);
  return *called;
}

std::optional<size_t> FakeSurfaces::runModal(const Alert& alert) {
  std::lock_guard lock(mutex_);
  alerts_.push_back(alert);
  // With a script of one answer, 1, the first alert gets 1 and the second gets nullopt. The alert
  // is recorded either way.
  if (answers_.empty()) return std::nullopt;
  const auto answer = answers_.front();
  answers_.pop_front();
  return answer;
}

void FakeSurfaces::becomeAccessory() {
  std::lock_guard lock(mutex_);
  accessory_ = true;
}

void FakeSurfaces::activate() {
  std::lock_guard lock(mutex_);
  ++activations_;
}

void FakeSurfaces::openFullDiskAccessSettings() {
  std::lock_guard lock(mutex_);
  ++settingsOpened_;
}

void FakeSurfaces::setCategories(const std::vector<NotificationCategory>& categories) {
  std::lock_guard lock(mutex_);
  categories_ = categories;
}

void FakeSurfaces::requestAuthorization(std::function<void(bool granted)> done) {
  bool granted;
  {
    std::lock_guard lock(mutex_);
    granted = granted_;
  }
  // Runs on the calling thread before this method returns, with the answer read above.
  done(granted);
}

void FakeSurfaces::post(const NotificationRequest& request) {
  std::lock_guard lock(mutex_);
  posted_.push_back(request);
}

void FakeSurfaces::setResponseHandler(ResponseHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

}  // namespace qx::platform::testing
