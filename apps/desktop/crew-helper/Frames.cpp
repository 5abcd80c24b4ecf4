#include "crew-helper/Frames.hpp"

#include <algorithm>
#include <cerrno>

#include "crew-helper/Protocol.hpp"
#include "crew-helper/Refusal.hpp"

namespace qx::helper {

namespace {
constexpr size_t kReadSize = 4096;
}

std::optional<std::string> Frames::read(size_t limit) {
  size_t searched = 0;  // bytes of pending_ already known to hold no line feed
  size_t lineFeed = pending_.find('\n');
  while (lineFeed == std::string::npos) {
    if (pending_.size() > limit) throw Refusal(reason::kFrameTooLarge);
    const size_t room = std::min(limit + 1 - pending_.size(), kReadSize);
    char buffer[kReadSize];
    ssize_t n;
    do {
      n = ::read(handle_, buffer, room);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw Refusal(reason::kPipeReadFailed);
    if (n == 0) {
      if (pending_.empty()) return std::nullopt;
      throw Refusal(reason::kIncompleteFrame);
    }
    searched = pending_.size();
    pending_.append(buffer, static_cast<size_t>(n));
    lineFeed = pending_.find('\n', searched);
  }
  if (lineFeed > limit) throw Refusal(reason::kFrameTooLarge);
  std::string frame = pending_.substr(0, lineFeed);
  pending_.erase(0, lineFeed + 1);
  return frame;
}

support::Json object(std::string_view bytes) {
  support::Json value = support::parseJson(bytes);
  if (!value.is_object()) throw Refusal(reason::kInvalidFrame);
  return value;
}

void write(const support::Json& value, int fd) {
  std::string frame = support::writeJson(value);
  if (frame.size() > kMaximumResponse) throw Refusal(reason::kResponseTooLarge);
  frame.push_back('\n');
  // One call hands the whole frame over; only a call cut short by a signal
  // leaves a remainder, which must follow or the channel would be corrupt.
  const char* data = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Refusal(reason::kPipeWriteFailed);
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace qx::helper
