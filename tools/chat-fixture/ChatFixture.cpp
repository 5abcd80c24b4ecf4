/*
 * Builds and extends a small SQLite database laid out like a Messages store. Creating one writes
 * the marker, then the file and its schema; opening one checks name and marker before SQLite
 * touches the file. Either way the ChatFixture ends up owning the connection, and its methods
 * insert or look up rows through short-lived Query objects. Row ids link the calls: a handle comes
 * first, then a chat naming it, then messages in that chat. Failures reported by SQLite are thrown
 * as FixtureError.
 */
#include "chat-fixture/ChatFixture.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>
#include <utility>

#include "support/Files.hpp"
#include "support/Uuid.hpp"

namespace zel::fixture {

namespace {

// How long SQLite keeps retrying when another connection holds a lock before a statement fails as
// busy.
constexpr int kBusyTimeoutMs = 5000;

// The part of the Messages schema the bridge reads, column names and types
// as Messages has them, plus a few neighbouring columns for realism.
constexpr const char* kSchema = R"sql(
CREATE TABLE handle (
  ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE,
  id TEXT NOT NULL,
  country TEXT,
  service TEXT NOT NULL,
  uncanonicalized_id TEXT,
  person_centric_id TEXT,
  UNIQUE (id, service));
CREATE TABLE message (
  ROWID INTEGER PRIMARY KEY AUTOINCREMENT,
  guid TEXT UNIQUE NOT NULL,
  text TEXT,
  replace INTEGER DEFAULT 0,
  service_center TEXT,
  handle_id INTEGER DEFAULT 0,
  subject TEXT,
  country TEXT,
  attributedBody BLOB,
  version INTEGER DEFAULT 0,
  type INTEGER DEFAULT 0,
  service TEXT,
  account TEXT,
  account_guid TEXT,
  error INTEGER DEFAULT 0,
  date INTEGER,
  date_read INTEGER,
  date_delivered INTEGER,
  is_delivered INTEGER DEFAULT 0,
  is_finished INTEGER DEFAULT 0,
  is_from_me INTEGER DEFAULT 0,
  is_read INTEGER DEFAULT 0,
  is_sent INTEGER DEFAULT 0,
  item_type INTEGER DEFAULT 0,
  other_handle INTEGER DEFAULT 0,
  group_title TEXT,
  group_action_type INTEGER DEFAULT 0,
  associated_message_guid TEXT,
  associated_message_type INTEGER DEFAULT 0,
  balloon_bundle_id TEXT,
  payload_data BLOB,
  expressive_send_style_id TEXT,
  destination_caller_id TEXT);
CREATE TABLE chat (
  ROWID INTEGER PRIMARY KEY AUTOINCREMENT,
  guid TEXT UNIQUE NOT NULL,
  style INTEGER,
  state INTEGER,
  account_id TEXT,
  properties BLOB,
  chat_identifier TEXT,
  service_name TEXT,
  room_name TEXT,
  account_login TEXT,
  is_archived INTEGER DEFAULT 0,
  last_addressed_handle TEXT,
  display_name TEXT,
  group_id TEXT);
CREATE TABLE chat_message_join (
  chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE,
  message_date INTEGER DEFAULT 0,
  PRIMARY KEY (chat_id, message_id));
CREATE TABLE chat_handle_join (
  chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE,
  UNIQUE (chat_id, handle_id));
CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join (message_id);
CREATE INDEX message_idx_handle ON message (handle_id, date);
)sql";

// Chat styles as Messages writes them.
constexpr int64_t kStyleDirect = 45;
constexpr int64_t kStyleGroup = 43;

// These strings are stored in the service columns, compared in the find methods and used as the
// start of chat guids, so the spelling must stay the same for rows already written.
const char* serviceName(Service service) {
  return service == Service::kIMessage ? "iMessage" : "SMS";
}

// Closes the connection if an exception is thrown between opening it and handing it to a
// ChatFixture.
struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

// Call this before anything else uses the connection, since sqlite3_errmsg describes the latest
// failure on it. `db` is null only when SQLite could not allocate a connection at all.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw FixtureError(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// A prepared statement with positional binding helpers.
class Query {
 public:
  Query(sqlite3* db, const char* sql) : db_(db) {
    // When this throws, the destructor does not run, but nothing leaks: a failed prepare leaves
    // the statement null.
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) fail(db, "prepare");
  }
  ~Query() { sqlite3_finalize(statement_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& text(const std::string& value) {
    // Each binding call advances `index_` first, so parameters count from 1 and the calls must
    // follow the order of the question marks. SQLITE_TRANSIENT makes SQLite copy the bytes, which
    // lets callers pass temporaries.
    check(sqlite3_bind_text(statement_, ++index_, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Query& text(const std::optional<std::string>& value) {
    // An absent value still takes up one parameter, as NULL, so the bindings after it keep their
    // places.
    if (!value) return null();
    return text(*value);
  }
  Query& blob(const std::vector<uint8_t>& value) {
    check(sqlite3_bind_blob(statement_, ++index_, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Query& integer(int64_t value) {
    check(sqlite3_bind_int64(statement_, ++index_, value));
    return *this;
  }
  Query& null() {
    check(sqlite3_bind_null(statement_, ++index_));
    return *this;
  }
  // Runs the statement; true when it produced a row (read it with column()).
  bool step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    // Constraint violations surface here, for example a second message with a guid already in the
    // table.
    if (result != SQLITE_DONE) fail(db_, "step");
    return false;
  }
  int64_t column(int index) const { return sqlite3_column_int64(statement_, index); }
  std::string textColumn(int index) const {
    // The text is fetched before its byte count, so the count refers to the UTF-8 form just
    // produced. NULL becomes an empty string.
    const unsigned char* text = sqlite3_column_text(statement_, index);
    return text == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(text),
                             static_cast<size_t>(sqlite3_column_bytes(statement_, index)));
  }

 private:
  void check(int result) {
    if (result != SQLITE_OK) fail(db_, "bind");
  }

  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
  int index_ = 0;
};

// Writes the low `bytes` bytes of `value`, lowest first: 300 (0x012C) in two bytes gives 2C 01.
void appendLittleEndian(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void appendText(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Messages names the sending account "p:" + number or "e:" + address.
std::optional<std::string> accountOf(const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  return (address->starts_with('+') ? "p:" : "e:") + *address;
}

std::string lastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A path without a slash is returned whole; one ending in a slash gives an empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Database openDatabase(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  // With SQLITE_OPEN_NOFOLLOW, SQLite refuses a path that is a symbolic link, so the file opened
  // is the one at the checked path and not a link's target.
  const int result = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Wrapped before the result is checked, because SQLite usually returns a handle even for a
  // failed open; it holds the error text and has to be closed.
  Database db(raw);
  if (result != SQLITE_OK) fail(db.get(), "open " + path);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // Synthetic rows need no protection against power loss; skipping the
  // syncs keeps tests that add many rows fast.
  if (sqlite3_exec(db.get(), "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(db.get(), "set up " + path);
  }
  return db;
}

}  // namespace

ChatFixture::ChatFixture(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}

ChatFixture::ChatFixture(ChatFixture&& other) noexcept
    : path_(std::move(other.path_)), db_(std::exchange(other.db_, nullptr)) {}

ChatFixture& ChatFixture::operator=(ChatFixture&& other) noexcept {
  // Without this test, assigning an object to itself would close the connection it goes on using.
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    path_ = std::move(other.path_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

ChatFixture::~ChatFixture() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

ChatFixture ChatFixture::create(const std::string& path) {
  // An existing file is never added to or overwritten here. The file name is not checked, though
  // open() later accepts only kDatabaseName.
  if (qx::support::pathExists(path)) throw FixtureError(path + " already exists");
  // The marker first: a database here must never be mistaken for a real one.
  const std::string marker = qx::support::joinPath(qx::support::parentPath(path), kMarkerName);
  try {
    qx::support::atomicWrite(marker, kMarkerText, 0644, true);
  } catch (const std::system_error& error) {
    throw FixtureError(std::string("cannot write the marker: ") + error.what());
  }
  Database db = openDatabase(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(db.get(), "create the schema");
  }
  // release() gives up ownership without closing; from here on the ChatFixture closes the
  // connection.
  return ChatFixture(path, db.release());
}

ChatFixture ChatFixture::open(const std::string& path) {
  if (lastComponent(path) != kDatabaseName) {
    throw FixtureError(path + " is not named " + std::string(kDatabaseName));
  }
  if (!qx::support::pathExists(qx::support::joinPath(qx::support::parentPath(path), kMarkerName))) {
    throw FixtureError(path + " has no " + std::string(kMarkerName) + " marker beside it");
  }
  // SQLITE_OPEN_CREATE is left out, so a missing database is an error and not a new empty file
  // without tables.
  Database db = openDatabase(path, SQLITE_OPEN_READWRITE);
  return ChatFixture(path, db.release());
}

std::string ChatFixture::createDefault(const std::string& directory) {
  try {
    qx::support::createDirectories(directory, 0700);
  } catch (const std::system_error& error) {
    throw FixtureError(error.what());
  }
  const std::string path = qx::support::joinPath(directory, kDatabaseName);
  ChatFixture fixture = create(path);
  const double t0 = 1'767'225'600;  // 2026-01-01, far from any real history

  const int64_t owner = fixture.addHandle(std::string(kDefaultHandle), Service::kIMessage);
  // The same address needs a second row for SMS, because the handle table is unique on id and
  // service together.
  const int64_t ownerSms = fixture.addHandle(std::string(kDefaultHandle), Service::kSms);
  const int64_t colleague = fixture.addHandle("+15555550101", Service::kIMessage);
  const int64_t friendMail = fixture.addHandle("friend@example.com", Service::kIMessage);

  const int64_t direct = fixture.addChat(Service::kIMessage, {owner});
  const int64_t sms = fixture.addChat(Service::kSms, {ownerSms});
  const int64_t group = fixture.addChat(Service::kIMessage, {owner, colleague});
  const int64_t other = fixture.addChat(Service::kIMessage, {friendMail});

  Message m;
  m.at = t0;
  m.text = "Hello from the synthetic fixture.";
  // A fixed guid, so that the tapback added below can name this message.
  m.guid = "FIXTURE-0001";
  fixture.addMessage(direct, owner, m);
  // Starts again from the defaults. A guid carried over would break the UNIQUE constraint, and
  // fromMe or archived would leak into the next row.
  m = Message{};
  m.at = t0 + 60;
  m.fromMe = true;
  m.sentFrom = std::string(kDefaultHandle);
  m.text = "Zel \xC2\xB7 noted.";
  fixture.addMessage(direct, owner, m);
  fixture.addTapback(direct, owner, "FIXTURE-0001");
  m = Message{};
  m.at = t0 + 180;
  // With `text` left unset, the text column is NULL and the string can be found only in
  // attributedBody.
  m.archived = "This text lives only in the archived body.";
  fixture.addMessage(direct, owner, m);
  m = Message{};
  m.at = t0 + 240;
  m.text = "Sent over SMS: never visible to the bridge.";
  fixture.addMessage(sms, ownerSms, m);
  m = Message{};
  m.at = t0 + 300;
  m.text = "A group chat message: never visible to the bridge.";
  fixture.addMessage(group, owner, m);
  m = Message{};
  m.at = t0 + 360;
  // Writes the date as 788918760, the whole seconds from 2001 to t0 + 360, where the other
  // messages have nanoseconds.
  m.dateForm = DateForm::kSeconds;
  m.text = "A different person, in a one-to-one chat of their own.";
  fixture.addMessage(other, friendMail, m);
  return path;
}

int64_t ChatFixture::addHandle(const std::string& id, Service service) {
  Query insert(db_,
               "INSERT INTO handle (id, country, service, uncanonicalized_id, person_centric_id) "
               "VALUES (?, 'us', ?, ?, NULL)");
  // The id fills uncanonicalized_id as well. Adding the same id and service twice breaks the
  // UNIQUE constraint and throws.
  insert.text(id).text(std::string(serviceName(service))).text(id).step();
  return sqlite3_last_insert_rowid(db_);
}

int64_t ChatFixture::addChat(Service service, const std::vector<int64_t>& handles) {
  if (handles.empty()) throw FixtureError("a chat needs at least one handle");
  // The number of handles alone decides the kind of chat, and with it the style, identifier, guid
  // and display name.
  const bool direct = handles.size() == 1;
  std::string identifier;
  if (direct) {
    Query find(db_, "SELECT id FROM handle WHERE ROWID = ?");
    find.integer(handles[0]);
    if (!find.step()) throw FixtureError("no handle " + std::to_string(handles[0]));
    identifier = find.textColumn(0);
  } else {
    // A group has no single address to be named after, so it gets "chat" and the first eight
    // characters of a random UUID.
    identifier = "chat" + qx::support::upperUuid().substr(0, 8);
  }
  const std::string guid =
      std::string(serviceName(service)) + (direct ? ";-;" : ";+;") + identifier;
  Query insert(db_,
               "INSERT INTO chat (guid, style, state, chat_identifier, service_name, display_name) "
               "VALUES (?, ?, 3, ?, ?, ?)");
  insert.text(guid)
      .integer(direct ? kStyleDirect : kStyleGroup)
      .text(identifier)
      .text(std::string(serviceName(service)))
      .text(direct ? std::optional<std::string>() : std::optional<std::string>("Fixture group"))
      .step();
  // Read before the joins are inserted, because each of those changes the last row id.
  const int64_t chat = sqlite3_last_insert_rowid(db_);
  for (const int64_t handle : handles) {
    Query join(db_, "INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?, ?)");
    join.integer(chat).integer(handle).step();
  }
  return chat;
}

int64_t ChatFixture::addMessage(int64_t chat, int64_t handle, const Message& message) {
  // Moves the date from the 1970 epoch to 2001: 1767225600 becomes 788918400 seconds, stored as
  // 788918400000000000 in nanoseconds, which fits in 64 bits.
  const double sinceReference = message.at - kSecondsFrom1970To2001;
  const int64_t date = message.dateForm == DateForm::kNanoseconds
                           ? std::llround(sinceReference * 1e9)
                           : std::llround(sinceReference);
  std::string service = "iMessage";
  {
    // The service is taken from the chat, so a message cannot disagree with the chat it is in.
    // This lookup also rejects an unknown chat before anything is written.
    Query find(db_, "SELECT service_name = 'SMS' FROM chat WHERE ROWID = ?");
    find.integer(chat);
    if (!find.step()) throw FixtureError("no chat " + std::to_string(chat));
    if (find.column(0) == 1) service = "SMS";
  }
  Query insert(
      db_,
      "INSERT INTO message (guid, text, handle_id, attributedBody, service, account, date, "
      "date_read, date_delivered, is_delivered, is_finished, is_from_me, is_read, "
      "is_sent, item_type, associated_message_guid, associated_message_type, "
      "destination_caller_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, 1, 1, ?, ?, ?, ?, ?, ?, ?)");
  // The bindings from here to step() must follow the question marks above; date_read, is_delivered
  // and is_finished are literals in the SQL and take none. A guid given by the caller must be new
  // to the table.
  insert.text(message.guid.empty() ? qx::support::upperUuid() : message.guid)
      .text(message.text)
      .integer(handle);
  if (message.archived) {
    // Body or NULL, exactly one value is bound here, which keeps the later columns aligned.
    insert.blob(archive(*message.archived, message.lengthForm));
  } else {
    insert.null();
  }
  // The date is bound twice, for date and date_delivered. fromMe is bound three times, for
  // is_from_me, is_read and is_sent, so a received message is stored as unread.
  insert.text(service)
      .text(accountOf(message.sentFrom))
      .integer(date)
      .integer(date)
      .integer(message.fromMe ? 1 : 0)
      .integer(message.fromMe ? 1 : 0)
      .integer(message.fromMe ? 1 : 0)
      .integer(message.itemType)
      .text(message.associatedGuid.empty() ? std::optional<std::string>()
                                           : std::optional<std::string>(message.associatedGuid))
      .integer(message.associatedType)
      .text(message.sentFrom)
      .step();
  // Saved now because the join insert below replaces the last row id, and this is the value
  // returned.
  const int64_t row = sqlite3_last_insert_rowid(db_);
  Query join(db_,
             "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)");
  join.integer(chat).integer(row).integer(date).step();
  return row;
}

int64_t ChatFixture::addTapback(int64_t chat, int64_t handle, const std::string& targetGuid,
                                int64_t type) {
  Message m;
  m.text = "Loved a message";
  m.associatedType = type;
  // The target is stored with a prefix, so FIXTURE-0001 becomes p:0/FIXTURE-0001. Whether such a
  // message exists is not checked.
  m.associatedGuid = "p:0/" + targetGuid;
  return addMessage(chat, handle, m);
}

std::optional<int64_t> ChatFixture::findHandle(const std::string& id, Service service) {
  Query find(db_, "SELECT ROWID FROM handle WHERE id = ? AND service = ?");
  find.text(id).text(std::string(serviceName(service)));
  if (!find.step()) return std::nullopt;
  // At most one row can match, because id and service are unique together.
  return find.column(0);
}

std::optional<int64_t> ChatFixture::findDirectChat(int64_t handle, Service service) {
  // The count of participants rules out groups the handle also belongs to. If several chats still
  // match, the one with the lowest row id is returned.
  Query find(db_,
             "SELECT c.ROWID FROM chat c JOIN chat_handle_join ch ON ch.chat_id = c.ROWID "
             "WHERE ch.handle_id = ? AND c.service_name = ? "
             "AND (SELECT count(*) FROM chat_handle_join x WHERE x.chat_id = c.ROWID) = 1 "
             "ORDER BY c.ROWID LIMIT 1");
  find.integer(handle).text(std::string(serviceName(service)));
  if (!find.step()) return std::nullopt;
  return find.column(0);
}

void ChatFixture::execute(const std::string& sql) {
  // Several statements may be given at once; SQLite stops at the first that fails. Rows from a
  // SELECT are discarded.
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_, "execute");
}

// Lays out fixed bytes, the length of `text`, the text itself and fixed closing bytes. Only the
// length and the text vary between calls.
std::vector<uint8_t> ChatFixture::archive(std::string_view text, LengthForm form) {
  std::vector<uint8_t> out = {0x04, 0x0B};
  appendText(out, "streamtyped");
  const uint8_t header[] = {0x81, 0xE8, 0x03, 0x84, 0x01, 0x40, 0x84, 0x84, 0x84, 0x12};
  out.insert(out.end(), std::begin(header), std::end(header));
  appendText(out, "NSAttributedString");
  const uint8_t parent[] = {0x00, 0x84, 0x84, 0x08};
  out.insert(out.end(), std::begin(parent), std::end(parent));
  appendText(out, "NSObject");
  const uint8_t string[] = {0x00, 0x85, 0x92, 0x84, 0x84, 0x84, 0x08};
  out.insert(out.end(), std::begin(string), std::end(string));
  appendText(out, "NSString");
  const uint8_t tag[] = {0x01, 0x94, 0x84, 0x01, 0x2B};
  out.insert(out.end(), std::begin(tag), std::end(tag));

  // Counts bytes, not characters, so a letter that takes two bytes in UTF-8 adds 2.
  const uint64_t length = text.size();
  // Picks the smallest form that fits: 127 bytes give 7F, 128 give 81 80 00, and 65536 give 82 00
  // 00 01 00. A form named by the caller is kept even if longer than needed, so two bytes of text
  // with kFourBytes give 82 02 00 00 00.
  if (form == LengthForm::kShortest) {
    form = length < 0x80      ? LengthForm::kOneByte
           : length <= 0xFFFF ? LengthForm::kTwoBytes
                              : LengthForm::kFourBytes;
  }
  switch (form) {
    case LengthForm::kOneByte:
      // A larger value could not be told from the prefixes 0x81 to 0x83 that introduce the longer
      // forms.
      if (length >= 0x80) throw FixtureError("a one-byte length must be below 0x80");
      out.push_back(static_cast<uint8_t>(length));
      break;
    case LengthForm::kTwoBytes:
      if (length > 0xFFFF) throw FixtureError("a 16-bit length must be at most 0xFFFF");
      out.push_back(0x81);
      appendLittleEndian(out, length, 2);
      break;
    case LengthForm::kFourBytes:
      out.push_back(0x82);
      appendLittleEndian(out, length, 4);
      break;
    case LengthForm::kUnknown83:
    // kShortest has been replaced by a concrete form above and does not get here; the label makes
    // the switch name every enumerator.
    case LengthForm::kShortest:
      out.push_back(0x83);
      appendLittleEndian(out, length, 4);
      break;
  }
  appendText(out, text);
  // The attribute run that follows the string in a real archive.
  const uint8_t tail[] = {0x86, 0x84, 0x02, 0x69, 0x49, 0x01, 0x01, 0x92, 0x84, 0x84, 0x84, 0x0C};
  out.insert(out.end(), std::begin(tail), std::end(tail));
  appendText(out, "NSDictionary");
  const uint8_t end[] = {0x00, 0x94, 0x84, 0x01, 0x69, 0x00, 0x86, 0x86};
  out.insert(out.end(), std::begin(end), std::end(end));
  return out;
}

}  // namespace zel::fixture
