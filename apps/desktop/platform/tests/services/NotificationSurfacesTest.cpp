/*
 * Checks desktop notifications against a notification server on a private session bus. A posted
 * request becomes a Notify call, the server's id ties it to the request, and an action signal with
 * that id comes back to the response handler with the request's user info. The fixture queues
 * those responses under a mutex, and the tests wait on the queue. Alerts take another path, to the
 * surfaces handed to open, here a fake that answers from a script.
 */
#include "platform/linux/NotificationSurfaces.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "platform/testing/FakeSurfaces.hpp"
#include "platform/testing/OwnerServices.hpp"

namespace qx::platform {
namespace {

using testing::OwnerServices;
using Json = support::Json;

const std::vector<std::string> kWithActions = {"actions", "body"};
constexpr std::chrono::seconds kWait{10};

NotificationCategory approvalCategory() {
  return {"ZEL_EXACT_ACTION",
          {{"approve", "Approve", true, true, false}, {"decline", "Decline", false, false, true}}};
}

// The id is also placed in the user info, so a response can be traced to the request it answers.
NotificationRequest approvalRequest(const std::string& id) {
  return {id,
          "Zel needs your approval",
          "Reply with the current GO code.",
          "ZEL_EXACT_ACTION",
          {{"id", id}}};
}

// The notification server on a private session bus, and the responses that
// reach the handler.
class NotificationSurfacesTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& capabilities) {
    services_ =
        std::make_unique<OwnerServices>(OwnerServices::Options().withNotifications(capabilities));
    services_->exportToProcess();
    auto alerts = std::make_unique<testing::FakeSurfaces>();
    // The surfaces take ownership of the fake; this plain pointer is only good until surfaces_ is
    // reset.
    alerts_ = alerts.get();
    surfaces_ = NotificationSurfaces::open("Zel Messages", std::move(alerts));
    ASSERT_NE(surfaces_, nullptr);
    surfaces_->setCategories({approvalCategory()});
    // The lock covers just the push, so neither the waiting test nor the completion runs into a
    // held mutex.
    surfaces_->setResponseHandler(
        [this](const NotificationResponse& response, std::function<void()> completion) {
          {
            std::lock_guard lock(mutex_);
            responses_.push_back(response);
          }
          arrived_.notify_all();
          completion();
        });
  }
  // The surfaces go before the services they talk to. Resetting an empty pointer does nothing, so
  // a test may call this itself and the framework can call it again afterwards.
  void TearDown() override {
    surfaces_.reset();
    services_.reset();
  }

  bool granted() {
    bool result = false;
    // The result is read as soon as the call returns, so the callback has to run before that.
    surfaces_->requestAuthorization([&](bool granted) { result = granted; });
    return result;
  }
  // The Notify calls the server received.
  std::vector<Json> notifies() {
    std::vector<Json> calls;
    // The server's record runs from its start and also holds other methods, such as
    // CloseNotification, so only Notify is kept and the list grows with each post.
    for (const Json& call : services_->command("notify calls")) {
      if (call["method"] == "Notify") calls.push_back(call["args"]);
    }
    return calls;
  }
  std::optional<NotificationResponse> nextResponse() {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so a response that arrived earlier is not missed;
    // after kWait the result is empty.
    if (!arrived_.wait_for(lock, kWait, [&] { return !responses_.empty(); })) return std::nullopt;
    NotificationResponse response = responses_.front();
    responses_.pop_front();
    return response;
  }
  void serverSays(const std::string& signal) { services_->command("notify " + signal); }

  std::unique_ptr<OwnerServices> services_;
  testing::FakeSurfaces* alerts_ = nullptr;
  std::unique_ptr<NotificationSurfaces> surfaces_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<NotificationResponse> responses_;
};

TEST_F(NotificationSurfacesTest, PermissionNeedsAServerWithActions) {
  start(kWithActions);
  EXPECT_TRUE(granted());
  // The old surfaces and server must be gone before start makes new ones, in the same order as in
  // TearDown.
  surfaces_.reset();
  services_.reset();
  // This server shows texts but offers no actions, so the owner could not answer and permission is
  // refused.
  start({"body"});
  EXPECT_FALSE(granted());
}

TEST_F(NotificationSurfacesTest, NoServerMeansNoPermission) {
  // A bus with a keyring on it but no notification server: open still succeeds, and only the
  // permission is refused.
  services_ = std::make_unique<OwnerServices>(OwnerServices::Options().withKeyring());
  services_->exportToProcess();
  auto surfaces =
      NotificationSurfaces::open("Zel Messages", std::make_unique<testing::FakeSurfaces>());
  ASSERT_NE(surfaces, nullptr);
  bool result = true;
  surfaces->requestAuthorization([&](bool granted) { result = granted; });
  EXPECT_FALSE(result);
}

TEST_F(NotificationSurfacesTest, ARequestBecomesANotificationWithItsCategoryActions) {
  start(kWithActions);
  surfaces_->post(approvalRequest("approval-1"));
  const auto calls = notifies();
  ASSERT_EQ(calls.size(), 1u);
  // app, replaces, icon, summary, body, actions, hints, expiry
  EXPECT_EQ(calls[0][0], "Zel Messages");
  EXPECT_EQ(calls[0][1], 0);
  EXPECT_EQ(calls[0][3], "Zel needs your approval");
  EXPECT_EQ(calls[0][4], "Reply with the current GO code.");
  // Actions travel as one flat list of key and label in turn. The default pair is added after the
  // category's own and stands for a click on the notification itself.
  EXPECT_EQ(calls[0][5], Json({"approve", "Approve", "decline", "Decline", "default", "Open"}));
  // An expiry of 0 asks the server to keep the notification until it is closed.
  EXPECT_EQ(calls[0][7], 0);

  // The same request again replaces the notification on screen.
  surfaces_->post(approvalRequest("approval-1"));
  surfaces_->post(approvalRequest("approval-2"));
  const auto later = notifies();
  ASSERT_EQ(later.size(), 3u);
  // The first post got server id 1, so the repeated request names 1 as the one to replace.
  // approval-2 was not on screen yet and sends 0, which asks for a new notification.
  EXPECT_EQ(later[1][1], 1);
  EXPECT_EQ(later[2][1], 0);
}

TEST_F(NotificationSurfacesTest, ActionsReachTheHandlerWithTheRequestsUserInfo) {
  start(kWithActions);
  surfaces_->post(approvalRequest("approval-1"));  // server id 1
  surfaces_->post(approvalRequest("approval-2"));  // server id 2
  // Notification 2 is answered twice, so an action alone does not make the surfaces forget a
  // notification; the closed signal does that, as the next test shows.
  struct Case {
    std::string signal;
    std::string action;
    std::string id;
  } cases[] = {
      {"action 1 approve", "approve", "approval-1"},
      {"action 2 decline", "decline", "approval-2"},
      {"action 2 default", kDefaultNotificationAction, "approval-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    serverSays(c.signal);
    const auto response = nextResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->actionIdentifier, c.action);
    EXPECT_EQ(response->userInfo, (std::map<std::string, std::string>{{"id", c.id}}));
  }
}

TEST_F(NotificationSurfacesTest, OnlyOpenNotificationsOfOursAnswerAndOnlyFromTheServer) {
  start(kWithActions);
  surfaces_->post(approvalRequest("approval-1"));  // server id 1
  surfaces_->post(approvalRequest("approval-2"));  // server id 2

  // Someone else on the bus claims to be the server.
  glib::Object<GDBusConnection> forger = glib::connect(glib::Bus::kSession);
  ASSERT_TRUE(forger);
  // Everything in this signal is right but its sender: id 1 is open and approve is one of its
  // actions.
  ASSERT_TRUE(g_dbus_connection_emit_signal(forger.get(), nullptr, "/org/freedesktop/Notifications",
                                            "org.freedesktop.Notifications", "ActionInvoked",
                                            g_variant_new("(us)", 1u, "approve"), nullptr));
  // Sent out before the real server speaks, so the forged signal is not left waiting in this
  // connection's queue.
  g_dbus_connection_flush_sync(forger.get(), nullptr, nullptr);

  serverSays("action 7 approve");  // not ours
  serverSays("closed 1 2");        // dismissed without an action
  serverSays("action 1 approve");  // too late: closed
  serverSays("action 2 approve");  // the one that counts
  const auto response = nextResponse();
  ASSERT_TRUE(response);
  // If an earlier signal had been accepted, its response would be first in the queue and would
  // name approval-1.
  EXPECT_EQ(response->userInfo.at("id"), "approval-2");
  // Nothing else arrived before it, and nothing after.
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(responses_.empty());
}

TEST_F(NotificationSurfacesTest, AlertsGoToTheOtherSurfaces) {
  start(kWithActions);
  alerts_->scriptAnswers({1});
  EXPECT_EQ(surfaces_->runModal(Alert{"Zel iMessage", "text", "", {"OK", "Cancel"}}), 1u);
  surfaces_->activate();
  EXPECT_EQ(alerts_->alerts().size(), 1u);
  EXPECT_EQ(alerts_->activations(), 1);
}

TEST_F(NotificationSurfacesTest, NoticesHaveNoActionsAndCanBeWithdrawn) {
  start(kWithActions);
  const uint32_t id = surfaces_->notice("Touch the fingerprint reader.", "Approve Zel's action");
  // 0 stands for a notice that was not shown; any other value is the server's id, which withdraw
  // needs.
  ASSERT_NE(id, 0u);
  surfaces_->withdraw(id);
  const Json calls = services_->command("notify calls");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["args"][5], Json::array());
  // Withdrawing sends the server just the id that the notice was given.
  EXPECT_EQ(calls[1], Json({{"method", "CloseNotification"}, {"args", {id}}}));
}

TEST_F(NotificationSurfacesTest, BodiesShowAsWrittenOnServersThatReadMarkup) {
  const std::string reason = "pay $9,876.54 to <span alpha=\"1\">Hotel</span> & \"Spa\" on b.example";
  struct Case {
    std::vector<std::string> capabilities;
    std::string body;
  };
  // The same reason is sent to both servers. Only the one that announces body-markup would read
  // the tags, so only there are the angle brackets, quotes and ampersand escaped, and the owner
  // sees the same characters on both.
  const Case cases[] = {
      {{"actions", "body"}, reason},
      {{"actions", "body", "body-markup"},
       "pay $9,876.54 to &lt;span alpha=&quot;1&quot;&gt;Hotel&lt;/span&gt; &amp; &quot;Spa&quot; "
       "on b.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities.size());
    start(c.capabilities);
    ASSERT_NE(surfaces_->notice("Touch the <b>reader</b>.", reason), 0u);
    NotificationRequest request = approvalRequest("a1");
    request.body = reason;
    surfaces_->post(request);
    const std::vector<Json> calls = notifies();
    ASSERT_EQ(calls.size(), 2u);
    // Holds for the notice and the posted request alike, as both carry the reason in their body.
    for (const Json& call : calls) EXPECT_EQ(call[4], c.body);
    EXPECT_EQ(calls[0][3], "Touch the <b>reader</b>.");  // a title is plain text everywhere
    // Each round starts its own server, so the surfaces of this one are closed before start
    // replaces the services under them.
    TearDown();
  }
}

}  // namespace
}  // namespace qx::platform
