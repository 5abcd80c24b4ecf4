/*
 * Turns one-to-one iMessage rows for the configured handles into ChatRow values. The constructor
 * opens the connection, confirms it is read-only and compiles a probe query, so an unsuitable
 * schema fails before any message is read. latestRow and read each put their own select list in
 * front of one shared conversation filter and go through statement, which binds the handles. The
 * caller keeps the row cursor and hands it to read. When a row has no usable text column,
 * plainText extracts the string from the archived body instead.
 */
#include "imessage-bridge/BridgeCore/ChatStore.hpp"

#include <sqlite3.h>

#include <cstring>

#include "support/Text.hpp"

namespace zel::bridge {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;

// Result columns of the read statement.
enum ReadColumn : int {
  // Positions follow the select list in kReadColumns, so both must change together. kSentFrom
  // exists only when the own-mode column was appended.
  kRowID = 0,
  kGuid = 1,
  kHandle = 2,
  kText = 3,
  kBody = 4,
  kDate = 5,
  kFromMe = 6,
  kSentFrom = 7,
};

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

[[noreturn]] void fail(std::string_view message) { throw BridgeError(std::string(message)); }

// A text column within the byte limit. Messages stores what it was given, so
// invalid UTF-8 is repaired here: everything downstream holds Unicode text.
std::optional<std::string> boundedText(sqlite3_stmt* statement, int column) {
  // The type is checked first because reading a value as text can convert it, after which its
  // reported type no longer means anything.
  if (sqlite3_column_type(statement, column) != SQLITE_TEXT) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(statement, column);
  const int bytes = sqlite3_column_bytes(statement, column);
  // The limit applies to the stored bytes before repair, and an oversized value is dropped rather
  // than cut short.
  if (text == nullptr || bytes < 0 || static_cast<size_t>(bytes) > kMaxColumnTextBytes) {
    return std::nullopt;
  }
  return qx::support::text::repairUtf8(
      std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes)));
}

// Two handles give "IN (?,?)"; the handle values themselves never enter the SQL text.
std::string allowedClause(size_t handles) {
  std::string out(chat_sql::kAllowedHead);
  for (size_t i = 0; i < handles; ++i) {
    if (i > 0) out += chat_sql::kHandleSeparator;
    out += chat_sql::kHandleParameter;
  }
  out += chat_sql::kAllowedTail;
  return out;
}

// Starts from the last byte, so 2C 01 becomes 0x012C, which is 300. A count above 4 would overflow
// the result.
uint32_t littleEndian(const uint8_t* bytes, size_t count) {
  uint32_t value = 0;
  for (size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

void ChatStore::Finalize::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

ChatStore::ChatStore(const std::string& path, Configuration config)
    : config_(std::move(config)),
      own_(config_.mode == modes::kOwn),
      allowedSQL_(allowedClause(config_.handles.size())) {
  sqlite3* opened = nullptr;
  const int result = sqlite3_open_v2(path.c_str(), &opened, kOpenFlags, nullptr);
  // SQLite can return a handle even when opening fails, so it is owned before the result is
  // checked. The extended code must be read before the reset closes it.
  Database db(opened);
  if (result != SQLITE_OK) {
    const int extended = sqlite3_extended_errcode(db.get());
    db.reset();
    fail(std::string(messages::kMessagesUnreadablePrefix) + std::to_string(result) + "/" +
         std::to_string(extended) + std::string(messages::kMessagesUnreadableSuffix));
  }
  sqlite3_busy_timeout(db.get(), kMessagesBusyTimeoutMs);
  if (sqlite3_exec(db.get(), std::string(chat_sql::kPragmas).c_str(), nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      sqlite3_db_readonly(db.get(), std::string(chat_sql::kMainDatabase).c_str()) != 1) {
    fail(messages::kMessagesMustBeReadOnly);
  }
  // statement works on db_, so ownership moves here before the probe. A throwing constructor never
  // runs the destructor, which is why the catch block closes the connection itself.
  db_ = db.release();
  try {
    std::string probe(chat_sql::kProbeColumns);
    if (own_) probe += chat_sql::kOwnColumn;
    probe += " ";
    probe += allowedSQL_;
    probe += chat_sql::kProbeEnd;
    // Preparing is the whole test: a missing table or column fails to compile, and the statement
    // is finalized at once without being stepped.
    statement(probe);
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

ChatStore::~ChatStore() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

ChatStore::Statement ChatStore::statement(const std::string& sql) {
  sqlite3_stmt* prepared = nullptr;
  const int result =
      sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size() + 1), &prepared, nullptr);
  Statement statement(prepared);
  if (result != SQLITE_OK || !statement) fail(messages::kMessagesSchemaUnsupported);
  // Parameters count from 1, so three handles take 1 to 3 and the cursor in read takes 4. The SQL
  // compares against lower(h.id), so a handle containing a capital ASCII letter matches nothing.
  for (size_t i = 0; i < config_.handles.size(); ++i) {
    const std::string& handle = config_.handles[i];
    if (sqlite3_bind_text(statement.get(), static_cast<int>(i + 1), handle.data(),
                          static_cast<int>(handle.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
      fail(messages::kMessagesSchemaUnsupported);
    }
  }
  return statement;
}

int64_t ChatStore::latestRow() {
  Statement query = statement(std::string(chat_sql::kLatestRow) + allowedSQL_);
  // The aggregate yields one row even when no message matches, so a missing row means failure, not
  // an empty result.
  if (sqlite3_step(query.get()) != SQLITE_ROW) fail(messages::kMessagesCursorUnavailable);
  return sqlite3_column_int64(query.get(), 0);
}

std::vector<ChatRow> ChatStore::read(int64_t after) {
  std::string sql(chat_sql::kReadColumns);
  if (own_) sql += chat_sql::kOwnColumn;
  sql += "\n";
  sql += allowedSQL_;
  sql += chat_sql::kReadFilter;
  Statement query = statement(sql);
  if (sqlite3_bind_int64(query.get(), static_cast<int>(config_.handles.size() + 1), after) !=
      SQLITE_OK) {
    fail(messages::kMessagesSchemaUnsupported);
  }

  std::vector<ChatRow> rows;
  int result;
  while ((result = sqlite3_step(query.get())) == SQLITE_ROW) {
    sqlite3_stmt* row = query.get();
    std::optional<std::string> guid = boundedText(row, kGuid);
    std::optional<std::string> handle = boundedText(row, kHandle);
    if (!guid || !handle) continue;

    ChatRow chat;
    chat.rowID = sqlite3_column_int64(row, kRowID);
    chat.guid = std::move(*guid);
    chat.handle = std::move(*handle);
    chat.text = boundedText(row, kText);
    // If the archive gives nothing either, the row is still returned with no text, leaving the
    // caller to decide.
    if (!chat.text) {
      const void* body = sqlite3_column_blob(row, kBody);
      const int bytes = sqlite3_column_bytes(row, kBody);
      if (body != nullptr && bytes > 0 && static_cast<size_t>(bytes) <= kMaxArchiveBytes) {
        chat.text = plainText(static_cast<const uint8_t*>(body), static_cast<size_t>(bytes));
      }
    }
    double date = sqlite3_column_double(row, kDate);
    // For example, 700000000000000000 becomes 700000000 seconds, and the shift below makes it
    // 1678307200 since 1970.
    if (date > kNanosecondDatesAbove) date /= 1'000'000'000.0;
    chat.at = date + kSecondsFrom1970To2001;
    chat.fromMe = sqlite3_column_int64(row, kFromMe) == 1;
    if (own_) chat.sentFrom = boundedText(row, kSentFrom);
    rows.push_back(std::move(chat));
  }
  // The loop also ends on an error, and throwing here discards the rows gathered so far.
  if (result != SQLITE_DONE) fail(messages::kMessagesReadInterrupted);
  return rows;
}

std::optional<std::string> ChatStore::plainText(const uint8_t* blob, size_t size) {
  static constexpr std::string_view kStreamTyped = "streamtyped";
  static constexpr size_t kStreamTypedWindow = 16;
  static constexpr std::string_view kStringClass = "NSString";
  // After the class name: a version byte, a reference in 0x92..0x96, then
  // the tag of a C string ('+').
  static constexpr uint8_t kVersion = 0x01;
  static constexpr uint8_t kReferenceLow = 0x92;
  static constexpr uint8_t kReferenceHigh = 0x96;
  static constexpr uint8_t kStringTag[] = {0x84, 0x01, 0x2B};
  static constexpr uint8_t kShortLengthEnd = 0x80;
  static constexpr uint8_t kLength16 = 0x81;
  static constexpr uint8_t kLength32 = 0x82;

  if (blob == nullptr || size <= 16 || size > kMaxArchiveBytes) return std::nullopt;
  const std::string_view bytes(reinterpret_cast<const char*>(blob), size);
  if (bytes.substr(0, kStreamTypedWindow).find(kStreamTyped) == std::string_view::npos) {
    return std::nullopt;
  }
  const size_t found = bytes.find(kStringClass);
  if (found == std::string_view::npos) return std::nullopt;
  const size_t p = found + kStringClass.size();
  // The size test comes first so that the reads up to p + 5 stay inside the blob.
  if (size < p + 6 || blob[p] != kVersion || blob[p + 1] < kReferenceLow ||
      blob[p + 1] > kReferenceHigh ||
      std::memcmp(blob + p + 2, kStringTag, sizeof kStringTag) != 0) {
    return std::nullopt;
  }

  const uint8_t lengthByte = blob[p + 5];
  size_t length = 0;
  size_t start = 0;
  // A byte below 0x80 is the length itself: 05 means five bytes from p + 6. 81 2C 01 means 300
  // bytes from p + 8. Other markers are refused.
  if (lengthByte < kShortLengthEnd) {
    length = lengthByte;
    start = p + 6;
  } else if (lengthByte == kLength16) {
    if (size < p + 8) return std::nullopt;
    length = littleEndian(blob + p + 6, 2);
    start = p + 8;
  } else if (lengthByte == kLength32) {
    if (size < p + 10) return std::nullopt;
    length = littleEndian(blob + p + 6, 4);
    start = p + 10;
  } else {
    return std::nullopt;
  }
  // The checks above keep start within size, so the subtraction cannot wrap, whereas start +
  // length is never computed.
  if (length < 1 || length > kMaxArchivedTextBytes || length > size - start) return std::nullopt;
  const std::string_view text = bytes.substr(start, length);
  // Unlike a text column, malformed UTF-8 here is rejected, not repaired.
  if (!qx::support::text::isValidUtf8(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace zel::bridge
