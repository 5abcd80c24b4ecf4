/*
 * Carries an approval from notification to Touch ID and back to the engine. notify posts the
 * request, didReceive turns the response into a decline or a review, and review ends in finish,
 * which hands the result to the bridge. Work hops between two threads: bridge_ is called only in
 * jobs on the engine queue, while alerts run on the main loop. Queued jobs hold a shared pointer
 * to this object, so it outlives them.
 */
#include "imessage-bridge/ZelIMessageBridge/NativeSurfaces.hpp"

#include "imessage-bridge/BridgeCore/Outbound.hpp"

namespace zel::bridge::program {

using qx::platform::Alert;
using qx::platform::Biometry;
using qx::platform::NotificationResponse;

std::shared_ptr<NativeSurfaces> NativeSurfaces::create(Bridge& bridge,
                                                       qx::support::SerialQueue& engine,
                                                       qx::support::MainLoop& main,
                                                       qx::platform::Surfaces& surfaces,
                                                       qx::platform::OwnerAuth& auth) {
  std::shared_ptr<NativeSurfaces> object(new NativeSurfaces(bridge, engine, main, surfaces, auth));
  // The handler holds a weak pointer so that the surfaces do not keep this object alive. It is set
  // here because a constructor has no shared owner to take one from.
  std::weak_ptr<NativeSurfaces> weak = object;
  surfaces.setResponseHandler(
      [weak](const NotificationResponse& response, std::function<void()> completion) {
        if (auto self = weak.lock()) {
          self->didReceive(response, std::move(completion));
        } else {
          // The system still waits for its completion call when the object is gone.
          completion();
        }
      });
  return object;
}

NativeSurfaces::NativeSurfaces(Bridge& bridge, qx::support::SerialQueue& engine,
                               qx::support::MainLoop& main, qx::platform::Surfaces& surfaces,
                               qx::platform::OwnerAuth& auth)
    : bridge_(bridge), engine_(engine), main_(main), surfaces_(surfaces), auth_(auth) {
  qx::platform::NotificationCategory category;
  category.identifier = surfaces::kCategory;
  category.actions = {{surfaces::kApproveAction, surfaces::kApproveTitle, true, true, false},
                      {surfaces::kDeclineAction, surfaces::kDeclineTitle, false, false, true}};
  surfaces_.setCategories({category});
}

void NativeSurfaces::notify(const Approval& approval) {
  auto self = shared_from_this();
  // Only the id is copied; the approval is a reference that may have ended by the time the main
  // loop runs the job.
  const std::string id = approval.id;
  main_.post([self, id] {
    self->surfaces_.requestAuthorization([self, id](bool granted) {
      if (!granted) return;
      qx::platform::NotificationRequest request;
      request.identifier = id;
      request.title = surfaces::kTitle;
      request.body = surfaces::kBody;
      request.categoryIdentifier = surfaces::kCategory;
      // didReceive finds the approval again through this entry; a response without it is completed
      // and ignored.
      request.userInfo = {{surfaces::kIdKey, id}};
      self->surfaces_.post(request);
    });
  });
}

void NativeSurfaces::didReceive(const NotificationResponse& response,
                                std::function<void()> completion) {
  const auto found = response.userInfo.find(surfaces::kIdKey);
  if (found == response.userInfo.end()) {
    completion();
    return;
  }
  auto self = shared_from_this();
  engine_.async([self, id = found->second, action = response.actionIdentifier,
                 completion = std::move(completion)] {
    try {
      if (action == surfaces::kDeclineAction) {
        self->bridge_.decline(id);
      } else if (action == surfaces::kApproveAction ||
                 action == qx::platform::kDefaultNotificationAction) {
        // The engine must accept the id first. If it throws, no review is posted and the user gets
        // an error alert.
        const Approval approval = self->bridge_.beginBiometric(id);
        self->main_.post([self, approval] { self->review(approval); });
      }
    } catch (const BridgeError& error) {
      self->showError(error.description());
    } catch (...) {
      self->showError(surfaces::kApprovalUnavailable);
    }
    // Reached after success and after both handlers, so completion runs once for each response. It
    // does not wait for the review, which is only queued by then.
    completion();
  });
}

void NativeSurfaces::showError(const std::string& text) {
  auto self = shared_from_this();
  main_.post([self, text] {
    self->surfaces_.runModal(Alert{surfaces::kAlertTitle, zelOutput(text), "", {surfaces::kAlertButton}});
  });
}

void NativeSurfaces::review(const Approval& approval) {
  const std::string amount = approval.action.amount();
  surfaces_.activate();
  const auto answer = surfaces_.runModal(Alert{"Approve " + amount + " with Touch ID",
                                               surfaces::kReviewText,
                                               zelOutput(approval.action.readback()),
                                               {"Approve " + amount, "Decline"}});
  // Decline and a dialog without an answer both report false, so the biometric step begun on the
  // engine is closed rather than left open.
  if (answer != std::optional<size_t>(0)) {
    finish(approval, false);
    return;
  }
  // A fresh context each time: no password fallback, no reuse of an earlier touch.
  std::shared_ptr<qx::platform::AuthContext> context = auth_.newContext();
  context->setFallbackTitle("");
  context->setReuseDuration(0);
  Biometry biometry = Biometry::kNone;
  // Another kind of biometry is not enough, since the texts promise Touch ID; it takes the same
  // path as having none.
  if (context->canEvaluateBiometrics(biometry) && biometry == Biometry::kTouchID) {
    auto self = shared_from_this();
    context->evaluate(zelOutput("Approve Zel's exact " + amount + " action for " + approval.action.provider),
                      [self, approval, context](bool success) {
                        self->finish(approval, success);
                        context->invalidate();
                      });
    return;
  }
  surfaces_.runModal(Alert{surfaces::kAlertTitle, zelOutput(surfaces::kTouchIdUnavailable), "",
                           {surfaces::kAlertButton}});
  finish(approval, false);
}

void NativeSurfaces::finish(const Approval& approval, bool success) {
  auto self = shared_from_this();
  // The digest comes from the approval that was shown, so the engine receives the result together
  // with the action it was given for.
  engine_.async([self, id = approval.id, digest = approval.actionDigest, success] {
    try {
      self->bridge_.finishBiometric(id, digest, success);
    } catch (...) {
      // The engine has already refused and audited; nothing more to tell.
    }
  });
}

}  // namespace zel::bridge::program
