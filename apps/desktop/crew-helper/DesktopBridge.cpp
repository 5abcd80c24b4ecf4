/*
 * Serves one JSON request per connection on a Unix socket and passes admitted ones to a native
 * entry point. The constructor makes the token, directory and listener, and start() begins the
 * accept thread. That thread hands one connection at a time to serve(), which checks the peer and
 * reads to the client's half-close; answer() then checks token, command and bundle and makes the
 * call in the main queue's order. Connections whose client may still be sending go to Drain, which
 * closes them on its own thread. mutex_ guards serving_ and stopped_, through which stop()
 * interrupts the accept thread.
 */
#include "crew-helper/DesktopBridge.hpp"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "crew-helper/BundleKeys.hpp"
#include "crew-helper/Frames.hpp"
#include "crew-helper/OwnedRegistry.hpp"
#include "crew-helper/Protocol.hpp"
#include "crew-helper/Refusal.hpp"
#include "crew-helper/native/Codes.hpp"
#include "crew-helper/native/Native.h"
#include "support/Crypto.hpp"
#include "support/Files.hpp"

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
// Counted in hex digits: 32 random bytes give a 64-digit token, and its first 16 digits also name
// the directory. The other 48 never appear in the path.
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
  // CRYPTO_memcmp needs equal lengths, so a different size returns at once; only the content is
  // compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

using Clock = std::chrono::steady_clock;

// Waits until the descriptor can be read (or written); false at `deadline`
// or on an error. A hang-up counts as readable: the read tells.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounding up keeps a remaining 0.4 ms as 1 ms; rounding down would make it 0 and report the
    // deadline too early. A wait over 60000 ms is cut into slices that fit poll's int, and the
    // loop polls again after an empty slice.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd wanted{fd, events, 0};
    const int n = ::poll(&wanted, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// How reading a request ended: the client closed its sending side, the size limit was passed, or
// an error or the deadline came first. serve() replies to the first two and stays silent on the
// third.
enum class Read { kWhole, kTooLong, kFailed };

// The request, up to the client's half-close, within the deadline.
Read readRequest(int connection, Clock::time_point deadline, std::string& request) {
  char buffer[kReadSize];
  for (;;) {
    // MSG_DONTWAIT keeps recv from blocking, so the waiting happens in waitFor, which knows the
    // deadline.
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno) && waitFor(connection, POLLIN, deadline)) continue;
      return Read::kFailed;
    }
    if (n == 0) return Read::kWhole;
    request.append(buffer, static_cast<size_t>(n));
    // Checked after appending, so the string can exceed the limit by at most one 4096-byte read
    // before the request is given up.
    if (request.size() > DesktopBridge::kMaximumRequest) return Read::kTooLong;
  }
}

void writeReply(int connection, const std::string& reply, Clock::time_point deadline) {
  const char* data = reply.data();
  size_t left = reply.size();
  while (left > 0) {
    // MSG_NOSIGNAL turns a vanished client into an EPIPE error; without it SIGPIPE would by
    // default end the whole process.
    const ssize_t n = ::send(connection, data, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno) && waitFor(connection, POLLOUT, deadline)) continue;
      return;
    }
    if (n == 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

// Reads and drops what answered clients still send, on a thread of its own,
// and closes each connection once its client has ended, fallen silent, sent
// too much or taken too long.
class DesktopBridge::Drain {
 public:
  Drain() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Drain() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wakeUp();
    thread_.join();
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // Takes the connection over (and closes it).
  void add(int connection) {
    {
      std::lock_guard lock(mutex_);
      // Without the eventfd the loop could not be woken to notice the descriptor, and once
      // stopping it takes no more. In both cases the connection stays with this call, which closes
      // it below.
      if (!stopping_ && wake_) {
        incoming_.push_back(connection);
        connection = -1;
      }
    }
    if (connection >= 0) {
      ::close(connection);
      return;
    }
    wakeUp();
  }

 private:
  struct Draining {
    int fd;
    Clock::time_point quietUntil;
    Clock::time_point until;
    size_t bytes = 0;
  };

  void wakeUp() {
    // The eventfd adds up its writes, so several wake-ups before the loop runs merge into one; the
    // loop then takes all of incoming_ at once.
    const uint64_t one = 1;
    if (wake_) {
      [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }
  }

  // Reads what is there; false once the connection is to be closed.
  static bool take(Draining& d, Clock::time_point now) {
    // The bytes are thrown away, so all connections can share one buffer, and 64 KiB stays off the
    // stack. With 16 reads a round, one busy client gets at most 1 MiB before the others have
    // their turn.
    static thread_local char buffer[65536];
    // A fair share per round; the rest waits for the next one.
    for (int round = 0; round < 16; ++round) {
      const ssize_t n = ::recv(d.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) return errno == EINTR || wouldBlock(errno);
      if (n == 0) return false;
      d.bytes += static_cast<size_t>(n);
      // Only arriving bytes push the quiet limit back. The overall limit `until` is never moved,
      // so a client that trickles data is still closed when it is reached.
      d.quietUntil = now + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(kDrainQuietSeconds));
      if (d.bytes > kDrainLimit) return false;
    }
    return true;
  }

  void loop() {
    std::vector<Draining> open;
    std::vector<pollfd> fds;
    for (;;) {
      const auto now = Clock::now();
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        for (const int fd : incoming_) {
          open.push_back({fd,
                          now + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(kDrainQuietSeconds)),
                          now + std::chrono::seconds(kTimeoutSeconds)});
        }
        incoming_.clear();
      }
      // New connections are appended and the rebuild below keeps their order, so the front is
      // always the oldest.
      while (open.size() > kDrainingConnections) {
        ::close(open.front().fd);
        open.erase(open.begin());
      }
      // Slot 0 belongs to the eventfd, so open[i] is matched by fds[i + 1] further down. open must
      // not change between here and that loop.
      fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
      auto next = Clock::time_point::max();
      for (const Draining& d : open) {
        fds.push_back({d.fd, POLLIN, 0});
        next = std::min({next, d.quietUntil, d.until});
      }
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        // Sleeps until the earliest limit of any connection. A limit already past gives 0, an
        // immediate poll; with no connections the timeout stays -1 and only a wake-up ends the
        // wait.
        timeout = static_cast<int>(std::clamp<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 0, 60000));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        // Reading sets the counter back to zero. Left unread, it would keep the eventfd readable
        // and make every later poll return at once.
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
      }
      const auto after = Clock::now();
      std::vector<Draining> kept;
      kept.reserve(open.size());
      for (size_t i = 0; i < open.size(); ++i) {
        Draining& d = open[i];
        bool keep = true;
        if (fds[i + 1].revents != 0) keep = take(d, after);
        if (keep && (after >= d.quietUntil || after >= d.until)) keep = false;
        if (keep) {
          kept.push_back(d);
        } else {
          ::close(d.fd);
        }
      }
      open.swap(kept);
    }
    for (const Draining& d : open) ::close(d.fd);
    // Descriptors that add() queued after the last pass never reached `open`, so they are closed
    // from incoming_ here.
    std::lock_guard lock(mutex_);
    for (const int fd : incoming_) ::close(fd);
    incoming_.clear();
  }

  support::UniqueFd wake_;
  std::mutex mutex_;
  std::vector<int> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

// The order matters: the token comes first because the directory name uses part of it, and the
// socket path depends on the directory. A null request or release in the context selects the
// native functions.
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
  // Both the bundle's flag and the environment variable are needed; either one alone leaves the
  // socket under /tmp.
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

  // mkdir fails if anything already has this name, so a directory somebody else prepared is
  // refused, not adopted.
  if (::mkdir(directory_.c_str(), 0700) != 0) throw Refusal(kSenderDirectory);
  // Always throws, and the code after each call relies on that. It has to clean up itself because
  // the destructor does not run when a constructor throws.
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
  // The extra 1 is the NUL byte: a path of 103 characters fits the limit of 104, one of 104 does
  // not.
  if (listener_ < 0 || path_.size() + 1 > kMaximumPath ||
      path_.size() + 1 > sizeof address.sun_path) {
    fail(kSenderSocket);
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  // Clients cannot connect before listen, so the socket file has mode 0600 by the time the first
  // one can.
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path_.c_str(), 0600) != 0 || ::listen(listener_, kBacklog) != 0) {
    fail(kSenderBind);
  }
}

DesktopBridge::~DesktopBridge() { stop(); }

void DesktopBridge::start() {
  std::lock_guard lock(mutex_);
  if (stopped_ || acceptor_.joinable()) return;
  // Created before the thread starts, because acceptLoop uses drain_ without checking it. A second
  // start(), or one after stop(), does nothing.
  drain_ = std::make_unique<Drain>();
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
  // Joined without the lock, since acceptLoop needs mutex_ to finish. The drain goes only
  // afterwards, as the loop may still call add(), and so does the listener, whose number could
  // otherwise be reused while accept4 is given it.
  if (acceptor_.joinable()) acceptor_.join();
  drain_.reset();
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
      // stop() may have run between accept4 and this lock, when serving_ was still -1 and it had
      // no connection to shut down. Checking here keeps such a connection from being served and
      // delaying the join.
      if (stopped_) {
        ::close(connection);
        return;
      }
      serving_ = connection;
    }
    const bool ended = serve(connection);
    std::lock_guard lock(mutex_);
    // Cleared under the same lock and before the descriptor is closed or handed over, so stop()
    // cannot shut down a number that has since been reused.
    serving_ = -1;
    if (ended || stopped_) {
      ::close(connection);  // nothing more can come
    } else {
      // The answer is all the client gets: it sees the end of it now.
      ::shutdown(connection, SHUT_WR);
      drain_->add(connection);
    }
  }
}

bool DesktopBridge::serve(int connection) {
  const auto deadline = Clock::now() + std::chrono::seconds(kTimeoutSeconds);
  // The default answer: it goes out unchanged to a peer that is not ours and to a request over the
  // limit. Both leave `ended` false, because unread bytes may remain.
  Json reply = refusal(kUnauthorized);
  bool ended = false;
  if (ownedPeer(connection)) {
    std::string request;
    const Read read = readRequest(connection, deadline, request);
    // A read error, or no whole request by the deadline: no reply at all.
    if (read == Read::kFailed) return false;
    if (read == Read::kWhole) {
      ended = true;
      Json parsed;  // stays null when the bytes are not a JSON object
      try {
        parsed = object(request);
      } catch (const std::exception&) {
      }
      reply = answer(std::move(parsed));
    }
  }
  const std::string text = reply.dump();
  // A reply over the limit is not cut short but left out, so the client sees the connection end
  // without any bytes. Writing gets a deadline of its own, as the native call may have used up the
  // first.
  if (text.size() <= kMaximumResponse) {
    writeReply(connection, text, Clock::now() + std::chrono::seconds(kTimeoutSeconds));
  }
  return ended;
}

// The reply to a request already read (null when it was not a JSON object).
Json DesktopBridge::answer(Json request) {
  // Runs from cheap checks to costly ones. A bad shape, a wrong token and a missing command give
  // the same refusal, so a caller cannot tell which one failed; more specific codes come only
  // after the token has matched.
  if (!request.is_object()) return refusal(kUnauthorized);
  const auto token = request.find(key::kToken);
  if (token == request.end() || !token->is_string() ||
      !sameSecret(token->get_ref<const std::string&>(), token_)) {
    return refusal(kUnauthorized);
  }
  const auto inner = request.find(key::kRequest);
  if (inner == request.end() || !inner->is_object()) return refusal(kUnauthorized);
  // Only the inner object goes on; the token and other outer fields stay behind and do not reach
  // the native call.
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
    return mainQueue_->syncInPlace([&]() -> Json {
      // Asked inside the queued work, just before the native call, so consent withdrawn while the
      // request waited for its turn still counts.
      if (!authorized_()) return refusal(kDesktopControlRequired);
      // Whatever the client said, attachments come only from the material
      // root and the system prompt is never shown from here.
      desktopRequest[kMaterialRoot] = materialRoot_;
      desktopRequest[kPrompt] = false;
      const std::string text = desktopRequest.dump();
      // The returned text must go back through release_. The inner catch makes sure of that: a
      // parse error becomes a refusal instead of skipping the release.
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
    // An exception escaping the accept thread's function would terminate the process, so whatever
    // the block above throws ends as a refusal.
    return refusal(kUnauthorized);
  }
}

// Accepts a peer of the same user in two ways: the helper is found among its ancestors, or the
// owned-process registry vouches for it.
bool DesktopBridge::ownedPeer(int connection) const {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
      peer.uid != ::geteuid() || peer.pid <= 0) {
    return false;
  }
  const pid_t helper = ::getpid();
  int32_t examined = peer.pid;
  // Climbs one parent per pass. With helper 800, child 850 and peer 900, `examined` is 900, 850,
  // then 800, which matches. A parent below 2 means the top of the tree, and the bound of 32 ends
  // the climb if processes change meanwhile.
  for (int i = 0; i < kMaximumAncestry; ++i) {
    if (examined == helper) return true;
    const auto live = liveProcess(examined);
    if (!live || live->parentPid < 2 || live->parentPid == examined) break;
    examined = live->parentPid;
  }

  // The climb misses a process whose starter has exited, because it then gets a new parent. The
  // registry covers that case, looked up with the helper's own identity and the peer's pid.
  const auto contents = readOwnedRegistry(ownedRegistry_, /*requireRegular=*/true);
  const auto self = liveProcess(helper);
  if (!contents || !self) return false;
  return registersLive(*contents, self->identity, peer.pid);
}

}  // namespace qx::helper
