#pragma once

#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/Json.hpp"

namespace qx::helper {

// Reads newline-framed input from one descriptor: a frame is the bytes
// before a line feed (0x0A), which is not part of it. Bytes that arrive after
// a frame stay in `pending` for the next call. One reader per descriptor; not
// shared between threads. Does not own the descriptor.
class Frames {
 public:
  explicit Frames(int handle) : handle_(handle) {}

  // The next frame, or nothing at a clean end of input (end right after a
  // line feed, or no input at all). An empty line is an empty frame.
  //
  // Reads at most 4096 bytes at a time and never more than `limit` + 1 bytes
  // of one unfinished frame, so a sender that never ends its line costs at
  // most that much memory. Throws Refusal "frame_too_large" when a frame
  // is longer than `limit`, "incomplete_frame" when input ends inside one,
  // "pipe_read_failed" on a read error (EINTR is retried).
  std::optional<std::string> read(size_t limit);

  int handle() const { return handle_; }

 private:
  int handle_;
  std::string pending_;
};

// The JSON object in `bytes`. Throws the parser's error
// (nlohmann::json::parse_error) for text that is not JSON, and Refusal
// "invalid_frame" for JSON that is not an object.
support::Json object(std::string_view bytes);

// Writes `value` as one frame to `fd`: compact, keys sorted at every level,
// then one line feed, handed to the kernel in one write call. Throws Refusal
// "response_too_large" (writing nothing) when the text exceeds the largest
// response, "pipe_write_failed" when the descriptor refuses it (a closed
// pipe included, with SIGPIPE ignored), or the writer's error for values
// JSON cannot hold.
void write(const support::Json& value, int fd = STDOUT_FILENO);

}  // namespace qx::helper
