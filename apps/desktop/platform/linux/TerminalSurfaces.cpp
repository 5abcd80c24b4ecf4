/*
 * Shows an alert as text on the terminal and reads the owner's choice as a typed button name.
 * runModal opens the terminal anew for each alert, passes the alert's texts through
 * terminalVisible before printing, and waits in readLine, where the stop descriptor can end the
 * wait. An empty result means that no button was chosen, whatever the cause.
 */
#include "platform/linux/TerminalSurfaces.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "support/Files.hpp"
#include "support/Text.hpp"

namespace qx::platform {

namespace {

constexpr int kAttempts = 3;

// One line typed at the terminal, without its line end; nothing at end of
// input, when the terminal hangs up, or once `stopFd` is readable.
std::optional<std::string> readLine(int fd, int stopFd) {
  std::string line;
  char c;
  for (;;) {
    // Waiting in poll, not in read, lets `stopFd` end a wait for typing.
    pollfd waits[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int ready = ::poll(waits, stopFd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Checked before the terminal, so a stop wins over a line typed at the same moment.
    if (stopFd >= 0 && waits[1].revents != 0) return std::nullopt;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;  // hung up
    if (n == 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    // Characters past 4096 are dropped but still read up to the line feed, so the excess does not
    // become the next answer.
    if (line.size() < 4096) line.push_back(c);
  }
}

}  // namespace

std::string terminalVisible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\t') {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      out.push_back('^');
      // Flipping bit 0x40 gives the caret letter: ESC 0x1B becomes 0x5B "[", and DEL 0x7F becomes
      // 0x3F "?".
      out.push_back(static_cast<char>(c ^ 0x40));
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // UTF-8 encodes U+0080 to U+009F as C2 80 to C2 9F. The pair C2 9B becomes one replacement
      // character, and the extra step skips its second byte; C2 A0 passes unchanged.
      out += "\uFFFD";
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::optional<size_t> TerminalSurfaces::runModal(const Alert& alert) {
  support::UniqueFd tty(::open(terminal_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty || alert.buttons.empty()) return std::nullopt;
  if (stopFd_ >= 0) {
    pollfd stop{stopFd_, POLLIN, 0};
    // A zero timeout only looks: if the stop has already been asked for, the alert is not even
    // printed.
    if (::poll(&stop, 1, 0) > 0) return std::nullopt;
  }
  std::string shown = "\n" + terminalVisible(alert.message) + "\n\n" +
                      terminalVisible(alert.informativeText) + "\n";
  if (!alert.accessoryText.empty()) shown += "\n" + terminalVisible(alert.accessoryText) + "\n";
  std::string choices;
  for (const auto& button : alert.buttons)
    choices += (choices.empty() ? "" : " | ") + terminalVisible(button);
  try {
    support::writeAll(tty.get(), shown);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      support::writeAll(tty.get(), "\nType a button name [" + choices + "]: ");
      const auto line = readLine(tty.get(), stopFd_);
      if (!line) return std::nullopt;
      const std::string typed = support::text::lower(support::text::trim(*line));
      for (size_t i = 0; i < alert.buttons.size(); ++i) {
        // Case and surrounding spaces in the typed text do not matter, so " ALLOW " picks "Allow".
        // If two labels differ only in case, the first wins. A blank or unknown name uses up an
        // attempt.
        if (typed == support::text::lower(alert.buttons[i])) return i;
      }
    }
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

}  // namespace qx::platform
