#pragma once

// The owner's side of an exact-action approval on this computer: a
// notification with Approve and Decline, a modal review of the exact action,
// and the biometric check, whose result goes back to the engine.
//
// Threads: `notify` is called on the engine queue; notification responses
// may arrive on any thread. Every engine call runs on the engine queue and
// every alert on the main loop, and each hop between the two is
// asynchronous, so a review on screen never holds up the channel.

#include <memory>

#include "imessage-bridge/BridgeCore/Bridge.hpp"
#include "platform/OwnerAuth.hpp"
#include "platform/Surfaces.hpp"
#include "support/Queues.hpp"

namespace zel::bridge::program {

namespace surfaces {
inline constexpr const char* kCategory = "ZEL_EXACT_ACTION";
inline constexpr const char* kApproveAction = "approve";
inline constexpr const char* kDeclineAction = "decline";
inline constexpr const char* kApproveTitle = "Approve";
inline constexpr const char* kDeclineTitle = "Decline";
inline constexpr const char* kTitle = "Zel needs your approval";
inline constexpr const char* kBody =
    "Reply with the current GO code, then Approve to review the exact action with Touch ID.";
inline constexpr const char* kIdKey = "id";
inline constexpr const char* kAlertTitle = "Zel iMessage";
inline constexpr const char* kAlertButton = "OK";
inline constexpr const char* kApprovalUnavailable = "Approval unavailable. Nothing authorized.";
inline constexpr const char* kReviewText =
    "Review every item below. Approval applies only to this exact action and expires with this "
    "quote.";
inline constexpr const char* kTouchIdUnavailable =
    "Touch ID is unavailable. Complete the provider checkout yourself. Nothing authorized.";
}  // namespace surfaces

class NativeSurfaces : public std::enable_shared_from_this<NativeSurfaces> {
 public:
  // Registers the approval category and becomes the notification handler.
  // Every reference must outlive the object and the work it queues.
  static std::shared_ptr<NativeSurfaces> create(Bridge& bridge, qx::support::SerialQueue& engine,
                                                qx::support::MainLoop& main,
                                                qx::platform::Surfaces& surfaces,
                                                qx::platform::OwnerAuth& auth);

  // Posts the approval notification (on the main loop) and returns at once.
  void notify(const Approval& approval);

 private:
  NativeSurfaces(Bridge& bridge, qx::support::SerialQueue& engine, qx::support::MainLoop& main,
                 qx::platform::Surfaces& surfaces, qx::platform::OwnerAuth& auth);

  void didReceive(const qx::platform::NotificationResponse& response,
                  std::function<void()> completion);
  void review(const Approval& approval);
  void finish(const Approval& approval, bool success);
  void showError(const std::string& text);

  Bridge& bridge_;
  qx::support::SerialQueue& engine_;
  qx::support::MainLoop& main_;
  qx::platform::Surfaces& surfaces_;
  qx::platform::OwnerAuth& auth_;
};

}  // namespace zel::bridge::program
