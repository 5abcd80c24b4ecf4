#pragma once

// The only reader of the Messages database. It opens the file strictly
// read-only and asks only for direct, one-to-one iMessage conversations with
// the configured handles, so the broad file access the owner grants is
// narrowed to exactly those conversations.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imessage-bridge/BridgeCore/Models.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zel::bridge {

namespace messages {
// The open failure reads prefix + primary code + "/" + extended code + suffix.
inline constexpr std::string_view kMessagesUnreadablePrefix = "Messages cannot be read (SQLite ";
inline constexpr std::string_view kMessagesUnreadableSuffix =
    "). Enable Full Disk Access in System Settings, then restart the bridge. No other chats were "
    "read.";
inline constexpr std::string_view kMessagesMustBeReadOnly = "Messages database must be read-only.";
inline constexpr std::string_view kMessagesSchemaUnsupported =
    "This Messages schema is unsupported or locked. Bridge stopped; no broad-query fallback.";
inline constexpr std::string_view kMessagesCursorUnavailable = "Messages cursor unavailable.";
inline constexpr std::string_view kMessagesReadInterrupted =
    "Messages read interrupted. Nothing admitted from this batch.";
}  // namespace messages

// A synthetic database stands in for the Messages store only under this
// name with the marker file beside it; fixture runs pair this one handle.
namespace fixture_files {
inline constexpr std::string_view kDatabase = "chat.fixture.sqlite";
inline constexpr std::string_view kMarker = "SYNTHETIC_ONLY";
inline constexpr std::string_view kHandle = "+15555550100";
}  // namespace fixture_files

// The statements' texts. Handles and the cursor are only ever bound as
// parameters: handles 1..n in configuration order, the cursor n+1.
namespace chat_sql {
inline constexpr std::string_view kAllowedHead =
    "FROM handle h JOIN message m ON m.handle_id = h.ROWID\n"
    "JOIN chat_message_join cm ON cm.message_id = m.ROWID JOIN chat c ON c.ROWID = cm.chat_id\n"
    "WHERE lower(h.id) IN (";
inline constexpr std::string_view kHandleParameter = "?";
inline constexpr std::string_view kHandleSeparator = ",";
inline constexpr std::string_view kAllowedTail =
    ")\n"
    "  AND h.service = 'iMessage' AND c.service_name = 'iMessage'\n"
    "  AND (SELECT count(*) FROM chat_handle_join ch WHERE ch.chat_id = c.ROWID) = 1\n"
    "  AND EXISTS (SELECT 1 FROM chat_handle_join ch WHERE ch.chat_id = c.ROWID AND ch.handle_id = "
    "h.ROWID)";
inline constexpr std::string_view kPragmas = "PRAGMA query_only=ON; PRAGMA trusted_schema=OFF;";
inline constexpr std::string_view kMainDatabase = "main";
inline constexpr std::string_view kProbeColumns =
    "SELECT m.ROWID, m.guid, m.text, m.attributedBody, m.date, m.is_from_me, "
    "m.associated_message_type, m.item_type";
inline constexpr std::string_view kOwnColumn = ", m.destination_caller_id";
inline constexpr std::string_view kProbeEnd = " LIMIT 0";
inline constexpr std::string_view kLatestRow = "SELECT coalesce(max(m.ROWID), 0) ";
inline constexpr std::string_view kReadColumns =
    "SELECT DISTINCT m.ROWID, m.guid, lower(h.id), m.text, m.attributedBody, m.date, m.is_from_me";
inline constexpr std::string_view kReadFilter =
    " AND m.ROWID > ? AND m.associated_message_type = 0 AND m.item_type = 0\n"
    "ORDER BY m.ROWID LIMIT 32";
}  // namespace chat_sql

inline constexpr int kMessagesBusyTimeoutMs = 250;
inline constexpr size_t kMaxColumnTextBytes = 16'384;   // text, guid, handle, sending address
inline constexpr size_t kMaxArchiveBytes = 262'144;     // attributedBody
inline constexpr size_t kMaxArchivedTextBytes = 4'096;  // the string taken out of it
// Dates above this are nanoseconds since 2001-01-01, below it seconds.
inline constexpr double kNanosecondDatesAbove = 10'000'000'000.0;
inline constexpr double kSecondsFrom1970To2001 = 978'307'200.0;

// Owned by the engine and called from one thread at a time (the connection
// is opened in serialised mode regardless). Holds no cursor of its own.
class ChatStore {
 public:
  // Opens `path` read-only (no create, no link followed), sets the busy
  // timeout and read-only pragmas, and probes the schema. Throws BridgeError.
  ChatStore(const std::string& path, Configuration config);
  ~ChatStore();
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  // The highest row id of an allowed message, 0 when there is none. Throws BridgeError.
  int64_t latestRow();

  // Allowed messages (no reactions or other items) with row id above
  // `after`, ascending, at most 32. All or nothing: throws BridgeError when
  // the read stops early.
  std::vector<ChatRow> read(int64_t after);

  // The first string of a typedstream-archived attributed string, or nullopt
  // when the bytes do not have the expected shape. Never throws.
  static std::optional<std::string> plainText(const uint8_t* blob, size_t size);

  const Configuration& config() const { return config_; }

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const;
  };
  using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

  // Prepares `sql` and binds the handles as parameters 1..n. Throws BridgeError.
  Statement statement(const std::string& sql);

  sqlite3* db_ = nullptr;
  Configuration config_;
  bool own_ = false;
  std::string allowedSQL_;
};

}  // namespace zel::bridge
