#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/RemoteDesktop.hpp"

namespace qx::platform::wayland {

// A remote-desktop session through the desktop portal
// (org.freedesktop.portal.RemoteDesktop): keyboard only. The portal asks the
// owner in a dialog of its own. From version 2 on the consent persists until
// the owner revokes it: the restore token a session hands back lets the next
// one start without asking (unless the owner revoked it, when it asks again);
// version 1 (Debian 12's portal) asks for every session. The clipboard comes with it where the
// portal offers org.freedesktop.portal.Clipboard; elsewhere the session has none.
//
// Starting runs on the session's own thread, request after request (create,
// select the keyboard, ask for the clipboard, start), each answered by the
// portal's Response signal; begin() returns at once.
class PortalRemoteDesktop final : public RemoteDesktop {
 public:
  // How long a restore is waited for before the caller goes on.
  static constexpr double kRestoreWait = 3.0;

  // Whether the session bus has a portal that offers remote desktops (a
  // portal that is not running yet is started by asking).
  static bool available();
  // Begins a session; nothing when the portal cannot be reached.
  static std::unique_ptr<PortalRemoteDesktop> begin(Handlers handlers,
                                                    std::optional<std::string> restoreToken);
  ~PortalRemoteDesktop() override;

  // Still waiting for the portal (or the owner).
  bool pending() const;
  // Waits up to `seconds` while pending.
  void waitWhilePending(double seconds);
  // The token the portal handed back at the start, for the next session.
  std::optional<std::string> restoreToken() const;

  bool notifyKeysym(uint32_t keysym, bool down) override;
  void sync() override;
  bool clipboard() const override;
  bool setSelection(const std::vector<std::string>& mimeTypes) override;
  bool unsetSelection() override;
  support::UniqueFd selectionWrite(uint32_t serial) override;
  void selectionWriteDone(uint32_t serial, bool success) override;
  support::UniqueFd selectionRead(const std::string& mimeType) override;

 private:
  enum class Step { kCreating, kSelecting, kStarting, kRunning, kFailed };
  PortalRemoteDesktop(glib::Object<GDBusConnection> connection,
                      std::optional<std::string> restoreToken);

  // On the loop thread.
  void request(const char* interface, const char* method, GVariant* arguments,
               const std::string& token);
  void onResponse(guint32 response, GVariant* results);
  void onSignal(const char* path, const char* interface, const char* signal, GVariant* parameters);
  void advance(Step step);
  void fail();
  std::string nextToken();

  support::UniqueFd callForFd(const char* method, GVariant* parameters);

  glib::Object<GDBusConnection> connection_;
  glib::LoopThread loop_;
  guint signals_ = 0;
  std::string sender_;       // our unique name, as request paths spell it
  bool persistent_ = false;  // the portal keeps a consent with a restore token
  bool clipboardOffered_ = false;
  // The loop thread's own: the request waiting for its Response.
  unsigned tokens_ = 0;
  std::string request_;
  bool inFlight_ = false;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Step step_ = Step::kCreating;
  std::string sessionHandle_;
  std::optional<std::string> restoreToken_;
  bool clipboard_ = false;
};

}  // namespace qx::platform::wayland
