/*
 * Exercises line-based JSON framing over file descriptors: reading frames, parsing one as an
 * object, writing a response, and taking integers out of fields. A Frames reader returns one line
 * per call without its line feed, keeps bytes read past it for the next call, and gives nullopt at
 * a clean end of input. Refusals are exceptions that carry a reason, which the tests catch and
 * compare. Real pipes, a memory file and a signal provide the conditions the code has to cope
 * with.
 */
#include "crew-helper/Frames.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "crew-helper/JsonFields.hpp"
#include "crew-helper/Protocol.hpp"
#include "crew-helper/Refusal.hpp"

namespace qx::helper {
namespace {

using support::Json;

// A pipe large enough to hold a whole oversized frame, so a test can write
// everything first and then read with the reading end non-blocking: any read
// the reader makes beyond what was written fails with EAGAIN and shows up as
// "pipe_read_failed".
class Pipe {
 public:
  Pipe() {
    int fds[2];
    // If the pipe cannot be made, both descriptors stay -1 and the first put reports the failure.
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
      ::fcntl(write_, F_SETPIPE_SZ, 1 << 20);
    }
  }
  ~Pipe() {
    if (read_ >= 0) ::close(read_);
    // The test may have closed the writing end already; the -1 left behind makes this second call
    // do nothing.
    closeWriter();
  }
  // Makes one blocking write, so with no reader running the bytes must fit into the pipe. A failed
  // assertion returns from put alone, not from the calling test.
  void put(const std::string& bytes) {
    ASSERT_EQ(::write(write_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void closeWriter() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  // Adds the flag to those already set instead of replacing them.
  void nonBlocking() { ::fcntl(read_, F_SETFL, ::fcntl(read_, F_GETFL) | O_NONBLOCK); }
  int reader() const { return read_; }
  int writer() const { return write_; }

 private:
  int read_ = -1;
  int write_ = -1;
};

// Discards a frame that is read and returns a text that is not a reason, so a missing refusal
// shows up in the caller's comparison.
std::string refusalOf(Frames& frames, size_t limit) {
  try {
    frames.read(limit);
  } catch (const Refusal& refusal) {
    return refusal.reason();
  }
  return "no refusal";
}

TEST(Frames, FrameOfExactlyTheLimitIsAccepted) {
  Pipe pipe;
  // The limit counts the frame without its line feed: kMaximumRequest bytes plus the line feed
  // still pass.
  const std::string frame(kMaximumRequest, 'a');
  pipe.put(frame + "\n");
  pipe.closeWriter();
  Frames frames(pipe.reader());
  EXPECT_EQ(frames.read(kMaximumRequest), frame);
  EXPECT_EQ(frames.read(kMaximumRequest), std::nullopt);
}

TEST(Frames, OneByteOverTheLimitIsRefusedHavingReadAtMostLimitPlusOne) {
  // More input waits behind the overlong frame; what the reader left in the
  // pipe shows how much it took.
  const std::string behind(100, 'b');
  const std::string overlong(kMaximumRequest + 1, 'a');
  // The overlong part is followed once by a line feed and once by more data, so the refusal cannot
  // depend on finding the end of the line.
  for (const std::string& input : {overlong + "\n" + behind, overlong + behind}) {
    Pipe pipe;
    pipe.put(input);
    pipe.nonBlocking();
    Frames frames(pipe.reader());
    EXPECT_EQ(refusalOf(frames, kMaximumRequest), reason::kFrameTooLarge);
    char rest[512];
    // The rest is 101 bytes with the line feed and 100 without, which means that exactly
    // kMaximumRequest + 1 were taken. The array is larger than either, so one read shows the whole
    // rest.
    EXPECT_EQ(::read(pipe.reader(), rest, sizeof rest),
              static_cast<ssize_t>(input.size() - overlong.size()));
  }
}

TEST(Frames, TwoFramesInOneReadComeFromTwoCallsWithoutASecondRead) {
  Pipe pipe;
  pipe.put("{\"a\":1}\n{\"b\":2}\n");
  pipe.nonBlocking();
  Frames frames(pipe.reader());
  EXPECT_EQ(frames.read(kMaximumRequest), "{\"a\":1}");
  EXPECT_EQ(frames.read(kMaximumRequest), "{\"b\":2}");
  // Only now does the reader go back to the (empty, non-blocking) pipe.
  EXPECT_EQ(refusalOf(frames, kMaximumRequest), reason::kPipeReadFailed);
}

TEST(Frames, EndsOfInput) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> frames;
    std::string_view end;  // refusal after the frames, or "" for a clean end
  };
  const std::string big(10000, 'x');
  // An empty line is a frame of its own, an empty string, and differs from nullopt, the clean end.
  // Bytes with no line feed after them are not returned but end in incomplete_frame, even after
  // good frames.
  const Case cases[] = {
      {"nothing at all", "", {}, ""},
      {"end right after a line feed", "{}\n", {"{}"}, ""},
      {"end without a final line feed", "{}\n{\"a\"", {"{}"}, "incomplete_frame"},
      {"empty line", "\n", {""}, ""},
      {"frame spanning several reads", big + "\n" + big, {big}, "incomplete_frame"},
      {"carriage return kept", "{}\r\n", {"{}\r"}, ""},
  };
  for (const Case& c : cases) {
    Pipe pipe;
    pipe.put(c.input);
    // With the writing end open, the last read would wait for more input instead of seeing the
    // end.
    pipe.closeWriter();
    Frames frames(pipe.reader());
    for (const auto& expected : c.frames)
      EXPECT_EQ(frames.read(kMaximumRequest), expected) << c.name;
    if (c.end.empty()) {
      EXPECT_EQ(frames.read(kMaximumRequest), std::nullopt) << c.name;
    } else {
      EXPECT_EQ(refusalOf(frames, kMaximumRequest), c.end) << c.name;
    }
  }
}

// A real handler is needed even though it does nothing: with SIG_IGN the signal would not
// interrupt the blocked read.
void ignoreSignal(int) {}

TEST(Frames, InterruptedReadIsRetried) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: read returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  Pipe pipe;
  // Set by the thread before it reads and polled below, so that the signal is not sent before the
  // thread is running.
  std::atomic<bool> started{false};
  std::optional<std::string> frame;
  std::string refusal;
  std::thread reader([&] {
    Frames frames(pipe.reader());
    started = true;
    try {
      frame = frames.read(kMaximumRequest);
    } catch (const Refusal& r) {
      // Caught inside the thread, because an exception leaving it would end the whole process.
      refusal = r.reason();
    }
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block in read
  ::pthread_kill(reader.native_handle(), SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Written after the signal. Earlier bytes would let the read finish normally, and the retry
  // would go untested.
  pipe.put("{\"after\":\"signal\"}\n");
  // Must come before frame and refusal are looked at, as the thread writes both.
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(refusal, "");
  EXPECT_EQ(frame, "{\"after\":\"signal\"}");
}

TEST(FrameObject, AcceptsOnlyJsonObjects) {
  EXPECT_EQ(object("{\"b\":[1],\"a\":null}"), (Json{{"a", nullptr}, {"b", {1}}}));
  // Valid JSON of another type is a Refusal, while the texts in the second list are not JSON and
  // let the parser's own exception through. A caller has to handle both.
  for (const char* notObject : {"[1]", "5", "\"text\"", "null"}) {
    try {
      object(notObject);
      ADD_FAILURE() << notObject;
    } catch (const Refusal& refusal) {
      EXPECT_EQ(refusal.reason(), reason::kInvalidFrame) << notObject;
    }
  }
  // Further text after a complete object, single quotes and a byte that is not UTF-8 count as
  // parse errors too.
  for (const char* notJson : {"", "{", "{\"a\":1} {}", "{'a':1}", "\xff"}) {
    EXPECT_THROW(object(notJson), Json::parse_error) << notJson;
  }
}

class FrameWriteTest : public ::testing::Test {
 protected:
  // A memory file takes a large response without a reader, where a pipe could fill up and block.
  void SetUp() override { fd_ = ::memfd_create("frames", MFD_CLOEXEC); }
  void TearDown() override { ::close(fd_); }
  std::string written() {
    // Seeking to the end gives the size; pread then reads from 0 without moving the offset.
    std::string out(static_cast<size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }
  int fd_ = -1;
};

TEST_F(FrameWriteTest, SortedCompactOneLine) {
  // The keys are given unsorted at both levels, and the slash must come out unescaped.
  write(Json{{"result", {{"z", 1}, {"a", {{"y", "a/b"}, {"b", true}}}}},
             {"requestId", "r"},
             {"protocolVersion", 1}},
        fd_);
  EXPECT_EQ(
      written(),
      "{\"protocolVersion\":1,\"requestId\":\"r\",\"result\":{\"a\":{\"b\":true,\"y\":\"a/b\"},"
      "\"z\":1}}\n");
}

TEST_F(FrameWriteTest, LargestResponseIsWrittenOneMoreByteIsNot) {
  // {"a":"…"} is 8 bytes of framing around the string.
  write(Json{{"a", std::string(kMaximumResponse - 8, 'x')}}, fd_);
  // The extra byte is the line feed, which the limit does not count.
  EXPECT_EQ(written().size(), kMaximumResponse + 1);
  ::ftruncate(fd_, 0);
  try {
    write(Json{{"a", std::string(kMaximumResponse - 7, 'x')}}, fd_);
    ADD_FAILURE() << "no refusal";
  } catch (const Refusal& refusal) {
    EXPECT_EQ(refusal.reason(), reason::kResponseTooLarge);
  }
  // The size is checked before writing, so a refused response leaves no partial frame behind.
  EXPECT_EQ(written().size(), 0u);
}

TEST_F(FrameWriteTest, ClosedPipeIsARefusalNotACrash) {
  // With the default handling, the signal would end the test process before the failed write could
  // return its error.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);  // as the helper runs
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  try {
    write(Json{{"a", 1}}, fds[1]);
    ADD_FAILURE() << "no refusal";
  } catch (const Refusal& refusal) {
    EXPECT_EQ(refusal.reason(), reason::kPipeWriteFailed);
  }
  ::close(fds[1]);
  ::signal(SIGPIPE, previous);
}

TEST(JsonFields, ReadOnlyWhatFitsWithoutConverting) {
  const Json huge = Json::parse("18446744073709551615");
  EXPECT_EQ(uint64Integer(huge), UINT64_MAX);
  EXPECT_EQ(uint64Number(huge), UINT64_MAX);
  // Json(7) is stored as a signed integer and the value above as an unsigned one; both are
  // accepted.
  EXPECT_EQ(uint64Integer(Json(7)), 7u);
  // uint64Integer wants an integer in the JSON itself, so 7.0 fails, while uint64Number also takes
  // a floating value that is whole.
  EXPECT_EQ(uint64Integer(Json(7.0)), std::nullopt);
  EXPECT_EQ(uint64Number(Json(7.0)), 7u);
  // The value 1.8446744073709552e19 is 2 to the power 64, one more than the largest uint64, so the
  // range has to be tested before a cast. Strings, booleans and null are not converted.
  for (const Json& bad : {Json(-1), Json(7.5), Json(-0.5), Json(1.8446744073709552e19), Json("7"),
                          Json(true), Json(nullptr)}) {
    EXPECT_EQ(uint64Number(bad), std::nullopt) << bad.dump();
    EXPECT_EQ(uint64Integer(bad), std::nullopt) << bad.dump();
  }
  EXPECT_EQ(int32Integer(Json(2147483647)), 2147483647);
  EXPECT_EQ(int32Integer(Json(-2147483648LL)), INT32_MIN);
  // The first two values lie one step beyond either end of the range; the others have the right
  // size but the wrong type.
  for (const Json& bad : {Json(2147483648LL), Json(-2147483649LL), Json(1.0), Json("1")}) {
    EXPECT_EQ(int32Integer(bad), std::nullopt) << bad.dump();
  }
}

}  // namespace
}  // namespace qx::helper
