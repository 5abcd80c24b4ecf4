#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace qx::platform {

// Tells the input this program posts from the same kind of input posted by
// other programs. Remote desktops, input-sharing tools, on-screen keyboards
// and scripts inject their events through the same synthetic device as this
// program does, and those are the owner's input; only this program's own
// posts are not. So each post is noted just before it is sent, the first
// synthetic event of the same kind and key (or button) afterwards is taken as
// that post and uses the note up, and once the posts' own events have all
// come back the notes left are dropped (a post the server made no event of
// must not hide a later one of the owner's).
//
// Knows nothing of the window system: a backend maps its events onto these.
// One per source of events; not thread-safe.
class OwnInput {
 public:
  enum class Kind { kKeyDown, kKeyUp, kButtonDown, kButtonUp, kMotion };
  struct Event {
    Kind kind = Kind::kMotion;
    uint32_t detail = 0;  // the key code or the button; 0 for motion
    friend bool operator==(const Event&, const Event&) = default;
  };

  // More notes than any one post leaves: if they pile up, the oldest go.
  static constexpr size_t kMaximumNotes = 64;

  // A post about to be sent.
  void expect(Event event);
  // Whether a synthetic event is one of this program's own posts; if so its
  // note is used up.
  bool claim(Event event);
  // Every post's event has been seen (or will never come): forget the rest.
  void settle() { expected_.clear(); }
  size_t pending() const { return expected_.size(); }

 private:
  std::deque<Event> expected_;
};

}  // namespace qx::platform
