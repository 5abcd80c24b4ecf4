#pragma once

// A remote-desktop session of a Wayland compositor: the one way a program
// that is not the compositor may post keys into a Wayland session, and the
// way it reaches the session's clipboard without a window of its own.
//
// Two sources open one, with the same calls once it runs:
//   - GNOME's compositor API, org.gnome.Mutter.RemoteDesktop on the session
//     bus (mutter): no question asked; for a compositor no portal fronts;
//   - the desktop portal, org.freedesktop.portal.RemoteDesktop: the owner
//     consents in the portal's dialog once, and the restore token it hands
//     back lets later sessions start without asking (PortalRemoteDesktop.hpp).
//
// A session lives as long as its object (or until the compositor closes it):
// the compositor adds a virtual keyboard to the seat while it runs, and
// removes it, taking the keyboard focus along, when it ends, so a program
// keeps one for its whole run.
//
// The clipboard side is the compositor's selection: setSelection() offers
// MIME types, the compositor asks for the bytes of one type with a transfer
// (a serial) that selectionWrite() answers with a pipe to write into; the
// owner changes are reported as they happen. Handlers run on the session's
// own thread.
//
// Calls are safe from any thread; each waits at most a few seconds for the
// compositor.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/GlibDbus.hpp"
#include "support/Files.hpp"

namespace qx::platform::wayland {

// The selection as the compositor reports it after a change.
struct SelectionOwner {
  std::vector<std::string> mimeTypes;  // empty: nobody owns it
  bool ours = false;                   // this session set it
};

class RemoteDesktop {
 public:
  struct Handlers {
    std::function<void(const SelectionOwner&)> ownerChanged;
    // The compositor wants `mimeType` of our selection for transfer `serial`.
    std::function<void(const std::string& mimeType, uint32_t serial)> transfer;
  };

  virtual ~RemoteDesktop();
  RemoteDesktop(const RemoteDesktop&) = delete;
  RemoteDesktop& operator=(const RemoteDesktop&) = delete;

  // Set before the session starts; replaced handlers are not called again
  // once this returns.
  void setHandlers(Handlers handlers);

  // Started and not closed by the compositor since.
  bool running() const;
  // A key by its X key symbol, pressed or released. False when not posted.
  virtual bool notifyKeysym(uint32_t keysym, bool down) = 0;
  // Returns once every report the compositor sent before the call has been
  // handled.
  virtual void sync() = 0;

  // Whether the session carries the clipboard.
  virtual bool clipboard() const = 0;
  // Offers the MIME types (at least one) as the session's selection.
  virtual bool setSelection(const std::vector<std::string>& mimeTypes) = 0;
  // Withdraws the session's own selection: nobody owns it then.
  virtual bool unsetSelection() = 0;
  // The pipe to write transfer `serial`'s bytes into.
  virtual support::UniqueFd selectionWrite(uint32_t serial) = 0;
  virtual void selectionWriteDone(uint32_t serial, bool success) = 0;
  // The pipe to read the current owner's bytes of `mimeType` from.
  virtual support::UniqueFd selectionRead(const std::string& mimeType) = 0;

 protected:
  RemoteDesktop() = default;

  // For subclasses, from any thread.
  void ownerChanged(const SelectionOwner& owner);
  void transfer(const std::string& mimeType, uint32_t serial);
  void closed();
  void started();

 private:
  // Handlers run under it: they must not call setHandlers().
  std::mutex mutex_;
  Handlers handlers_;
  std::atomic<bool> running_ = false;
};

// A session through GNOME's compositor API.
class MutterRemoteDesktop final : public RemoteDesktop {
 public:
  // Whether the session bus has the compositor's remote-desktop service.
  static bool available();
  // Creates and starts a session with the clipboard on, calling `handlers`
  // from then on. Nothing when the compositor is not on the session bus or
  // refuses.
  static std::unique_ptr<MutterRemoteDesktop> start(Handlers handlers);
  ~MutterRemoteDesktop() override;

  bool notifyKeysym(uint32_t keysym, bool down) override;
  void sync() override;
  bool clipboard() const override { return clipboard_; }
  bool setSelection(const std::vector<std::string>& mimeTypes) override;
  bool unsetSelection() override;
  support::UniqueFd selectionWrite(uint32_t serial) override;
  void selectionWriteDone(uint32_t serial, bool success) override;
  support::UniqueFd selectionRead(const std::string& mimeType) override;

 private:
  MutterRemoteDesktop(glib::Object<GDBusConnection> connection, std::string path);
  void onSignal(const char* signal, GVariant* parameters);
  glib::Variant callSession(const char* method, GVariant* parameters,
                            const char* replyType = nullptr);
  support::UniqueFd callForFd(const char* method, GVariant* parameters);

  glib::Object<GDBusConnection> connection_;
  const std::string path_;
  glib::LoopThread loop_;
  guint subscription_ = 0;
  bool clipboard_ = false;
};

// The MIME types and options of a selection-owner report, from the options
// dictionary of either API ("mime-types"/"session-is-owner" or the portal's
// "mime_types"/"session_is_owner").
SelectionOwner selectionOwnerOf(GVariant* options, const char* typesKey, const char* oursKey);

// A pipe's read end from a reply carrying one handle ("(h)"), or an empty fd.
support::UniqueFd fdOfReply(GVariant* reply, GUnixFDList* fds);

}  // namespace qx::platform::wayland
