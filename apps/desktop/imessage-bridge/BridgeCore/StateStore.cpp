#include "imessage-bridge/BridgeCore/StateStore.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "support/Files.hpp"
#include "support/Json.hpp"
#include "support/JsonReader.hpp"

namespace zel::bridge {

namespace {

using qx::support::Bytes;
using qx::support::UniqueFd;

constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr std::string_view kGenerationKey = "generation";

std::string inDirectory(const std::string& directory, std::string_view name) {
  return qx::support::joinPath(directory, name);
}

// Opens bridge.lock without following a link and tries the exclusive lock
// without waiting. Returns the held descriptor, or an empty one with
// `busy` telling whether another holder was the reason.
UniqueFd tryLock(int directoryFd, const std::string& path, bool& opened, bool& busy) {
  opened = false;
  busy = false;
  int fd;
  do {
    fd = directoryFd >= 0
             ? ::openat(directoryFd, std::string(state_files::kLock).c_str(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode)
             : ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  UniqueFd lock(fd);
  if (!lock) return lock;
  opened = true;
  int result;
  do {
    result = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    busy = errno == EWOULDBLOCK;
    const int error = errno;
    lock.reset();
    errno = error;
  }
  return lock;
}

}  // namespace

StateStore::StateStore(std::string directory, Bytes key)
    : directory_(std::move(directory)), key_(std::move(key)) {
  qx::support::createDirectories(directory_, kPrivateDirectoryMode);

  // Checked on the open descriptor, and the lock opened relative to it, so
  // the lock certainly lives in the directory that passed the check.
  std::optional<qx::support::PrivateFolder> folder;
  try {
    folder.emplace(qx::support::PrivateFolder::open(
        directory_, qx::support::PrivateFolder::Others::kNone, false));
  } catch (const std::system_error&) {
    throw BridgeError(std::string(messages::kDirectoryNotPrivate));
  }

  bool opened = false;
  bool busy = false;
  UniqueFd lock = tryLock(folder->fd(), inDirectory(directory_, state_files::kLock), opened, busy);
  if (!opened) throw BridgeError(std::string(messages::kCannotOpenLock));
  if (!lock) {
    if (busy) throw BridgeError(std::string(messages::kAnotherBridge));
    throw qx::support::systemError("lock " + inDirectory(directory_, state_files::kLock));
  }
  lockFD_ = lock.release();
  // Under the lock no other bridge writes here: ledger temporaries can only
  // be leftovers.
  folder->sweep(state_files::kLedger);
}

StateStore::~StateStore() {
  releaser_.reset();  // the replaced ledgers are closed before the lock goes
  if (lockFD_ >= 0) {
    ::flock(lockFD_, LOCK_UN);
    ::close(lockFD_);
  }
}

std::optional<Bytes> StateStore::storedKey(qx::platform::SecretStore& secrets,
                                           const std::string& generation) {
  using qx::platform::SecretStatus;
  Bytes key;
  const SecretStatus status = secrets.read(kKeychainService, generation, key);
  if (status == SecretStatus::kNotFound) return std::nullopt;
  if (status == SecretStatus::kSuccess && key.size() == kLedgerKeyBytes) return key;
  throw BridgeError(std::string(messages::kUnlockKeychain));
}

Bytes StateStore::keychainKey(qx::platform::SecretStore& secrets, const std::string& generation) {
  using qx::platform::SecretStatus;
  if (std::optional<Bytes> stored = storedKey(secrets, generation)) return std::move(*stored);
  Bytes key;
  try {
    key = qx::support::randomBytes(kLedgerKeyBytes);
  } catch (const qx::support::RandomnessError&) {
    throw BridgeError(std::string(messages::kRandomnessUnavailable));
  }
  if (secrets.add(kKeychainService, generation, key) != SecretStatus::kSuccess) {
    throw BridgeError(std::string(messages::kCannotSaveKey));
  }
  return key;
}

void StateStore::deleteKeychainKey(qx::platform::SecretStore& secrets,
                                   const std::string& generation) noexcept {
  try {
    secrets.remove(kKeychainService, generation);
  } catch (...) {
    // Deleting is best effort by contract; a missing item is the usual case.
  }
}

std::optional<State> readLedger(const std::string& path, const Bytes& key) {
  // Read, decrypted and parsed in one buffer: a full ledger is never copied.
  size_t size = 0;
  qx::support::UniqueFd fd;
  try {
    fd = qx::support::openRegularFile(path, size);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
  }
  if (size > kMaxLedgerBytes) throw BridgeError(std::string(messages::kLedgerTooLarge));
  qx::support::PaddedBuffer buffer(size);
  buffer.resize(qx::support::readUpTo(fd.get(), buffer.data(), size));
  fd.reset();

  const size_t plain =
      qx::support::openAesGcmInPlace(key, reinterpret_cast<uint8_t*>(buffer.data()), buffer.size());
  return decodePadded<State>(
      std::string_view(buffer.data() + qx::support::kAesGcmNonceSize, plain));
}

void checkLedger(const State& state, const std::string& generation) {
  if (state.version != 1 || state.generation != generation) {
    throw BridgeError(std::string(messages::kGenerationChanged));
  }
}

State StateStore::load(const std::string& generation) const {
  std::optional<State> state = readLedger(ledgerPath(), key_);
  if (!state) return State(generation);
  checkLedger(*state, generation);
  return std::move(*state);
}

void StateStore::save(const State& state) {
  // Encoding, sealing and writing run as one stream, so the disk is already
  // busy with the first part while the rest is encoded, and the ledger is
  // never held twice in memory. The temporary file is 0600 from its creation
  // and synced before the rename: no reader ever sees a ledger whose bytes
  // may not be on disk, and any failure leaves the old ledger untouched.
  constexpr size_t kPart = 256 * 1024;
  qx::support::AtomicFile file(ledgerPath(), kPrivateFileMode);
  qx::support::AesGcmSealer sealer(key_);
  file.write(sealer.nonce().data(), sealer.nonce().size());
  std::vector<uint8_t> cipher;
  cipher.reserve(2 * kPart);
  const auto sealPart = [&](std::string_view plain) {
    if (file.size() + plain.size() + qx::support::kAesGcmTagSize > kMaxLedgerBytes) {
      throw BridgeError(std::string(messages::kLedgerFull));
    }
    cipher.resize(plain.size());
    sealer.update(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), cipher.data());
    file.write(cipher.data(), cipher.size());
  };
  qx::support::CanonicalWriter writer(kPart + kPart / 2);
  writer.setSink(sealPart, kPart);
  writeCanonical(writer, state);
  writer.flush();
  uint8_t tag[qx::support::kAesGcmTagSize];
  sealer.finish(tag);
  file.write(tag, sizeof tag);
  // Held across the rename, so that the old ledger is freed at its last
  // close, off this path.
  qx::support::UniqueFd replaced = qx::support::openNoFollow(ledgerPath(), O_RDONLY);
  try {
    file.commit(true);
  } catch (const qx::support::SyncError&) {
    throw BridgeError(std::string(messages::kCannotSyncLedger));
  }
  // The rename is durable only once the directory is synced.
  bool opened = false;
  if (!qx::support::syncDirectory(directory_, opened) && opened) {
    throw BridgeError(std::string(messages::kCannotSyncDirectory));
  }
  if (replaced) {
    if (!releaser_) releaser_ = std::make_unique<qx::support::SerialQueue>();
    auto held = std::make_shared<qx::support::UniqueFd>(std::move(replaced));
    releaser_->async([held] { held->reset(); });
  }
}

std::string StateStore::stopURL() const { return inDirectory(directory_, state_files::kStop); }

std::string StateStore::ledgerPath() const { return inDirectory(directory_, state_files::kLedger); }

bool ownRevoke(qx::platform::SecretStore& secrets, const std::string& directory,
               double waitSeconds) noexcept {
  try {
    qx::support::createDirectories(directory, kPrivateDirectoryMode);
  } catch (...) {
  }
  try {
    qx::support::atomicWrite(inDirectory(directory, state_files::kStop), "", kPrivateFileMode,
                             false);
  } catch (...) {
  }

  bool freed = false;
  try {
    const std::string lockPath = inDirectory(directory, state_files::kLock);
    for (double waited = 0;; waited += kRevokeRetrySeconds) {
      bool opened = false;
      bool busy = false;
      UniqueFd lock = tryLock(-1, lockPath, opened, busy);
      if (lock) {
        // No bridge works here: temporary ledgers can only be leftovers.
        const UniqueFd dir = qx::support::openNoFollow(directory, O_RDONLY | O_DIRECTORY);
        if (dir) qx::support::removeTemporaries(dir.get(), state_files::kLedger);
        ::flock(lock.get(), LOCK_UN);
        freed = true;
        break;
      }
      // Written as "not below" so that a NaN wait stops as 0 does.
      if (!(waited < waitSeconds)) break;
      std::this_thread::sleep_for(std::chrono::duration<double>(kRevokeRetrySeconds));
    }
  } catch (...) {
  }

  // The key goes whether or not a bridge still runs: its ledger must become
  // unreadable either way.
  try {
    bool truncated = false;
    const std::string config = qx::support::readRegularFile(
        inDirectory(directory, state_files::kConfig), kMaxConfigBytes, truncated);
    if (!truncated) {
      const qx::support::Json json = qx::support::parseJson(config);
      if (json.is_object()) {
        const auto it = json.find(kGenerationKey);
        if (it != json.end() && it->is_string()) {
          StateStore::deleteKeychainKey(secrets, it->get<std::string>());
        }
      }
    }
  } catch (...) {
  }

  try {
    ::unlink(inDirectory(directory, state_files::kConfig).c_str());
    ::unlink(inDirectory(directory, state_files::kLedger).c_str());
  } catch (...) {
  }
  return freed;
}

}  // namespace zel::bridge
