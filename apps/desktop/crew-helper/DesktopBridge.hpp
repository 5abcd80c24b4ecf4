#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/Json.hpp"
#include "support/Queues.hpp"

namespace qx::helper {

// The private local socket through which the team engine and the processes
// it starts ask for desktop control. A connection is served only when its
// peer runs as the same user and descends from the helper (in the process
// tree or through the owned-process registry), knows the per-run token,
// names one of the admitted commands and applications, and the consent file
// grants desktop control; the request then runs through
// qx_native_muse_request in order with the main queue (on this thread while
// the main queue is idle, else on its thread). One request per connection,
// one connection at a time; a connection has kTimeoutSeconds to send its
// request. Whatever the client sends after its answer is read and dropped in
// the background (a close with unread bytes would reset the client's
// connection and lose the answer), never holding up the next connection.
class DesktopBridge {
 public:
  // The longest socket path with its NUL byte.
  static constexpr size_t kMaximumPath = 104;
  static constexpr int kBacklog = 8;
  static constexpr size_t kMaximumRequest = 262144;
  // How long a client has to send its whole request, from its connection
  // being taken; and how long writing the reply may take.
  static constexpr int kTimeoutSeconds = 3;
  // After its answer (or the end without one), what a client still sends is
  // read and dropped, so that closing never resets its connection: until it
  // ends, falls silent this long, has sent this much, or kTimeoutSeconds.
  static constexpr double kDrainQuietSeconds = 1.0;
  static constexpr size_t kDrainLimit = 16 * 1024 * 1024;
  // Connections draining at once (beyond this, the oldest is closed).
  static constexpr size_t kDrainingConnections = 64;

  // What the bridge is made from besides its three arguments: the main
  // queue the desktop work runs on, the helper's bundle dictionary and own
  // environment (the qualification mode puts the socket under TMPDIR).
  struct Context {
    support::MainLoop* mainQueue = nullptr;
    const support::Json* information = nullptr;
    const std::map<std::string, std::string>* environment = nullptr;
    // The desktop-control entry point and its release (tests may watch what
    // reaches it).
    char* (*request)(const char*) = nullptr;  // qx_native_muse_request
    void (*release)(char*) = nullptr;         // qx_native_muse_free
  };

  // Makes the token, the private directory and the listening socket. Throws
  // Refusal "sender_randomness", "qualification_launcher_missing",
  // "sender_directory", "sender_socket" or "sender_bind" (leaving nothing
  // behind).
  DesktopBridge(std::string materialRoot, std::string ownedRegistry,
                std::function<bool()> authorized, Context context);
  ~DesktopBridge();
  DesktopBridge(const DesktopBridge&) = delete;
  DesktopBridge& operator=(const DesktopBridge&) = delete;

  const std::string& directory() const { return directory_; }
  const std::string& path() const { return path_; }
  const std::string& token() const { return token_; }

  // Starts the accept loop on a thread of its own.
  void start();

  // Shuts the listener (and a connection being served) down, waits for the
  // accept loop, removes the socket file and the directory. Idempotent; not
  // for the main queue's thread (a request in progress may be waiting for it).
  void stop();

 private:
  class Drain;

  void acceptLoop();
  // Answers one connection; true when its client had ended its side (so
  // nothing is left to drain).
  bool serve(int connection);
  bool ownedPeer(int connection) const;
  support::Json answer(support::Json request);

  std::string materialRoot_;
  std::string ownedRegistry_;
  std::function<bool()> authorized_;
  support::MainLoop* mainQueue_;
  char* (*request_)(const char*);
  void (*release_)(char*);
  std::string token_;
  std::string directory_;
  std::string path_;
  int listener_ = -1;
  std::thread acceptor_;
  std::unique_ptr<Drain> drain_;
  std::mutex mutex_;
  int serving_ = -1;  // the connection being served, shut down by stop()
  bool stopped_ = false;
};

}  // namespace qx::helper
