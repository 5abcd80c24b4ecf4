#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The owned-process registry: a JSON-lines file kept by the engine side in
// which every process started on the helper's behalf records itself, its
// start time and its parent. The helper only reads it, to decide which
// processes it may signal when it stops and which socket peers it serves.
namespace qx::helper {

// A process named by pid and kernel start time; a reused pid never matches.
struct ProcessIdentity {
  int32_t pid = 0;
  uint64_t startSec = 0;
  uint64_t startUsec = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

struct LiveProcess {
  ProcessIdentity identity;
  int32_t parentPid = 0;
};

// qx_team_process for `pid`: nothing when the process is gone, another
// user's, a zombie or unreadable.
std::optional<LiveProcess> liveProcess(int32_t pid);

inline constexpr size_t kMaximumRegistry = 4194304;

// Opens and reads the registry by its safety rules: no final symbolic link,
// owned by the effective user, exactly one hard link, no permission for
// group or others, at most kMaximumRegistry bytes (both by size and by what
// the descriptor delivers). `requireRegular` adds that it is a regular
// file. Nothing when any rule fails or the file cannot be read.
std::optional<std::string> readOwnedRegistry(const std::string& path, bool requireRegular);

// The walk that proves descent from the root one registry line at a time.
// Lines must come in file order: a process is only admitted after its
// parent. Not thread-safe; build one per reading.
class OwnedSet {
 public:
  // `root` is the helper itself, the subreaper of its own tree: an orphaned
  // descendant's live parent is the root or pid 1.
  explicit OwnedSet(const ProcessIdentity& root);

  struct Admission {
    ProcessIdentity process;
    bool alive = false;  // the live process still carries the recorded identity
  };

  // Applies the walk to one non-empty line. Nothing when the line is skipped:
  // not a JSON object with the six keys of the right types, a parent not in
  // the set with exactly the recorded start time, a parent that started after
  // the process, or a live process whose start time or parent differs. A line
  // whose process is gone is admitted as not alive, so that its children stay
  // reachable.
  std::optional<Admission> admit(std::string_view line);

 private:
  struct Entry {
    uint64_t startSec;
    uint64_t startUsec;
  };
  int32_t root_;
  std::unordered_map<int32_t, Entry> owned_;
};

// The live processes that `contents` proves to descend from `root`, in file
// order.
std::vector<ProcessIdentity> registeredLiveProcesses(std::string_view contents,
                                                     const ProcessIdentity& root);

// Whether `contents` proves the live process `pid` to descend from `root`;
// the walk stops at the first line that does.
bool registersLive(std::string_view contents, const ProcessIdentity& root, int32_t pid);

using Signaller = int (*)(int32_t pid, uint64_t startSec, uint64_t startUsec, int signal);

// Sends `signal` through `send` (qx_team_signal unless a test says otherwise)
// to every live process the registry at `path` proves to descend from this
// process, last-registered first. Reports nothing: an unsafe or unreadable
// registry, or this process's own identity failing, signals nobody.
void stopRegistered(const std::string& path, int signal, Signaller send = nullptr);

}  // namespace qx::helper
