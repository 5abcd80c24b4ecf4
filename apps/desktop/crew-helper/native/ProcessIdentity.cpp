// Process identity on Linux, from procfs. Every read goes through one open
// descriptor of /proc/<pid>: once that directory is open it keeps naming the
// same process (reads fail with ESRCH after it is gone, even if the pid is
// reused), so the facts read here and the signal sent below cannot come from
// two different processes.
#include "crew-helper/native/Native.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qx::native {
namespace {

struct Identity {
  uint64_t startSec = 0;
  uint64_t startUsec = 0;
  int32_t parentPid = 0;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int openAt(int dir, const char* path, int flags) {
  int fd;
  do {
    fd = ::openat(dir, path, flags | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads until end of file or until `buffer` is full; -1 on error.
ssize_t readUpTo(int fd, char* buffer, size_t size) {
  size_t used = 0;
  while (used < size) {
    const ssize_t n = ::read(fd, buffer + used, size - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(used);
}

// Parses an unsigned decimal number at `*at` (ending at `end`), advancing
// past it. False when there is no digit or it overflows 64 bits.
bool parseUnsigned(const char*& at, const char* end, uint64_t& value) {
  const char* start = at;
  value = 0;
  while (at < end && *at >= '0' && *at <= '9') {
    const uint64_t digit = static_cast<uint64_t>(*at - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++at;
  }
  return at != start;
}

bool parseSigned(const char*& at, const char* end, int64_t& value) {
  const bool negative = at < end && *at == '-';
  if (negative) ++at;
  uint64_t magnitude = 0;
  if (!parseUnsigned(at, end, magnitude) || magnitude > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Calls `onLine(line, length)` for each line of the file; lines longer than
// the buffer are cut (only their beginnings are ever looked at). Stops early
// when onLine returns false. False on a read error.
template <typename OnLine>
bool forEachLine(int fd, OnLine onLine) {
  char chunk[1024];
  char line[256];
  size_t length = 0;
  for (;;) {
    ssize_t n;
    do {
      n = ::read(fd, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        if (!onLine(line, length)) return true;
        length = 0;
      } else if (length < sizeof line) {
        line[length++] = chunk[i];
      }
    }
  }
  if (length > 0) onLine(line, length);
  return true;
}

bool startsWith(const char* line, size_t length, const char* prefix) {
  const size_t size = std::strlen(prefix);
  return length >= size && std::memcmp(line, prefix, size) == 0;
}

void skipBlanks(const char*& at, const char* end) {
  while (at < end && (*at == ' ' || *at == '\t')) ++at;
}

// Boot time in whole seconds since 1970: the "btime" line of /proc/stat.
bool bootTime(uint64_t& seconds) {
  const Fd fd(openAt(AT_FDCWD, "/proc/stat", O_RDONLY));
  if (fd.get() < 0) return false;
  bool found = false;
  const bool read = forEachLine(fd.get(), [&](const char* line, size_t length) {
    if (!startsWith(line, length, "btime ")) return true;
    const char* at = line + 6;
    found = parseUnsigned(at, line + length, seconds);
    return false;
  });
  return read && found;
}

// Reads /proc/<pid>/stat and /proc/<pid>/status through `dir` and checks
// the process is `pid` itself (not one of its threads), alive, not a zombie
// and running with the caller's effective user id.
bool readIdentity(int dir, int32_t pid, Identity& identity) {
  char stat[2048];
  ssize_t size;
  {
    const Fd fd(openAt(dir, "stat", O_RDONLY));
    if (fd.get() < 0) return false;
    size = readUpTo(fd.get(), stat, sizeof stat);
  }
  if (size <= 0 || static_cast<size_t>(size) == sizeof stat) return false;
  const char* at = stat;
  const char* end = stat + size;

  // "<pid> (<command>) <state> <ppid> ..." where the command may itself hold
  // parentheses and spaces: the last ')' ends it.
  int64_t statPid = 0;
  if (!parseSigned(at, end, statPid) || statPid != pid) return false;
  const char* close = nullptr;
  for (const char* p = at; p < end; ++p) {
    if (*p == ')') close = p;
  }
  if (close == nullptr || end - close < 4 || close[1] != ' ') return false;
  at = close + 2;
  const char state = *at++;
  if (state == 'Z' || state == 'X' || state == 'x') return false;

  // Fields after the state, counting the state as field 3: ppid is 4,
  // starttime (clock ticks after boot) is 22.
  int64_t parent = 0;
  uint64_t startTicks = 0;
  for (int field = 4; field <= 22; ++field) {
    if (at >= end || *at != ' ') return false;
    ++at;
    if (field == 4) {
      if (!parseSigned(at, end, parent)) return false;
    } else if (field == 22) {
      if (!parseUnsigned(at, end, startTicks)) return false;
    } else {
      while (at < end && *at != ' ') ++at;
    }
  }
  if (parent < 0 || parent > INT32_MAX) return false;

  // Tgid equal to the pid tells a process from one of its threads (procfs
  // answers for thread ids too); Uid's second field is the effective user.
  int64_t tgid = -1;
  int64_t effectiveUid = -1;
  {
    const Fd fd(openAt(dir, "status", O_RDONLY));
    if (fd.get() < 0) return false;
    const bool read = forEachLine(fd.get(), [&](const char* line, size_t length) {
      const char* p = line;
      const char* lineEnd = line + length;
      if (startsWith(line, length, "Tgid:")) {
        p += 5;
        skipBlanks(p, lineEnd);
        if (!parseSigned(p, lineEnd, tgid)) tgid = -1;
      } else if (startsWith(line, length, "Uid:")) {
        p += 4;
        int64_t real = -1;
        skipBlanks(p, lineEnd);
        if (parseSigned(p, lineEnd, real)) {
          skipBlanks(p, lineEnd);
          if (!parseSigned(p, lineEnd, effectiveUid)) effectiveUid = -1;
        }
      }
      return tgid < 0 || effectiveUid < 0;
    });
    if (!read) return false;
  }
  if (tgid != pid || effectiveUid < 0 || static_cast<uid_t>(effectiveUid) != ::geteuid()) {
    return false;
  }

  uint64_t boot = 0;
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0 || !bootTime(boot)) return false;
  const uint64_t hz = static_cast<uint64_t>(ticksPerSecond);
  identity.startSec = boot + startTicks / hz;
  identity.startUsec = (startTicks % hz) * 1000000 / hz;
  identity.parentPid = static_cast<int32_t>(parent);
  return true;
}

// "/proc/<pid>" without printf, which may allocate.
void procPath(int32_t pid, char (&path)[24]) {
  char digits[12];
  size_t count = 0;
  for (uint32_t value = static_cast<uint32_t>(pid); value != 0 || count == 0; value /= 10) {
    digits[count++] = static_cast<char>('0' + value % 10);
  }
  std::memcpy(path, "/proc/", 6);
  size_t at = 6;
  while (count > 0) path[at++] = digits[--count];
  path[at] = '\0';
}

int openProcess(int32_t pid) {
  char path[24];
  procPath(pid, path);
  return openAt(AT_FDCWD, path, O_RDONLY | O_DIRECTORY);
}

}  // namespace
}  // namespace qx::native

extern "C" int qx_team_process(int32_t pid, uint64_t* start_sec, uint64_t* start_usec,
                               int32_t* parent_pid) {
  using namespace qx::native;
  if (pid <= 1) return 0;
  const Fd dir(openProcess(pid));
  if (dir.get() < 0) return 0;
  Identity identity;
  if (!readIdentity(dir.get(), pid, identity)) return 0;
  if (start_sec != nullptr) *start_sec = identity.startSec;
  if (start_usec != nullptr) *start_usec = identity.startUsec;
  if (parent_pid != nullptr) *parent_pid = identity.parentPid;
  return 1;
}

extern "C" int qx_team_signal(int32_t pid, uint64_t start_sec, uint64_t start_usec,
                              int signal_number) {
  using namespace qx::native;
  if (pid <= 1) return 0;
  const Fd dir(openProcess(pid));
  if (dir.get() < 0) return 0;
  Identity identity;
  if (!readIdentity(dir.get(), pid, identity) || identity.startSec != start_sec ||
      identity.startUsec != start_usec) {
    return 0;
  }
  // The open /proc/<pid> directory is a process handle: signalling through it
  // cannot reach a newer process that took the pid after the check above.
  if (::syscall(SYS_pidfd_send_signal, dir.get(), signal_number, nullptr, 0) == 0) return 1;
  if (errno != ENOSYS) return 0;
  return ::kill(pid, signal_number) == 0 ? 1 : 0;  // kernels before 5.1
}
