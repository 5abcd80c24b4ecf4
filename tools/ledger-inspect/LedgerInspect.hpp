#pragma once

// What zel-ledger-inspect reads and reports: a bridge state directory's
// ledger, opened with its key from the bridge's secret store and held to the
// bridge's load checks, without writing to the directory or taking its lock,
// its audit chain recomputed, and counts by state. It shows digests and
// decisions, never message text.

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "imessage-bridge/BridgeCore/Models.hpp"
#include "platform/SecretStore.hpp"

namespace zel::inspect {

namespace sentences {
inline constexpr std::string_view kIntact = "Audit chain intact.";
inline constexpr std::string_view kBroken = "Audit chain broken";
inline constexpr std::string_view kHashMismatch = "its hash does not match its contents";
inline constexpr std::string_view kNotChained = "it does not name the hash of the entry before it";
inline constexpr std::string_view kFirstNotGenesis =
    "it names an earlier entry, but the chain is too short for any to have been dropped";
inline constexpr std::string_view kNoPairing =
    "No pairing here: config.json is missing, so there is no ledger key to look for.";
inline constexpr std::string_view kBadPairing = "config.json cannot be read as a pairing";
inline constexpr std::string_view kLedgerLost =
    "The ledger is missing: pairing always writes one, so it was lost or removed.";
inline constexpr std::string_view kStartsEmpty =
    "At its next start the bridge begins again from an empty ledger: no history, no audit "
    "chain, and no message older than its first poll is read.";
inline constexpr std::string_view kRunningRewrites =
    "The running bridge still holds its state and writes the ledger again at its next save; if "
    "it stops before that, it begins again from an empty ledger at its next start.";
inline constexpr std::string_view kNoKey =
    "The secret store has no ledger key for this pairing: the ledger cannot be read.";
inline constexpr std::string_view kKeyUnavailable = "The ledger key cannot be read";
inline constexpr std::string_view kNotAuthentic =
    "The ledger does not open with its key: it was changed on disk, or the key is not its own.";
inline constexpr std::string_view kUnreadable = "The ledger cannot be read";
inline constexpr std::string_view kRefused = "The bridge refuses this ledger";
inline constexpr std::string_view kCannotSee =
    "Intact is not complete: the chain is checked only against itself. An older copy of this "
    "ledger (a rollback), one whose newest entries were dropped and that was sealed again with "
    "its key, or a lost ledger that the bridge has begun again from empty reads as intact too; "
    "nothing outside the file anchors it.";
inline constexpr std::string_view kBridgeRunning =
    "A bridge is running on this directory; the ledger was read without taking its lock, as it "
    "stood at its last save.";
inline constexpr std::string_view kNoBridge = "No bridge holds this directory.";
inline constexpr std::string_view kBridgeUnknown =
    "Whether a bridge holds this directory is unknown.";
}  // namespace sentences

// Where and why an audit chain breaks, if it does.
struct ChainCheck {
  size_t entries = 0;
  std::optional<size_t> brokenAt;  // index of the first entry that fails
  std::string_view why;            // one of the sentences above
  bool trimmed = false;            // the oldest entries were dropped
};

// Recomputes every entry's hash and its link to the one before. The first
// entry must name no earlier one (64 zeros) unless the chain is at its
// bound, when the oldest entries have been dropped.
ChainCheck checkChain(const std::vector<bridge::Audit>& audit);

// Whether a process holds the advisory lock of `lockPath`: read from the
// kernel's table of locks, so that the lock is never taken. Nothing when it
// cannot be told.
std::optional<bool> lockHeld(const std::string& lockPath);

// Inspects the state directory and writes the report to `out`, taking the
// key from `secrets` and holding the ledger to the checks the bridge makes
// when it loads it. Returns the exit status: 0 for an intact chain, 1 for a
// broken chain, a missing ledger, or one that cannot be read or that the
// bridge would refuse.
int inspect(const std::string& stateDirectory, qx::platform::SecretStore& secrets,
            std::ostream& out);

}  // namespace zel::inspect
