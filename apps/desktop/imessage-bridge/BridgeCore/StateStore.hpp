#pragma once

// The bridge's private state directory: its ownership checks, the lock that
// keeps one bridge per directory, the encrypted ledger, the STOP marker, the
// ledger key in the user's secret store, and the owner's revocation.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "imessage-bridge/BridgeCore/Models.hpp"
#include "platform/SecretStore.hpp"
#include "qx/BuildConfig.hpp"
#include "support/Crypto.hpp"
#include "support/Queues.hpp"

namespace zel::bridge {

namespace messages {
inline constexpr std::string_view kDirectoryNotPrivate =
    "Bridge directory must be owned by you, private (0700), and not a symlink.";
inline constexpr std::string_view kCannotOpenLock = "Cannot open bridge lock.";
inline constexpr std::string_view kAnotherBridge = "Another bridge owns this directory.";
inline constexpr std::string_view kRandomnessUnavailable = "Secure randomness unavailable.";
inline constexpr std::string_view kCannotSaveKey = "Cannot save bridge encryption key to Keychain.";
inline constexpr std::string_view kUnlockKeychain =
    "Unlock this Mac's Keychain before starting Zel's bridge.";
inline constexpr std::string_view kLedgerTooLarge = "Bridge ledger exceeds its size limit.";
inline constexpr std::string_view kGenerationChanged =
    "Bridge generation changed. Use a new private state directory to pair again.";
inline constexpr std::string_view kLedgerFull =
    "Bridge ledger is full. Stop and archive it locally.";
inline constexpr std::string_view kCannotSyncLedger = "Cannot sync bridge ledger.";
inline constexpr std::string_view kCannotSyncDirectory = "Cannot sync bridge directory.";
}  // namespace messages

// Names of the files in the state directory.
namespace state_files {
inline constexpr std::string_view kLock = "bridge.lock";
inline constexpr std::string_view kLedger = "ledger.aesgcm";
inline constexpr std::string_view kStop = "STOP";
inline constexpr std::string_view kConfig = "config.json";
}  // namespace state_files

// The whole ledger file, nonce and tag included, never exceeds this.
inline constexpr size_t kMaxLedgerBytes = 8'000'000;

// The secret store item of a pairing's ledger key: this service, the
// generation as the account, 32 random bytes as the value.
inline constexpr std::string_view kKeychainServiceSuffix = ".zel.imessage.private-pilot";
inline const std::string kKeychainService =
    std::string(qx::build::kVendorIdentifierPrefix) + std::string(kKeychainServiceSuffix);
inline constexpr size_t kLedgerKeyBytes = 32;

// Pause between attempts to take the lock in ownRevoke.
inline constexpr double kRevokeRetrySeconds = 0.25;

// One open state directory, held exclusively (across processes) for the
// life of the instance. Not thread-safe: the engine calls it from one thread.
class StateStore {
 public:
  // Creates the directory (and parents, 0700) when missing, requires it to be
  // a real directory owned by the user with no group or other permissions,
  // and takes the non-blocking exclusive lock on its bridge.lock. Then
  // removes the temporary ledger files a bridge killed during a save left
  // behind: with the lock held nothing else writes them. Throws
  // BridgeError with the messages above, or std::system_error when the
  // directory cannot be created.
  StateStore(std::string directory, qx::support::Bytes key);
  ~StateStore();  // unlocks and closes the lock
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // The 32-byte ledger key of `generation`, made and stored on first use.
  // Throws BridgeError.
  static qx::support::Bytes keychainKey(qx::platform::SecretStore& secrets,
                                        const std::string& generation);
  // The stored key of `generation` as keychainKey accepts it, never making
  // one: nothing when the store has no such item; BridgeError (unlock the
  // keychain) when it cannot be read or is not 32 bytes.
  static std::optional<qx::support::Bytes> storedKey(qx::platform::SecretStore& secrets,
                                                     const std::string& generation);
  // Deletes the key of `generation`; a missing item or any failure is ignored.
  static void deleteKeychainKey(qx::platform::SecretStore& secrets,
                                const std::string& generation) noexcept;

  // The stored ledger, or the empty State(generation) when there is none yet
  // (nothing is written then). Throws BridgeError for a ledger over the size
  // limit or of another generation or version; read errors
  // (std::system_error), cipher errors (qx::support::CryptoError, an
  // AuthenticationError for a changed file or wrong key) and decode errors
  // (DecodeError) pass unchanged.
  State load(const std::string& generation) const;

  // Encrypts `state` under a fresh nonce and replaces the ledger durably:
  // afterwards the previous or the complete new ledger is on disk, never a
  // mix. The replaced ledger's space is given back on a thread of the
  // store's own, after the save has returned. Throws BridgeError (ledger full: nothing written;
  // sync failures), std::system_error for write errors, the encoder's and cipher's errors.
  void save(const State& state);

  // The marker whose existence asks the bridge to stop.
  std::string stopURL() const;
  const std::string& directory() const { return directory_; }

 private:
  std::string ledgerPath() const;

  std::string directory_;
  qx::support::Bytes key_;
  int lockFD_ = -1;
  // Closes replaced ledgers, whose last close frees their blocks: on a disk
  // that discards freed blocks that takes as long as writing them.
  std::unique_ptr<qx::support::SerialQueue> releaser_;
};

// The ledger file at `path` read, opened with `key` and decoded, without a
// store and its lock: what StateStore::load does, for readers that must not
// disturb a running bridge. Nothing when there is no file. Throws as load,
// except that the checks of checkLedger are left to the caller.
std::optional<State> readLedger(const std::string& path, const qx::support::Bytes& key);

// What load requires of a decoded ledger before the bridge uses it for
// `generation`: version 1 and that generation. Throws BridgeError.
void checkLedger(const State& state, const std::string& generation);

// The owner's revocation of the pairing in `directory`, usable while a bridge
// runs there: writes STOP, waits up to `waitSeconds` (in quarter seconds; 0
// means one attempt) for the directory's lock to be free, then, whatever
// came of that, deletes the key of the generation named in config.json and
// removes config.json and the ledger; when no bridge held the directory, also
// the temporary ledger files a killed bridge left. Best effort throughout;
// never throws.
// True when no bridge held the directory at the last attempt.
bool ownRevoke(qx::platform::SecretStore& secrets, const std::string& directory,
               double waitSeconds) noexcept;

}  // namespace zel::bridge
