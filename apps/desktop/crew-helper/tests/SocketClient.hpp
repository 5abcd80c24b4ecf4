#pragma once

// A desktop bridge client: one request per connection, half-closed after
// sending, the reply read to the end.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qx::helper::testing {

// What one connection came to: the reply read up to the server's end, and
// the error that cut it short (0 when the server ended it cleanly).
struct Exchange {
  bool connected = false;
  std::string reply;
  int sendError = 0;
  int receiveError = 0;
};

inline Exchange socketExchange(const std::string& path, const std::string& payload,
                         bool halfClose = true) {
  Exchange result;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return result;
  }
  result.connected = true;
  size_t sent = 0;
  while (sent < payload.size()) {
    const ssize_t n = ::send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result.sendError = n < 0 ? errno : 0;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  if (halfClose) ::shutdown(fd, SHUT_WR);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result.receiveError = errno;
    if (n <= 0) break;
    result.reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return result;
}

// The reply text, or "" when the server closed without one; nothing usable
// when the connection failed ("<no connection>").
inline std::string askSocket(const std::string& path, const std::string& payload,
                             bool halfClose = true) {
  const Exchange result = socketExchange(path, payload, halfClose);
  return result.connected ? result.reply : "<no connection>";
}

}  // namespace qx::helper::testing
