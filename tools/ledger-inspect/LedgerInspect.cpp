/*
 * Reports on a bridge's state directory in stages, each of which needs the one before. The
 * configuration gives the generation, the generation selects the key, the key opens the ledger,
 * and the ledger must pass the bridge's load checks before its audit chain is recomputed. The
 * first stage that fails prints its sentence and ends the inspection with 1. Whether a bridge is
 * running is read from the kernel's lock table; it changes the wording of the report but not the
 * exit status.
 */
#include "ledger-inspect/LedgerInspect.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <map>
#include <sstream>

#include "imessage-bridge/BridgeCore/Bridge.hpp"
#include "imessage-bridge/BridgeCore/StateStore.hpp"
#include "support/Crypto.hpp"
#include "support/Files.hpp"

namespace zel::inspect {

namespace {

using bridge::State;

constexpr size_t kLastEvents = 10;
constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr const char* kKernelLocks = "/proc/locks";
// What the very first audit entry names as its predecessor, since no hash exists before it.
const std::string kGenesis(64, '0');

// Works for any record with a `state` that can serve as a string key. The map sorts by name, so
// the order doesn't depend on the records: states b, a, b print as "title: 3 (a 1, b 2)". Without
// records the line ends after the 0.
template <typename Record>
void countStates(std::ostream& out, std::string_view title, const std::vector<Record>& records) {
  std::map<std::string, size_t> byState;
  for (const auto& record : records) ++byState[record.state];
  out << title << ": " << records.size();
  if (!byState.empty()) {
    out << " (";
    bool first = true;
    for (const auto& [state, count] : byState) {
      out << (first ? "" : ", ") << state << " " << count;
      first = false;
    }
    out << ")";
  }
  out << "\n";
}

void report(std::ostream& out, const State& state, const ChainCheck& chain) {
  out << "Generation: " << state.generation << "\n";
  out << "Enabled: " << (state.enabled ? "yes" : "no, stopped for good") << "\n";
  out << "Cursor: ";
  if (state.cursor) {
    out << *state.cursor << "\n";
  } else {
    out << "none (no poll since pairing)\n";
  }
  countStates(out, "Inbound requests", state.inbound);
  countStates(out, "Outgoing texts", state.outgoing);
  countStates(out, "Approvals", state.approvals);
  out << "Audit entries: " << chain.entries
      << (chain.trimmed ? " (the oldest were dropped at the bound)" : "") << "\n";
  // The comparison comes first because the sizes are unsigned: 4 - 10 would wrap to a huge index.
  // With 25 entries this starts at 15 and prints #15 to #24, numbered as in the whole chain.
  const size_t first = state.audit.size() > kLastEvents ? state.audit.size() - kLastEvents : 0;
  if (first < state.audit.size()) out << "Last audit events (time, event, subject digest):\n";
  for (size_t i = first; i < state.audit.size(); ++i) {
    const auto& entry = state.audit[i];
    out << "  #" << i << " " << bridge::isoUtc(entry.at) << " " << entry.event << " "
        << entry.subject << "\n";
  }
}

}  // namespace

ChainCheck checkChain(const std::vector<bridge::Audit>& audit) {
  ChainCheck check;
  check.entries = audit.size();
  // Length alone doesn't prove a loss: a chain exactly at the bound that still starts from the
  // zeros is complete.
  check.trimmed =
      audit.size() >= bridge::kMaxAudit && !audit.empty() && audit[0].previous != kGenesis;
  for (size_t i = 0; i < audit.size(); ++i) {
    const auto& entry = audit[i];
    std::string_view why;
    // The link is tested before the hash, so an entry that fails both is reported for its link. In
    // a chain at its bound the first entry's link can't be checked, as its predecessor is gone,
    // but its hash still is.
    if (i == 0 && entry.previous != kGenesis && audit.size() < bridge::kMaxAudit) {
      why = sentences::kFirstNotGenesis;
    } else if (i > 0 && entry.previous != audit[i - 1].hash) {
      why = sentences::kNotChained;
    } else if (entry.hash !=
               bridge::auditHash(entry.previous, entry.at, entry.event, entry.subject)) {
      why = sentences::kHashMismatch;
    }
    if (!why.empty()) {
      // Stops at the first failure, so brokenAt is the lowest failing index and all entries before
      // it have passed.
      check.brokenAt = i;
      check.why = why;
      return check;
    }
  }
  return check;
}

std::optional<bool> lockHeld(const std::string& lockPath) {
  struct stat info {};
  // lstat describes the path itself and doesn't follow a symbolic link.
  if (::lstat(lockPath.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;  // no lock file: no bridge ever ran here
    return std::nullopt;
  }
  std::ifstream locks(kKernelLocks);
  if (!locks) return std::nullopt;
  // Lines such as "1: FLOCK  ADVISORY  WRITE 4825 08:01:49108 0 EOF": the
  // file is named by device (major:minor, hexadecimal) and inode.
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, kind, advisory, access, pid, file;
    if (!(fields >> id >> kind)) continue;
    // A waiter's line has "->" before the kind, so the kind is read once more. Such a line may
    // match below as well: a lock that is waited for is held.
    if (kind == "->") fields >> kind;  // a waiter on another's lock
    if (!(fields >> advisory >> access >> pid >> file) || kind != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    // Of "08:01:49108" this makes major 8, minor 1 and inode 49108; the first two are hexadecimal,
    // the inode is decimal.
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    // An inode number is unique only within one file system, so the device must match too.
    if (inode == info.st_ino && major == ::major(info.st_dev) && minor == ::minor(info.st_dev)) {
      return true;
    }
  }
  return false;
}

int inspect(const std::string& stateDirectory, qx::platform::SecretStore& secrets,
            std::ostream& out) {
  using qx::support::joinPath;
  namespace files = bridge::state_files;
  out << "State directory: " << stateDirectory << "\n";
  const std::optional<bool> held = lockHeld(joinPath(stateDirectory, files::kLock));
  // Three outcomes: an empty optional means unknown, otherwise its value decides. An unknown
  // answer doesn't stop the inspection.
  out << (!held   ? sentences::kBridgeUnknown
          : *held ? sentences::kBridgeRunning
                  : sentences::kNoBridge)
      << "\n";
  if (qx::support::pathExists(joinPath(stateDirectory, files::kStop))) {
    out << "A STOP marker is present: the bridge stops at its next operation.\n";
  }

  bridge::Configuration config;
  try {
    bool truncated = false;
    const std::string text = qx::support::readRegularFile(joinPath(stateDirectory, files::kConfig),
                                                          kMaxConfigBytes, truncated);
    // A text cut off at the limit is not the whole configuration, so it is rejected before
    // decoding.
    if (truncated) throw bridge::DecodeError("too large");
    config = bridge::decodeText<bridge::Configuration>(text);
  } catch (const std::system_error& error) {
    // This handler has to stand before the one for std::exception, its base class, which would
    // take the error and lose the code that tells a missing file from an unreadable one.
    if (error.code() == std::errc::no_such_file_or_directory) {
      out << sentences::kNoPairing << "\n";
    } else {
      out << sentences::kBadPairing << ": " << error.code().message() << ".\n";
    }
    return 1;
  } catch (const std::exception& error) {
    out << sentences::kBadPairing << ": " << error.what() << ".\n";
    return 1;
  }

  // The key and the load checks are the bridge's own, so that what reads
  // here is what the bridge reads and what it refuses is refused here.
  std::optional<qx::support::Bytes> key;
  try {
    // Looked up by the generation in config.json, which is why the configuration must be decoded
    // first.
    key = bridge::StateStore::storedKey(secrets, config.generation);
  } catch (const bridge::BridgeError& error) {
    out << sentences::kKeyUnavailable << ": " << error.description() << "\n";
    return 1;
  }
  if (!key) {
    out << sentences::kNoKey << "\n";
    return 1;
  }

  std::optional<State> state;
  try {
    // A failed authentication is caught ahead of the broader handlers to get a sentence of its
    // own. An empty result is no error here but means there is no ledger, which is handled below.
    state = bridge::readLedger(joinPath(stateDirectory, files::kLedger), *key);
  } catch (const qx::support::AuthenticationError&) {
    out << sentences::kNotAuthentic << "\n";
    return 1;
  } catch (const bridge::BridgeError& error) {
    out << sentences::kUnreadable << ": " << error.description() << "\n";
    return 1;
  } catch (const std::exception& error) {
    out << sentences::kUnreadable << ": " << error.what() << ".\n";
    return 1;
  }
  if (!state) {
    // Only a lock known to be held selects the sentence about a running bridge; an unknown one is
    // treated like none.
    out << sentences::kLedgerLost << "\n"
        << (held && *held ? sentences::kRunningRewrites : sentences::kStartsEmpty) << "\n";
    return 1;
  }
  try {
    // Comes before the chain check and the report, so no counts are shown for a ledger that the
    // bridge would refuse.
    bridge::checkLedger(*state, config.generation);
  } catch (const bridge::BridgeError& error) {
    out << sentences::kRefused << ": " << error.description() << " (ledger version "
        << state->version << ", generation " << state->generation << "; config.json names "
        << config.generation << ")\n";
    return 1;
  }

  const ChainCheck chain = checkChain(state->audit);
  // Printed before the verdict, so the counts and last events also appear when the chain is
  // broken.
  report(out, *state, chain);
  if (chain.brokenAt) {
    const auto& entry = state->audit[*chain.brokenAt];
    out << sentences::kBroken << " at entry #" << *chain.brokenAt << " of " << chain.entries << " ("
        << entry.event << ", " << bridge::isoUtc(entry.at) << "): " << chain.why << ".\n";
    return 1;
  }
  // The limits of the check are printed with each good result, since a chain that agrees with
  // itself can still be an old or shortened one.
  out << sentences::kIntact << "\n" << sentences::kCannotSee << "\n";
  return 0;
}

}  // namespace zel::inspect
