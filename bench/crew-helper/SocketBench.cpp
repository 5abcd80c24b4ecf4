// "trusted" round trips through the desktop bridge socket (owned-peer check,
// token, command table, the main queue, the C entry point), one connection
// per request, beside the same traffic through a unix-socket echo server.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "SocketClient.hpp"
#include "common/RatioMain.hpp"
#include "crew-helper/DesktopBridge.hpp"
#include "crew-helper/native/DesktopControl.hpp"
#include "platform/linux/LinuxDesktop.hpp"
#include "support/Json.hpp"

namespace {

using qx::helper::testing::askSocket;

// Reads each request to its end and writes it back, one connection at a time.
class EchoServer {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns.
  EchoServer() {
    std::string dir = "/tmp/qx-echo-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::exit(1);
    directory_ = dir;
    path_ = directory_ + "/echo.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated; at 29
    // characters it fits well within the field.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
      std::exit(1);
    }
    thread_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown makes accept4 fail, which is how this thread ends.
        if (connection < 0) return;
        std::string request;
        char buffer[4096];
        // recv returns 0 only once the client has shut down its sending side; a client that waits
        // for the reply without doing so would block both ends.
        ssize_t n;
        while ((n = ::recv(connection, buffer, sizeof buffer, 0)) > 0) request.append(buffer, n);
        ::send(connection, request.data(), request.size(), MSG_NOSIGNAL);
        ::close(connection);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    // Join before closing, so that the thread never calls accept4 on a descriptor number already
    // closed or reused.
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
    ::rmdir(directory_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string directory_, path_;
  int listener_ = -1;
  std::thread thread_;
};

// The bridge as the helper runs it, with the Linux desktop installed behind
// the C entry point and a main queue of its own.
class Bridge {
 public:
  Bridge() {
    qx::native::install(desktop_);
    // The queue needs a thread of its own because the benchmark's thread blocks in askSocket while
    // a request is handled.
    main_ = std::thread([this] { mainQueue_.run(); });
    // The context holds pointers to members, so they must outlive the bridge; bridge_ is declared
    // last and is therefore destroyed first.
    bridge_ = std::make_unique<qx::helper::DesktopBridge>(
        "/tmp/materials", "/nonexistent/owned.jsonl", [] { return true; },
        qx::helper::DesktopBridge::Context{&mainQueue_, &information_, &environment_});
    bridge_->start();
  }
  ~Bridge() {
    // Set-up is undone in reverse: the bridge stops while the queue still runs, the queue's thread
    // is joined, and only then is the desktop uninstalled.
    bridge_->stop();
    mainQueue_.stop();
    main_.join();
    qx::native::uninstall();
  }
  const qx::helper::DesktopBridge& get() const { return *bridge_; }

 private:
  qx::platform::LinuxDesktop desktop_;
  qx::support::MainLoop mainQueue_;
  std::thread main_;
  qx::support::Json information_ = qx::support::Json::object();
  std::map<std::string, std::string> environment_;
  std::unique_ptr<qx::helper::DesktopBridge> bridge_;
};

std::string trustedRequest(const std::string& token) {
  return qx::support::writeJson(
      qx::support::Json{{"token", token}, {"request", {{"cmd", "trusted"}}}});
}

void BM_TrustedThroughBridge(benchmark::State& state) {
  Bridge bridge;
  const std::string request = trustedRequest(bridge.get().token());
  for (auto _ : state) {
    const std::string reply = askSocket(bridge.get().path(), request);
    if (reply.find("signed-app-native") == std::string::npos)
      state.SkipWithError("no trusted reply");
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time, since the work runs on other threads than the benchmark's own.
BENCHMARK(BM_TrustedThroughBridge)->UseRealTime();

void BM_EchoServerFloor(benchmark::State& state) {
  EchoServer server;
  // The echo server checks no token, so these 64 letters only set the request's size.
  const std::string request = trustedRequest(std::string(64, 'a'));
  for (auto _ : state) {
    const std::string reply = askSocket(server.path(), request);
    if (reply.size() != request.size()) state.SkipWithError("echo lost bytes");
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoServerFloor)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qx::bench::runWithRatios(
      argc, argv, {{"BM_TrustedThroughBridge/real_time", "BM_EchoServerFloor/real_time"}});
}
