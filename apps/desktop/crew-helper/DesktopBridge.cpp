#include "crew-helper/DesktopBridge.hpp"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "crew-helper/BundleKeys.hpp"
#include "crew-helper/Frames.hpp"
#include "crew-helper/OwnedRegistry.hpp"
#include "crew-helper/Protocol.hpp"
#include "crew-helper/Refusal.hpp"
#include "crew-helper/native/Codes.hpp"
#include "crew-helper/native/Native.h"
#include "support/Crypto.hpp"

namespace qx::helper {

using support::Json;

namespace {

constexpr std::string_view kSenderRandomness = "sender_randomness";
constexpr std::string_view kQualificationLauncherMissing = "qualification_launcher_missing";
constexpr std::string_view kSenderDirectory = "sender_directory";
constexpr std::string_view kSenderSocket = "sender_socket";
constexpr std::string_view kSenderBind = "sender_bind";

constexpr const char* kBase = "/tmp";
constexpr const char* kDirectoryPrefix = "/qx-team-";
constexpr const char* kSocketName = "/bridge.sock";
constexpr const char* kQualification = "QX_TEAM_QUALIFICATION";
constexpr const char* kTmpDir = "TMPDIR";
constexpr std::string_view kQualificationTmpPrefix = "/private/tmp/";
constexpr size_t kTokenBytes = 32;
constexpr size_t kDirectoryTokenPrefix = 16;
constexpr int kMaximumAncestry = 32;
constexpr size_t kReadSize = 4096;

using native::key::kBundle;
using native::key::kCmd;
using native::key::kMaterialRoot;
using native::key::kPrompt;

// The server's own refusals; the desktop-control ones come from native/Codes.hpp.
constexpr std::string_view kUnauthorized = "unauthorized";
constexpr std::string_view kDesktopControlRequired = "desktop_control_required";
constexpr std::string_view kNativeBadOutput = "native_bad_output";

// The two commands that act on no application.
bool needsBundle(std::string_view command) {
  return command != native::command::kTrusted && command != native::command::kSideState;
}

Json refusal(std::string_view code) {
  return Json{{native::key::kOk, false}, {native::key::kError, code}};
}

// Equal texts, compared in time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void writeReply(int connection, const std::string& reply) {
  const char* data = reply.data();
  size_t left = reply.size();
  while (left > 0) {
    const ssize_t n = ::send(connection, data, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

DesktopBridge::DesktopBridge(std::string materialRoot, std::string ownedRegistry,
                             std::function<bool()> authorized, Context context)
    : materialRoot_(std::move(materialRoot)),
      ownedRegistry_(std::move(ownedRegistry)),
      authorized_(std::move(authorized)),
      mainQueue_(context.mainQueue),
      request_(context.request ? context.request : &qx_native_muse_request),
      release_(context.release ? context.release : &qx_native_muse_free) {
  try {
    const support::Bytes random = support::randomBytes(kTokenBytes);
    token_ = support::hexLower(random.data(), random.size());
  } catch (const std::exception&) {
    throw Refusal(kSenderRandomness);
  }

  std::string base = kBase;
  const auto own = [&](const char* name) -> const std::string* {
    if (!context.environment) return nullptr;
    const auto found = context.environment->find(name);
    return found == context.environment->end() ? nullptr : &found->second;
  };
  const std::string* qualification = own(kQualification);
  if (context.information && isTrue(*context.information, info::kQualificationBridge) &&
      qualification && *qualification == "1") {
    const std::string* tmp = own(kTmpDir);
    if (!tmp || tmp->substr(0, kQualificationTmpPrefix.size()) != kQualificationTmpPrefix) {
      throw Refusal(kQualificationLauncherMissing);
    }
    base = *tmp;
  }
  directory_ = base + kDirectoryPrefix + std::to_string(::getpid()) + "-" +
               token_.substr(0, kDirectoryTokenPrefix);
  path_ = directory_ + kSocketName;

  if (::mkdir(directory_.c_str(), 0700) != 0) throw Refusal(kSenderDirectory);
  const auto fail = [this](std::string_view why) {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    ::unlink(path_.c_str());
    ::rmdir(directory_.c_str());
    throw Refusal(why);
  };
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (listener_ < 0 || path_.size() + 1 > kMaximumPath ||
      path_.size() + 1 > sizeof address.sun_path) {
    fail(kSenderSocket);
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path_.c_str(), 0600) != 0 || ::listen(listener_, kBacklog) != 0) {
    fail(kSenderBind);
  }
}

DesktopBridge::~DesktopBridge() { stop(); }

void DesktopBridge::start() {
  std::lock_guard lock(mutex_);
  if (stopped_ || acceptor_.joinable()) return;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void DesktopBridge::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // Wakes a blocked accept, and a connection waiting for its client.
    ::shutdown(listener_, SHUT_RDWR);
    if (serving_ >= 0) ::shutdown(serving_, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  listener_ = -1;
  ::unlink(path_.c_str());
  ::rmdir(directory_.c_str());
}

void DesktopBridge::acceptLoop() {
  for (;;) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of resources for now: try again shortly rather than end the server.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;  // the listener was shut down
    }
    {
      std::lock_guard lock(mutex_);
      if (stopped_) {
        ::close(connection);
        return;
      }
      serving_ = connection;
    }
    serve(connection);
    std::lock_guard lock(mutex_);
    serving_ = -1;
    ::close(connection);
  }
}

void DesktopBridge::serve(int connection) {
  const timeval timeout{kTimeoutSeconds, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  Json reply = refusal(kUnauthorized);
  if (ownedPeer(connection)) {
    std::string request;
    bool tooLong = false;
    for (;;) {
      char buffer[kReadSize];
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // a read error or 3 s of silence: no reply at all
      if (n == 0) break;
      request.append(buffer, static_cast<size_t>(n));
      if (request.size() > kMaximumRequest) {
        tooLong = true;
        break;
      }
    }
    if (!tooLong) {
      Json parsed;  // stays null when the bytes are not a JSON object
      try {
        parsed = object(request);
      } catch (const std::exception&) {
      }
      reply = answer(std::move(parsed));
    }
  }
  const std::string text = reply.dump();
  if (text.size() <= kMaximumResponse) writeReply(connection, text);
}

// The reply to a request already read (null when it was not a JSON object).
Json DesktopBridge::answer(Json request) {
  if (!request.is_object()) return refusal(kUnauthorized);
  const auto token = request.find(key::kToken);
  if (token == request.end() || !token->is_string() ||
      !sameSecret(token->get_ref<const std::string&>(), token_)) {
    return refusal(kUnauthorized);
  }
  const auto inner = request.find(key::kRequest);
  if (inner == request.end() || !inner->is_object()) return refusal(kUnauthorized);
  Json desktopRequest = std::move(*inner);
  const auto cmd = desktopRequest.find(kCmd);
  if (cmd == desktopRequest.end() || !cmd->is_string()) return refusal(kUnauthorized);
  const std::string command = cmd->get<std::string>();
  if (!native::isCommand(command)) return refusal(native::error::kUnsupportedNativeCommand);
  if (needsBundle(command)) {
    const auto bundle = desktopRequest.find(kBundle);
    const std::string name = bundle != desktopRequest.end() && bundle->is_string()
                                 ? bundle->get<std::string>()
                                 : std::string();
    if (!native::isSupportedBundle(name)) return refusal(native::error::kUnsupportedBundle);
  }

  try {
    return mainQueue_->sync([&]() -> Json {
      if (!authorized_()) return refusal(kDesktopControlRequired);
      // Whatever the client said, attachments come only from the material
      // root and the system prompt is never shown from here.
      desktopRequest[kMaterialRoot] = materialRoot_;
      desktopRequest[kPrompt] = false;
      const std::string text = desktopRequest.dump();
      char* raw = request_(text.c_str());
      if (raw == nullptr) return refusal(kUnauthorized);
      Json result;
      try {
        result = object(raw);
      } catch (const std::exception&) {
        result = refusal(kNativeBadOutput);
      }
      release_(raw);
      return result;
    });
  } catch (const std::exception&) {
    return refusal(kUnauthorized);
  }
}

bool DesktopBridge::ownedPeer(int connection) const {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
      peer.uid != ::geteuid() || peer.pid <= 0) {
    return false;
  }
  const pid_t helper = ::getpid();
  int32_t examined = peer.pid;
  for (int i = 0; i < kMaximumAncestry; ++i) {
    if (examined == helper) return true;
    const auto live = liveProcess(examined);
    if (!live || live->parentPid < 2 || live->parentPid == examined) break;
    examined = live->parentPid;
  }

  const auto contents = readOwnedRegistry(ownedRegistry_, /*requireRegular=*/true);
  const auto self = liveProcess(helper);
  if (!contents || !self) return false;
  return registersLive(*contents, self->identity, peer.pid);
}

}  // namespace qx::helper
