#pragma once

#include <deque>
#include <mutex>

#include "platform/Surfaces.hpp"

namespace qx::platform::testing {

// Surfaces driven by the test: modal answers come from a script, everything
// shown or posted is recorded, and the test delivers notification responses.
// Thread-safe, since the code under test calls it from several threads.
class FakeSurfaces : public Surfaces {
 public:
  // Answers for the next alerts, in order; an empty script answers "closed".
  void scriptAnswers(std::deque<std::optional<size_t>> answers);
  void setAuthorizationGranted(bool granted);

  std::vector<Alert> alerts() const;
  std::vector<NotificationRequest> posted() const;
  std::vector<NotificationCategory> categories() const;
  int activations() const;
  int settingsOpened() const;
  bool accessory() const;
  // Delivers a response as the notification centre would; returns whether
  // the completion was called by the time the handler returned.
  bool deliver(const NotificationResponse& response);
  int completions() const;

  std::optional<size_t> runModal(const Alert& alert) override;
  void becomeAccessory() override;
  void activate() override;
  void openFullDiskAccessSettings() override;
  void setCategories(const std::vector<NotificationCategory>& categories) override;
  void requestAuthorization(std::function<void(bool granted)> done) override;
  void post(const NotificationRequest& request) override;
  void setResponseHandler(ResponseHandler handler) override;

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<size_t>> answers_;
  bool granted_ = true;
  std::vector<Alert> alerts_;
  std::vector<NotificationRequest> posted_;
  std::vector<NotificationCategory> categories_;
  int activations_ = 0;
  int settingsOpened_ = 0;
  bool accessory_ = false;
  int completions_ = 0;
  ResponseHandler handler_;
};

}  // namespace qx::platform::testing
