#pragma once

// A synthetic Messages database for tests and the demo: the tables and
// columns of the Messages schema that the bridge's reader relies on, filled
// with made-up handles, chats and messages. A fixture is always marked by a
// SYNTHETIC_ONLY file beside it, and this code refuses to write to a
// database that lacks the marker, so it can never touch a real one.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "imessage-bridge/BridgeCore/ChatStore.hpp"

struct sqlite3;

namespace zel::fixture {

inline constexpr std::string_view kDatabaseName = zel::bridge::fixture_files::kDatabase;
inline constexpr std::string_view kMarkerName = zel::bridge::fixture_files::kMarker;
inline constexpr std::string_view kMarkerText =
    "This folder holds a synthetic Messages database made by zel-chat-fixture. "
    "It contains no real messages.\n";

// The handle the default scenario's one-to-one iMessage chat is with.
inline constexpr std::string_view kDefaultHandle = zel::bridge::fixture_files::kHandle;

// Seconds from 1970-01-01 to 2001-01-01, where Messages dates count from.
inline constexpr double kSecondsFrom1970To2001 = 978'307'200.0;

// Reactions ("tapbacks") carry a non-zero associated_message_type; 2000 is "loved".
inline constexpr int64_t kTapbackLoved = 2000;

class FixtureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Service { kIMessage, kSms };

// How a message's date column is written.
enum class DateForm { kNanoseconds, kSeconds };

// How the archived string's length is written after its '+' tag.
enum class LengthForm {
  kShortest,   // one byte below 0x80, else 0x81 and 16 bits, else 0x82 and 32 bits
  kOneByte,    // the length itself, below 0x80
  kTwoBytes,   // 0x81, then a 16-bit little-endian length
  kFourBytes,  // 0x82, then a 32-bit little-endian length
  kUnknown83,  // 0x83, then a 32-bit length: a form the reader does not know
};

struct Message {
  std::optional<std::string> text;      // the text column; nullopt writes NULL
  std::optional<std::string> archived;  // attributedBody archiving this string; nullopt writes NULL
  LengthForm lengthForm = LengthForm::kShortest;
  bool fromMe = false;
  std::optional<std::string> sentFrom;  // destination_caller_id: the account address used
  int64_t associatedType = 0;           // non-zero: a reaction to associatedGuid
  std::string associatedGuid;
  int64_t itemType = 0;       // non-zero: a group event, not a message
  double at = 1'700'000'000;  // seconds since 1970
  DateForm dateForm = DateForm::kNanoseconds;
  std::string guid;  // empty: a fresh random guid
};

// One open fixture database. Not thread-safe. Throws FixtureError.
class ChatFixture {
 public:
  // Creates a new database at `path` (which must not exist) with the schema,
  // and the marker file beside it.
  static ChatFixture create(const std::string& path);
  // Opens an existing fixture for adding rows; refuses a file without the
  // marker beside it or whose name is not chat.fixture.sqlite.
  static ChatFixture open(const std::string& path);
  // Creates `directory` if needed and, inside it, a fixture with the default
  // scenario (a one-to-one iMessage chat with kDefaultHandle, an SMS chat
  // and a group chat with the same person, another one-to-one chat, a
  // reaction and an archived-only message). Returns the database path.
  static std::string createDefault(const std::string& directory);

  ChatFixture(ChatFixture&&) noexcept;
  ChatFixture& operator=(ChatFixture&&) noexcept;
  ~ChatFixture();

  int64_t addHandle(const std::string& id, Service service);
  // One handle makes a one-to-one chat, more make a group chat.
  int64_t addChat(Service service, const std::vector<int64_t>& handles);
  // `handle` is the other party (for own messages too, as Messages does).
  // Returns the message's row id.
  int64_t addMessage(int64_t chat, int64_t handle, const Message& message);
  int64_t addTapback(int64_t chat, int64_t handle, const std::string& targetGuid,
                     int64_t type = kTapbackLoved);

  std::optional<int64_t> findHandle(const std::string& id, Service service);
  // The one-to-one chat whose only participant is `handle`, over `service`.
  std::optional<int64_t> findDirectChat(int64_t handle, Service service);

  // Runs SQL as given: for tests that need a row no call above makes.
  void execute(const std::string& sql);

  // An attributedBody value: `text` archived as the first string of an
  // attributed string in the typedstream layout.
  static std::vector<uint8_t> archive(std::string_view text, LengthForm form);

  const std::string& path() const { return path_; }

 private:
  ChatFixture(std::string path, sqlite3* db);

  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace zel::fixture
