/*
 * Runs ChatStore against SQLite files that ChatFixture builds in a temporary directory and checks
 * which rows come back, in what order and with what text. The fixture keeps its own connection and
 * writes rows through it, while the store opens the same file by path, so the two meet only in the
 * database. A row id returned by one read serves as the cursor of the next. The PlainText tests
 * skip the database and hand archive bytes straight to the static decoder. Failures are compared
 * as message text through bridgeError, which gives an empty string when nothing is thrown.
 */
#include "imessage-bridge/BridgeCore/ChatStore.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "BridgeErrorOf.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "chat-fixture/ChatFixture.hpp"
#include "support/testing/TempDir.hpp"

namespace zel::bridge {
namespace {

using zel::bridge::testing::bridgeError;

namespace fs = std::filesystem;
using fixture::ChatFixture;
using fixture::DateForm;
using fixture::LengthForm;
using fixture::Message;
using fixture::Service;

constexpr const char* kOwner = "+15555550100";

// The consent time is a fixed positive number because create also validates its input. A handle it
// refuses would throw here, before any store is opened.
Configuration configFor(std::string_view mode, const std::vector<std::string>& handles) {
  return Configuration::create(mode, handles, 1.7e9);
}

// Leaves the archive unset, so the text column is the only source the reader has.
Message text(std::string body) {
  Message m;
  m.text = std::move(body);
  return m;
}

// Leaves the text column unset, which forces the reader to fall back to the archive. With the
// default form the fixture picks the length encoding from the size: one byte for 100 characters,
// 0x81 for 200.
Message archivedOnly(std::string body, LengthForm form = LengthForm::kShortest) {
  Message m;
  m.archived = std::move(body);
  m.lengthForm = form;
  return m;
}

// Keeps the order of the rows, so comparing the result with a list of ids checks the sorting as
// well as the selection.
std::vector<int64_t> rowIDs(const std::vector<ChatRow>& rows) {
  std::vector<int64_t> ids;
  for (const ChatRow& row : rows) ids.push_back(row.rowID);
  return ids;
}

// Gives each test a fresh database holding one allowed handle and one direct iMessage chat with
// it. Tests add to these through db_ and open their own ChatStore on path_.
class ChatStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<ChatFixture>(ChatFixture::create(path_));
    owner_ = db_->addHandle(kOwner, Service::kIMessage);
    direct_ = db_->addChat(Service::kIMessage, {owner_});
  }
  // Members are destroyed only after TearDown, so the fixture lets go of the file while the
  // temporary directory object still exists.
  void TearDown() override { db_.reset(); }

  // Reads everything after `after` in one mode, keyed by row id.
  std::map<int64_t, ChatRow> readAll(const Configuration& config, int64_t after = 0) {
    // This is a single read call, and one call returns at most 32 rows. A test that stores more
    // must page through them itself.
    ChatStore store(path_, config);
    std::map<int64_t, ChatRow> rows;
    for (ChatRow& row : store.read(after)) rows.emplace(row.rowID, std::move(row));
    return rows;
  }

  // The declaration order matters: dir_ is initialised from temp_, and path_ from dir_.
  const qx::support::testing::TempDir temp_{"zel-chat"};
  const std::string dir_ = temp_.path();
  const std::string path_ = dir_ + "/chat.fixture.sqlite";
  std::unique_ptr<ChatFixture> db_;
  int64_t owner_ = 0;
  int64_t direct_ = 0;
};

// Each stored row other than first and last breaks one condition of the query, so a dropped
// condition shows up as an extra id in the result.
TEST_F(ChatStoreTest, SeesOnlyDirectIMessageRowsOfTheAllowedHandles) {
  // The same phone number gets a second handle row for SMS, so matching on the address alone would
  // let the SMS message through.
  const int64_t ownerSms = db_->addHandle(kOwner, Service::kSms);
  const int64_t colleague = db_->addHandle("+15555550101", Service::kIMessage);
  const int64_t sms = db_->addChat(Service::kSms, {ownerSms});
  const int64_t group = db_->addChat(Service::kIMessage, {owner_, colleague});
  const int64_t colleagueChat = db_->addChat(Service::kIMessage, {colleague});
  // An iMessage handle in a chat recorded as SMS is not an iMessage conversation.
  db_->execute(
      "INSERT INTO chat (ROWID, guid, style, service_name) VALUES (900, 'SMS;-;mixed', 45, 'SMS');"
      "INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (900, " +
      std::to_string(owner_) + ")");
  // Has to equal the ROWID written in the INSERT above.
  const int64_t mixed = 900;

  const int64_t first = db_->addMessage(direct_, owner_, text("first"));
  db_->addMessage(sms, ownerSms, text("over SMS"));
  db_->addMessage(group, owner_, text("in a group"));
  db_->addMessage(colleagueChat, colleague, text("another person"));
  db_->addMessage(mixed, owner_, text("mixed services"));
  // The tapback and the naming event come from the allowed handle in the allowed chat. Only the
  // kind of row can exclude them.
  db_->addTapback(direct_, owner_, "whatever");
  Message event = text("named the conversation");
  event.itemType = 2;
  db_->addMessage(direct_, owner_, event);
  const int64_t last = db_->addMessage(direct_, owner_, text("last"));
  // The newest row in the table belongs to the group. latestRow must apply the same filter as
  // read, since a plain maximum over the table would give this id instead of last.
  db_->addMessage(group, owner_, text("later, in the group"));

  ChatStore store(path_, configFor("contact", {kOwner}));
  const std::vector<ChatRow> rows = store.read(0);
  ASSERT_EQ(rowIDs(rows), (std::vector<int64_t>{first, last}));
  EXPECT_EQ(rows[0].text, "first");
  EXPECT_EQ(rows[0].handle, kOwner);
  EXPECT_FALSE(rows[0].fromMe);
  EXPECT_EQ(store.latestRow(), last);
  // The cursor is exclusive: reading after first gives only last, and reading after last gives
  // nothing.
  EXPECT_EQ(store.read(first), std::vector<ChatRow>{rows[1]});
  EXPECT_TRUE(store.read(last).empty());
}

// Messages of three chats are interleaved over two rounds, so the ids come back in order only if
// all three handles are matched and the rows are sorted by id rather than grouped by chat.
TEST_F(ChatStoreTest, ThreeHandlesAreParametersOneToThreeAndTheCursorFour) {
  const int64_t second = db_->addHandle("Second@Example.com", Service::kIMessage);
  const int64_t third = db_->addHandle("+15555550103", Service::kIMessage);
  const int64_t secondChat = db_->addChat(Service::kIMessage, {second});
  const int64_t thirdChat = db_->addChat(Service::kIMessage, {third});
  std::vector<int64_t> ids;
  for (int round = 0; round < 2; ++round) {
    ids.push_back(db_->addMessage(direct_, owner_, text("one")));
    ids.push_back(db_->addMessage(secondChat, second, text("two")));
    ids.push_back(db_->addMessage(thirdChat, third, text("three")));
  }
  // The second handle is lower case here but mixed case in the database, so the match has to
  // ignore case.
  ChatStore store(path_, configFor("self", {kOwner, "second@example.com", "+15555550103"}));
  EXPECT_EQ(rowIDs(store.read(0)), ids);
  // ids[2] closes the first round, so exactly the second round must follow. A cursor bound to the
  // wrong parameter would change this set.
  const std::vector<ChatRow> after = store.read(ids[2]);
  ASSERT_EQ(rowIDs(after), (std::vector<int64_t>{ids[3], ids[4], ids[5]}));
  EXPECT_EQ(after[1].handle, "second@example.com");  // lower-cased by the query
  EXPECT_EQ(store.latestRow(), ids[5]);
}

// Of 40 messages the first call returns the oldest 32. Passing the last of those ids back returns
// the other 8, so paging neither skips nor repeats a row.
TEST_F(ChatStoreTest, ReadsAtMost32RowsAscending) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 40; ++i)
    ids.push_back(db_->addMessage(direct_, owner_, text(std::to_string(i))));
  ChatStore store(path_, configFor("self", {kOwner}));
  const std::vector<ChatRow> batch = store.read(0);
  ASSERT_EQ(rowIDs(batch), std::vector<int64_t>(ids.begin(), ids.begin() + 32));
  EXPECT_EQ(rowIDs(store.read(batch.back().rowID)),
            std::vector<int64_t>(ids.begin() + 32, ids.end()));
}

// The table does hold a message, but the filter leaves none. The answer is then 0, which is also
// the cursor that reads from the start.
TEST_F(ChatStoreTest, EmptyAllowedConversationHasLatestRowZero) {
  const int64_t other = db_->addHandle("+15555550101", Service::kIMessage);
  db_->addMessage(db_->addChat(Service::kIMessage, {other}), other, text("not allowed"));
  ChatStore store(path_, configFor("self", {kOwner}));
  EXPECT_EQ(store.latestRow(), 0);
  EXPECT_TRUE(store.read(0).empty());
}

TEST_F(ChatStoreTest, DatesInNanosecondsOrSecondsGiveTheSameTime) {
  // 978,307,200 is 2001-01-01 UTC in Unix seconds, the zero point of Apple's timestamps. Adding
  // 700,000,000 seconds gives 1,678,307,200, a whole number that a double holds exactly, so the
  // comparisons below can be exact.
  constexpr double kAt = 700'000'000 + 978'307'200;
  Message nanoseconds = text("ns");
  nanoseconds.at = kAt;
  Message seconds = text("s");
  seconds.at = kAt;
  seconds.dateForm = DateForm::kSeconds;
  const int64_t a = db_->addMessage(direct_, owner_, nanoseconds);
  const int64_t b = db_->addMessage(direct_, owner_, seconds);
  // The message is inserted while the argument is being built, so its row exists by the time the
  // UPDATE runs.
  db_->execute("UPDATE message SET date = NULL WHERE ROWID = " +
               std::to_string(db_->addMessage(direct_, owner_, text("no date"))));
  auto rows = readAll(configFor("self", {kOwner}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.at(a).at, kAt);
  EXPECT_EQ(rows.at(b).at, kAt);
  // The undated message was added last and has the highest id. Its NULL date counts as 0 and so
  // lands on the 2001 zero point itself.
  EXPECT_EQ(rows.rbegin()->second.at, 978'307'200);
}

// The column wins whenever it holds text within its limit, even empty text. The archive is
// consulted only when the column is absent or too long. A row with neither is still returned, but
// without text.
TEST_F(ChatStoreTest, TextComesFromTheColumnOrTheArchiveWithinTheirLimits) {
  const std::string hundred(100, 'h');
  const std::string twoHundred(200, 'c');
  const std::string threeHundred(300, 't');
  struct Case {
    const char* name;
    Message message;
    std::optional<std::string> expected;
  };
  Message both = text("plain wins");
  both.archived = "archive loses";
  Message longText = text(std::string(kMaxColumnTextBytes + 1, 'x'));
  longText.archived = "archive used";
  Message empty = text("");
  empty.archived = "archive unused";
  // 0xC3 starts a two-byte UTF-8 character that never finishes. In the column it is replaced by
  // U+FFFD, the bytes EF BF BD, whereas the same bytes in an archive cost the row its text.
  Message invalid = text("caf\xC3");
  Message archivedWithBadUtf8 = archivedOnly("caf\xC3");
  const Case cases[] = {
      {"plain text", text("hello"), "hello"},
      {"plain text first", both, "plain wins"},
      {"plain text at its limit", text(std::string(kMaxColumnTextBytes, 'y')),
       std::string(kMaxColumnTextBytes, 'y')},
      {"plain text over its limit", longText, "archive used"},
      {"empty plain text", empty, ""},
      {"invalid UTF-8 repaired", invalid, "caf\xEF\xBF\xBD"},
      {"archive, one-byte length (100)", archivedOnly(hundred), hundred},
      {"archive, 0x81 length (200)", archivedOnly(twoHundred), twoHundred},
      {"archive, 0x81 length (300)", archivedOnly(threeHundred), threeHundred},
      {"archive, 0x82 length", archivedOnly("four bytes", LengthForm::kFourBytes), "four bytes"},
      {"archive, 0x83 length", archivedOnly("unknown", LengthForm::kUnknown83), std::nullopt},
      {"archive, invalid UTF-8", archivedWithBadUtf8, std::nullopt},
      {"archive, string over 4096", archivedOnly(std::string(4097, 'z')), std::nullopt},
      {"neither", Message{}, std::nullopt},
  };
  // ids runs parallel to cases, and the checks below rely on that to pair a row with its expected
  // text.
  std::vector<int64_t> ids;
  for (const Case& c : cases) ids.push_back(db_->addMessage(direct_, owner_, c.message));
  // An archive over 262,144 bytes is not even looked at.
  Message huge;
  const int64_t hugeID = db_->addMessage(direct_, owner_, huge);
  // The archive itself is well formed and says "fits". Zero padding takes it one byte over the
  // limit, so size is the only ground for refusing it.
  std::vector<uint8_t> blob = ChatFixture::archive("fits", LengthForm::kOneByte);
  blob.resize(kMaxArchiveBytes + 1, 0);
  {
    sqlite3* raw = nullptr;
    // A separate connection is used because the blob is bound as a parameter, while the fixture's
    // execute is given plain SQL text.
    ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* update = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "UPDATE message SET attributedBody = ? WHERE ROWID = ?", -1,
                                 &update, nullptr),
              SQLITE_OK);
    // SQLITE_STATIC makes SQLite use the vector's memory without copying it, so blob must stay
    // alive and unchanged until the statement has run. It is declared outside this block for that
    // reason.
    sqlite3_bind_blob(update, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    sqlite3_bind_int64(update, 2, hugeID);
    // No transaction is open on this connection, so the update commits as the step completes and
    // the store opened below can see it.
    EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
    sqlite3_finalize(update);
    sqlite3_close(raw);
  }

  const auto rows = readAll(configFor("self", {kOwner}));
  // Rows without usable text count too: a missing text does not remove the row.
  ASSERT_EQ(rows.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(rows.at(ids[i]).text, cases[i].expected);
  }
  EXPECT_EQ(rows.at(hugeID).text, std::nullopt);
}

// A row with a bad guid is left out without failing the read, and the good row after it still
// arrives.
TEST_F(ChatStoreTest, RowsWithoutAUsableGuidAreDropped) {
  const int64_t blobGuid = db_->addMessage(direct_, owner_, text("a"));
  const int64_t longGuid = db_->addMessage(direct_, owner_, text("b"));
  const int64_t kept = db_->addMessage(direct_, owner_, text("c"));
  // The guid becomes a blob value. Its storage type is what disqualifies it, not its length of
  // four bytes.
  db_->execute("UPDATE message SET guid = X'41424344' WHERE ROWID = " + std::to_string(blobGuid));
  // With a precision, SQLite's %c repeats the character, which gives a guid of 16,385 letters
  // without spelling it out.
  db_->execute("UPDATE message SET guid = printf('%.*c', 16385, 'g') WHERE ROWID = " +
               std::to_string(longGuid));
  ChatStore store(path_, configFor("self", {kOwner}));
  EXPECT_EQ(rowIDs(store.read(0)), std::vector<int64_t>{kept});
}

// The same two rows are read in two modes. fromMe is reported in both, but the address a message
// was sent from appears only in own mode and is absent for a received message.
TEST_F(ChatStoreTest, SendingAddressIsReadOnlyInOwnMode) {
  Message mine = text("from this Mac");
  mine.fromMe = true;
  mine.sentFrom = kOwner;
  const int64_t own = db_->addMessage(direct_, owner_, mine);
  const int64_t received = db_->addMessage(direct_, owner_, text("received"));

  auto rows = readAll(configFor("own", {kOwner}));
  EXPECT_TRUE(rows.at(own).fromMe);
  EXPECT_EQ(rows.at(own).sentFrom, kOwner);
  EXPECT_FALSE(rows.at(received).fromMe);
  EXPECT_EQ(rows.at(received).sentFrom, std::nullopt);

  // A new store reads the unchanged file, so the mode alone accounts for the difference.
  rows = readAll(configFor("self", {kOwner}));
  EXPECT_TRUE(rows.at(own).fromMe);
  EXPECT_EQ(rows.at(own).sentFrom, std::nullopt);
}

TEST_F(ChatStoreTest, OpenFailureNamesBothSQLiteCodes) {
  const auto expected = [](int primary, int extended) {
    // Builds the whole message with the codes as primary/extended. SQLITE_CANTOPEN is 14 and its
    // symlink variant is 1550, so the two cases below contain 14/14 and 14/1550.
    return std::string(messages::kMessagesUnreadablePrefix) + std::to_string(primary) + "/" +
           std::to_string(extended) + std::string(messages::kMessagesUnreadableSuffix);
  };
  EXPECT_EQ(bridgeError([&] { ChatStore(dir_ + "/missing.sqlite", configFor("self", {kOwner})); }),
            expected(SQLITE_CANTOPEN, SQLITE_CANTOPEN));
  const std::string link = dir_ + "/link.sqlite";
  // The link points at the valid fixture database, so the open fails because of the link and not
  // because of its target.
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  EXPECT_EQ(bridgeError([&] { ChatStore(link, configFor("self", {kOwner})); }),
            expected(SQLITE_CANTOPEN, SQLITE_CANTOPEN_SYMLINK));
  EXPECT_FALSE(fs::exists(dir_ + "/missing.sqlite"));  // never created
}

// The schema is checked while the store is constructed, so a mismatch surfaces there and not at
// the first read. What is required depends on the mode: the sending address column is needed in
// own mode only.
TEST_F(ChatStoreTest, UnexpectedSchemaIsRefused) {
  struct Case {
    const char* name;
    const char* change;
    const char* mode;
    bool refused;
  };
  const Case cases[] = {
      {"no item_type", "ALTER TABLE message DROP COLUMN item_type", "self", true},
      {"no chat_handle_join", "DROP TABLE chat_handle_join", "contact", true},
      {"no sending address, own mode", "ALTER TABLE message DROP COLUMN destination_caller_id",
       "own", true},
      {"no sending address, self mode", "ALTER TABLE message DROP COLUMN destination_caller_id",
       "self", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case names its directory, so each altered schema gets its own file and no
    // change carries over to the next case.
    const std::string path = dir_ + "/" + std::to_string(&c - cases) + "/chat.fixture.sqlite";
    fs::create_directories(fs::path(path).parent_path());
    // The fixture is a temporary that ends with this statement, before the store opens the file.
    ChatFixture::create(path).execute(c.change);
    const std::string error = bridgeError([&] { ChatStore(path, configFor(c.mode, {kOwner})); });
    EXPECT_EQ(error, c.refused ? messages::kMessagesSchemaUnsupported : "");
  }
  // The temporary stream closes at the end of the statement, so all 4096 bytes are on disk before
  // the open. SQLite notices a file that is not a database only when it first reads it, which is
  // why this gives the schema message and not the open message.
  std::ofstream(dir_ + "/garbage.sqlite") << std::string(4096, 'x');
  EXPECT_EQ(bridgeError([&] { ChatStore(dir_ + "/garbage.sqlite", configFor("self", {kOwner})); }),
            messages::kMessagesSchemaUnsupported);
}

// A lock taken after the store has opened must fail both calls, each with its own message, and
// must not spoil the store: the same object reads again once the lock is gone.
TEST_F(ChatStoreTest, LockedDatabaseInterruptsTheReadAndTheCursor) {
  db_->addMessage(direct_, owner_, text("one"));
  ChatStore store(path_, configFor("self", {kOwner}));
  ASSERT_EQ(store.read(0).size(), 1u);
  // The fixture's connection holds the exclusive lock until the ROLLBACK below, which shuts out
  // the store's separate connection.
  db_->execute("BEGIN EXCLUSIVE");
  EXPECT_EQ(bridgeError([&] { store.read(0); }), messages::kMessagesReadInterrupted);
  EXPECT_EQ(bridgeError([&] { store.latestRow(); }), messages::kMessagesCursorUnavailable);
  db_->execute("ROLLBACK");
  EXPECT_EQ(store.read(0).size(), 1u);
}

TEST_F(ChatStoreTest, ReaderNeverChangesTheFile) {
  db_->addMessage(direct_, owner_, text("one"));
  // The fixture is closed before the time and size are taken, so nothing it does on closing can be
  // mistaken for a write by the store.
  db_.reset();
  const auto before = fs::last_write_time(path_);
  const auto size = fs::file_size(path_);
  {
    ChatStore store(path_, configFor("self", {kOwner}));
    store.latestRow();
    store.read(0);
  }
  EXPECT_EQ(fs::last_write_time(path_), before);
  EXPECT_EQ(fs::file_size(path_), size);
  // A rollback journal beside the database would mean that a write had been started.
  EXPECT_FALSE(fs::exists(path_ + "-journal"));
}

// ---- plainText ----

std::optional<std::string> plain(const std::vector<uint8_t>& blob) {
  return ChatStore::plainText(blob.data(), blob.size());
}

// Offset of the length byte in an archive made by the fixture.
size_t lengthOffset(const std::vector<uint8_t>& blob) {
  const std::string_view bytes(reinterpret_cast<const char*>(blob.data()), blob.size());
  // NSString is 8 characters long, and 5 more bytes lie between it and the length. If the name is
  // absent, find returns npos and the result is meaningless, so this is only for intact archives.
  return bytes.find("NSString") + 8 + 5;
}

// Covers both ends of the ranges: 127 is the longest text a single length byte can state, and 4096
// bytes is the longest text accepted. Short texts in the wider forms show that a length need not
// use its smallest encoding.
TEST(PlainText, ReadsEachLengthForm) {
  EXPECT_EQ(plain(ChatFixture::archive("hi", LengthForm::kOneByte)), "hi");
  EXPECT_EQ(plain(ChatFixture::archive(std::string(127, 'a'), LengthForm::kOneByte)),
            std::string(127, 'a'));
  EXPECT_EQ(plain(ChatFixture::archive("short", LengthForm::kTwoBytes)), "short");
  EXPECT_EQ(plain(ChatFixture::archive(std::string(4096, 'b'), LengthForm::kTwoBytes)),
            std::string(4096, 'b'));
  EXPECT_EQ(plain(ChatFixture::archive("\xF0\x9F\x8D\xB7 wine", LengthForm::kFourBytes)),
            "\xF0\x9F\x8D\xB7 wine");
}

// Each case damages one property of a good archive. Relative to the length byte at `at`, NSString
// starts 13 bytes earlier, the version byte is at -5, the reference at -4, the string tag at -1,
// and the text starts at +1.
TEST(PlainText, AnyBrokenBoundGivesNoText) {
  const std::vector<uint8_t> good = ChatFixture::archive("hello", LengthForm::kOneByte);
  const size_t at = lengthOffset(good);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
  };
  // In the second case, streamtyped normally starts at offset 2 and has 11 letters. Six inserted
  // bytes move it to offsets 8 to 18, so it no longer fits in the first 16.
  const Case cases[] = {
      {"no streamtyped", [](auto& b) { b[2] = 'S'; }},
      {"streamtyped after the first 16 bytes", [](auto& b) { b.insert(b.begin(), 6, 0); }},
      {"no NSString", [at](auto& b) { b[at - 13] = 'M'; }},
      {"wrong version byte", [at](auto& b) { b[at - 5] = 0x02; }},
      {"reference below 0x92", [at](auto& b) { b[at - 4] = 0x91; }},
      {"reference above 0x96", [at](auto& b) { b[at - 4] = 0x97; }},
      {"not a string tag", [at](auto& b) { b[at - 1] = 0x2A; }},
      {"length 0", [at](auto& b) { b[at] = 0; }},
      {"length 0x80", [at](auto& b) { b[at] = 0x80; }},
      {"length 0x83", [at](auto& b) { b[at] = 0x83; }},
      {"length past the end", [at](auto& b) { b.resize(at + 3); }},
      {"length byte is the last byte",
       [at](auto& b) {
         // 0x81 announces a 16-bit length, but no byte follows it.
         b.resize(at + 1);
         b[at] = 0x81;
       }},
      {"16-bit length cut short",
       [at](auto& b) {
         // One of the two length bytes remains.
         b.resize(at + 2);
         b[at] = 0x81;
       }},
      {"32-bit length cut short",
       [at](auto& b) {
         // 0x82 announces a 32-bit length, and only three of its four bytes remain.
         b.resize(at + 4);
         b[at] = 0x82;
       }},
      {"nothing after the tag", [at](auto& b) { b.resize(at); }},
      {"invalid UTF-8",
       [at](auto& b) {
         // 0xC3 needs a continuation byte from 0x80 to 0xBF, and 0x28 is not one. The length stays
         // correct, so only the UTF-8 check can refuse this text.
         b[at + 1] = 0xC3;
         b[at + 2] = 0x28;
       }},
  };
  // Without this baseline, the cases below could pass because the archive was unreadable to begin
  // with.
  ASSERT_EQ(plain(good), "hello");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> blob = good;
    c.change(blob);
    EXPECT_EQ(plain(blob), std::nullopt);
  }
  // One byte more than the longest text accepted in ReadsEachLengthForm.
  EXPECT_EQ(plain(ChatFixture::archive(std::string(4097, 'b'), LengthForm::kTwoBytes)),
            std::nullopt);
  // 0x80 is never a length by itself, even with 128 good bytes after it.
  std::vector<uint8_t> blob = ChatFixture::archive(std::string(127, 'a'), LengthForm::kOneByte);
  const size_t lengthAt = lengthOffset(blob);
  blob[lengthAt] = 0x80;
  blob.insert(blob.begin() + static_cast<std::ptrdiff_t>(lengthAt) + 1, 'a');
  EXPECT_EQ(plain(blob), std::nullopt);
  EXPECT_EQ(ChatStore::plainText(nullptr, 0), std::nullopt);
}

// Bytes after the string are ignored as long as the whole blob stays within its limit. A single
// further zero byte makes the same text unavailable.
TEST(PlainText, SizeBoundsOfTheWholeBlob) {
  std::vector<uint8_t> atLimit = ChatFixture::archive("edge", LengthForm::kOneByte);
  atLimit.resize(kMaxArchiveBytes, 0);
  EXPECT_EQ(plain(atLimit), "edge");
  atLimit.push_back(0);
  EXPECT_EQ(plain(atLimit), std::nullopt);
}

}  // namespace
}  // namespace zel::bridge
