/*
 * Reads a file of process records, one JSON object per line, and works out which of the recorded
 * processes are alive and descend from a given root. The file is opened and vetted first, then its
 * lines are admitted one by one into a set that starts with the root alone. A line counts only if
 * its parent is already in that set, so parents must come before their children. The live
 * processes found this way can be searched for one pid or signalled.
 */
#include "crew-helper/OwnedRegistry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "crew-helper/Frames.hpp"
#include "crew-helper/JsonFields.hpp"
#include "crew-helper/native/Native.h"
#include "support/Files.hpp"

namespace qx::helper {

namespace {

constexpr const char* kPid = "pid";
constexpr const char* kStartSec = "startSec";
constexpr const char* kStartUsec = "startUsec";
constexpr const char* kParentPid = "parentPid";
constexpr const char* kParentStartSec = "parentStartSec";
constexpr const char* kParentStartUsec = "parentStartUsec";

struct Line {
  int32_t pid;
  uint64_t startSec;
  uint64_t startUsec;
  int32_t parentPid;
  uint64_t parentStartSec;
  uint64_t parentStartUsec;
};

// Gives nothing for text that is not a JSON object, lacks a field or holds one of the wrong type
// or range, so one bad line is skipped and the walk goes on.
std::optional<Line> parseLine(std::string_view text) {
  support::Json value;
  try {
    value = object(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto field = [&](const char* name) -> const support::Json* {
    const auto found = value.find(name);
    return found == value.end() ? nullptr : &*found;
  };
  const support::Json* pid = field(kPid);
  const support::Json* startSec = field(kStartSec);
  const support::Json* startUsec = field(kStartUsec);
  const support::Json* parentPid = field(kParentPid);
  const support::Json* parentStartSec = field(kParentStartSec);
  const support::Json* parentStartUsec = field(kParentStartUsec);
  if (!pid || !startSec || !startUsec || !parentPid || !parentStartSec || !parentStartUsec) {
    return std::nullopt;
  }
  const auto p = int32Integer(*pid);
  const auto s = uint64Integer(*startSec);
  const auto u = uint64Integer(*startUsec);
  const auto pp = int32Integer(*parentPid);
  const auto ps = uint64Integer(*parentStartSec);
  const auto pu = uint64Integer(*parentStartUsec);
  // These test whether a value is there, not whether it is zero: a start time of 0 microseconds
  // passes.
  if (!p || !s || !u || !pp || !ps || !pu) return std::nullopt;
  return Line{*p, *s, *u, *pp, *ps, *pu};
}

// Calls `onLine` for each non-empty line until it answers false.
template <typename OnLine>
void forEachNonEmptyLine(std::string_view contents, OnLine onLine) {
  while (!contents.empty()) {
    const size_t end = contents.find('\n');
    // With no line feed left, `end` is npos and substr takes the rest, so a last line without a
    // line feed is still handed over.
    const std::string_view line = contents.substr(0, end);
    if (!line.empty() && !onLine(line)) return;
    if (end == std::string_view::npos) break;
    contents.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<LiveProcess> liveProcess(int32_t pid) {
  LiveProcess live;
  live.identity.pid = pid;
  if (qx_team_process(pid, &live.identity.startSec, &live.identity.startUsec, &live.parentPid) !=
      1) {
    return std::nullopt;
  }
  return live;
}

std::optional<std::string> readOwnedRegistry(const std::string& path, bool requireRegular) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO.
  const support::UniqueFd fd = support::openNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat info {};
  // The checks look at the open descriptor, so they hold for the very file that is read below,
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return std::nullopt;
  // The file must belong to this user, have a single name and give group and others no access:
  // mode 0600 passes, while 0640 & 077 leaves 040 and is refused.
  if (info.st_uid != ::geteuid() || info.st_nlink != 1 || (info.st_mode & 077) != 0 ||
      info.st_size < 0 || static_cast<uint64_t>(info.st_size) > kMaximumRegistry) {
    return std::nullopt;
  }
  if (requireRegular && !S_ISREG(info.st_mode)) return std::nullopt;
  try {
    bool truncated = false;
    std::string contents = support::readAll(fd.get(), kMaximumRegistry, truncated);
    // A file that grew past the limit after the size check is refused too,
    // so reading costs bounded memory whatever the file is.
    if (truncated) return std::nullopt;
    return contents;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

OwnedSet::OwnedSet(const ProcessIdentity& root) : root_(root.pid) {
  owned_[root.pid] = {root.startSec, root.startUsec};
}

// Admits one line or answers nothing, in which case the set is unchanged. The checks run from the
// recorded parent to the recorded times to the live process.
std::optional<OwnedSet::Admission> OwnedSet::admit(std::string_view text) {
  const auto line = parseLine(text);
  if (!line) return std::nullopt;
  const auto parent = owned_.find(line->parentPid);
  // The start time must match as well as the pid, since the system reuses pids and a number alone
  // could mean another process.
  if (parent == owned_.end() || parent->second.startSec != line->parentStartSec ||
      parent->second.startUsec != line->parentStartUsec) {
    return std::nullopt;
  }
  // Equal times are allowed. With a parent at 100 s 500 us, a child at 100 s 500 us passes and one
  // at 100 s 499 us does not.
  const bool parentNotLater =
      line->parentStartSec < line->startSec ||
      (line->parentStartSec == line->startSec && line->startUsec >= line->parentStartUsec);
  if (!parentNotLater) return std::nullopt;

  const ProcessIdentity process{line->pid, line->startSec, line->startUsec};
  const auto live = liveProcess(line->pid);
  if (!live) {
    // An ended process stays in the set so that lines naming it as parent can still be admitted;
    // `alive` is false, so it is not taken for a live one.
    owned_[line->pid] = {line->startSec, line->startUsec};
    return Admission{process, false};
  }
  // The pid is in use, but by a process with another start time than the recorded one.
  if (live->identity != process) return std::nullopt;
  // A process whose parent ended has been re-parented: to the root, which is
  // the subreaper of its own tree, or to pid 1. It still descends from the
  // root through its parent's line.
  const bool reparented = live->parentPid == 1 || live->parentPid == root_;
  if (live->parentPid != line->parentPid && !reparented) return std::nullopt;
  // A later line for the same pid replaces the start time, and children after it must name the new
  // one.
  owned_[line->pid] = {line->startSec, line->startUsec};
  return Admission{process, true};
}

std::vector<ProcessIdentity> registeredLiveProcesses(std::string_view contents,
                                                     const ProcessIdentity& root) {
  std::vector<ProcessIdentity> alive;
  OwnedSet owned(root);
  forEachNonEmptyLine(contents, [&](std::string_view line) {
    const auto admission = owned.admit(line);
    if (admission && admission->alive) alive.push_back(admission->process);
    // A refused line does not end the walk, as later ones may still descend from the root.
    return true;
  });
  return alive;
}

bool registersLive(std::string_view contents, const ProcessIdentity& root, int32_t pid) {
  OwnedSet owned(root);
  bool found = false;
  forEachNonEmptyLine(contents, [&](std::string_view line) {
    const auto admission = owned.admit(line);
    // Lines before the match are admitted too, because the chain of parents is built from them.
    // The walk stops at the first match, so a later line cannot reset `found`.
    found = admission && admission->alive && admission->process.pid == pid;
    return !found;
  });
  return found;
}

// Takes the calling process as the root, so only its own recorded descendants are signalled. When
// the file is refused or this process cannot be looked up, nothing is sent.
void stopRegistered(const std::string& path, int signal, Signaller send) {
  if (send == nullptr) send = &qx_team_signal;
  const auto contents = readOwnedRegistry(path, /*requireRegular=*/false);
  if (!contents) return;
  const auto self = liveProcess(::getpid());
  if (!self) return;
  const auto targets = registeredLiveProcesses(*contents, self->identity);
  // Later lines are normally descendants of earlier ones: signal them first.
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    // The start time goes along with the pid, so the process is named by its full identity and not
    // by a number that may have been reused since the lookup.
    send(it->pid, it->startSec, it->startUsec, signal);
  }
}

}  // namespace qx::helper
