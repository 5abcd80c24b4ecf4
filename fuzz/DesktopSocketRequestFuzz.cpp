// One connection to the helper's desktop-control socket, from a peer it
// admits (this process), carrying the input; "@TOKEN@" in the input stands
// for the run's token so that requests get past the token check. The socket
// answers with at most one JSON object with an "ok".
// max_len: 270000
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "ChatScene.hpp"
#include "FuzzScratch.hpp"
#include "MainThread.hpp"
#include "crew-helper/DesktopBridge.hpp"
#include "crew-helper/native/DesktopControl.hpp"
#include "support/Files.hpp"
#include "support/Json.hpp"

namespace {

struct Bridge {
  Bridge()
      : bridge(qx::fuzz::scratchDirectory(), qx::fuzz::scratchDirectory() + "/owned",
               [] { return true; }, context()) {
    bridge.start();
  }
  ~Bridge() { bridge.stop(); }

  qx::helper::DesktopBridge::Context context() {
    qx::helper::DesktopBridge::Context c;
    c.mainQueue = &main.loop;
    c.information = &information;
    c.environment = &environment;
    return c;
  }

  qx::fuzz::MainThread main;
  qx::support::Json information = qx::support::Json::object();
  std::map<std::string, std::string> environment;
  qx::helper::DesktopBridge bridge;
};

std::string withToken(std::string text, const std::string& token) {
  static const std::string kPlaceholder = "@TOKEN@";
  for (size_t at = text.find(kPlaceholder); at != std::string::npos;
       at = text.find(kPlaceholder, at + token.size())) {
    text.replace(at, kPlaceholder.size(), token);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bridge bridge;
  const std::string request =
      withToken(std::string(reinterpret_cast<const char*>(data), size), bridge.bridge.token());

  const auto desktop = qx::fuzz::chatScene();
  qx::native::install(*desktop);

  qx::support::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, bridge.bridge.path().c_str(), bridge.bridge.path().size() + 1);
  if (client.get() < 0 ||
      ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::abort();
  }
  // libFuzzer's timer signal interrupts blocking calls (EINTR), and a send
  // may be cut short: both are retried, as the bridge's own loops do. The
  // bridge may stop reading (a request past its limit) and answer early, so
  // any other send failure only ends the sending.
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n =
        ::send(client.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(client.get(), SHUT_WR);
  std::string answer;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream, or the bridge's close resetting the connection: either
    // comes only once the request has run to its end.
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  client.reset();
  // Only now may the desktop the request used go away.
  qx::native::uninstall();

  if (answer.empty()) return 0;  // a read the bridge gave up on gets no answer
  const auto parsed = qx::support::parseJson(answer);
  if (!parsed.is_object()) std::abort();
  const auto ok = parsed.find("ok");
  // Most answers say true or false; restore and focus_window say 1 or 0.
  if (ok == parsed.end() || !(ok->is_boolean() || *ok == 0 || *ok == 1)) std::abort();
  return 0;
}
