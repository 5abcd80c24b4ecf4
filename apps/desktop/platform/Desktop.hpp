#pragma once

namespace qx::platform {

// The desktop that desktop control acts on: the window system's permission to
// read and drive other applications' windows (later also their element trees,
// input idle time, session state, the pasteboard and synthetic events).
//
// Contract: no policy lives here; callers decide what an answer means. The
// calls are made from the program's main thread only, one at a time.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // Whether this process is trusted to control other applications' windows.
  // With `prompt` true and the process not yet trusted, the system may ask the
  // owner to grant it (the answer is still the state before any grant).
  virtual bool isTrusted(bool prompt) = 0;
};

}  // namespace qx::platform
