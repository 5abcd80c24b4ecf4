/*
 * Checks that a registry file leads to signals only for live processes whose descent from the root
 * can be proven, the last registered first. Most tests start real processes, write their
 * identities as lines into a temporary file and hand that file to stopRegistered. A recording
 * function usually stands in for the real signal, so pid, start time and order can be compared
 * exactly. Its list is shared by the whole file and is emptied before every run. Processes started
 * here must be killed and reaped by the test or its ProcessTree, or they outlive it.
 */
#include "crew-helper/OwnedRegistry.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ChildProcesses.hpp"
#include "RegistryLine.hpp"
#include "support/Files.hpp"
#include "support/Json.hpp"
#include "support/testing/TempDir.hpp"

namespace qx::helper::testing {
namespace {

using qx::helper::testing::registryLine;

// One recorded call. Equality covers the identity as well as the signal, so a right pid with a
// wrong start time still fails a comparison.
struct Signalled {
  ProcessIdentity process;
  int signal;
  friend bool operator==(const Signalled&, const Signalled&) = default;
};

// Kept at file level because recordSignal is a plain function and has no object to store its calls
// in.
std::vector<Signalled> recorded;

// Records instead of signalling, so the order can be checked exactly.
int recordSignal(int32_t pid, uint64_t startSec, uint64_t startUsec, int signal) {
  recorded.push_back({{pid, startSec, startUsec}, signal});
  // Answers 1, as qx_team_signal does for a delivered signal.
  return 1;
}

class OwnedRegistryTest : public ::testing::Test {
 protected:
  // The test process plays the root of the tree. Its start time is read live because registry
  // lines name a parent by pid and start time together.
  void SetUp() override {
    const auto self = liveProcess(::getpid());
    ASSERT_TRUE(self);
    self_ = self->identity;
    recorded.clear();
  }

  // The default mode 0600 is the accepted one; cases that expect a refusal pass a wider mode.
  void writeRegistry(const std::string& contents, mode_t mode = 0600) {
    support::atomicWrite(path_, contents, mode, false);
  }

  // Runs a stop that reaches nobody and returns what would have been signalled. The processes stay
  // alive, so one tree can be used with many registries in a row.
  std::vector<Signalled> signalledBy(int signal) {
    recorded.clear();
    stopRegistered(path_, signal, &recordSignal);
    return recorded;
  }

  // Members are initialised in the order of declaration: the directory must exist before dir_ and
  // path_ are built from it.
  const support::testing::TempDir temp_{"qx-registry"};
  const std::string dir_ = temp_.path();
  const std::string path_ = support::joinPath(dir_, "owned.jsonl");
  ProcessIdentity self_;
};

TEST_F(OwnedRegistryTest, EngineAndTwoChildrenAreSignalledLastRegisteredFirst) {
  ProcessTree tree(2);
  ASSERT_TRUE(tree.complete(2));
  const auto engine = tree.engine().identity;
  const auto first = tree.child(0).identity;
  const auto second = tree.child(1).identity;
  // The extra line feed leaves a blank line between the children, which must not end the reading.
  writeRegistry(registryLine(engine, self_) + registryLine(first, engine) + "\n" +
                registryLine(second, engine));

  // Lines in the order engine, first, second give second, first, engine, so no parent is signalled
  // before its children.
  EXPECT_EQ(signalledBy(SIGTERM),
            (std::vector<Signalled>{{second, SIGTERM}, {first, SIGTERM}, {engine, SIGTERM}}));

  // And for real: every one of them ends.
  stopRegistered(path_, SIGKILL);
  // The engine is a direct child and must be reaped here. Its own children are not, so below their
  // end is only watched for.
  const int status = reap(tree.enginePid());
  tree.markEngineReaped();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(becomesGone(first.pid));
  EXPECT_TRUE(becomesGone(second.pid));
  // Nothing left alive to signal a second time.
  EXPECT_TRUE(signalledBy(SIGKILL).empty());
}

TEST_F(OwnedRegistryTest, OnlyLinesThatProveDescentAreSignalled) {
  ProcessTree tree(2);
  ASSERT_TRUE(tree.complete(2));
  const auto engine = tree.engine().identity;
  const auto first = tree.child(0).identity;
  const auto second = tree.child(1).identity;
  ProcessIdentity reused = first;  // same pid, another start time: a reused pid
  reused.startUsec += 1;
  // Differs in whole seconds only, so both halves of the start time are shown to count.
  ProcessIdentity laterSecond = first;
  laterSecond.startSec += 1;

  struct Case {
    const char* name;
    std::string registry;
    std::vector<ProcessIdentity> expected;  // in signalling order
  };
  // Lines are judged in file order against those already accepted. In the first case the line for
  // first names an engine not yet accepted and is dropped; engine is then accepted through self_,
  // and second through engine. Reversed, that gives second, engine. The malformed case mixes
  // broken text, missing fields, a fraction and a number written as text between good lines, and
  // the good ones must all survive.
  const Case cases[] = {
      {"child before its parent",
       registryLine(first, engine) + registryLine(engine, self_) + registryLine(second, engine),
       {second, engine}},
      {"start time a microsecond off",
       registryLine(engine, self_) + registryLine(reused, engine) + registryLine(second, engine),
       {second, engine}},
      {"start time a second off",
       registryLine(engine, self_) + registryLine(laterSecond, engine),
       {engine}},
      {"parent recorded with another start time",
       registryLine(engine, self_) +
           registryLine(first, ProcessIdentity{engine.pid, engine.startSec, engine.startUsec + 1}),
       {engine}},
      {"live parent is not the recorded parent",
       registryLine(engine, self_) + registryLine(first, self_) + registryLine(second, engine),
       {second, engine}},
      {"root itself is not listed again",
       registryLine(self_, self_) + registryLine(engine, self_),
       {engine}},
      {"malformed lines are skipped one by one",
       "not json\n[1]\n" + registryLine(engine, self_) + "{\"pid\":" + std::to_string(first.pid) +
           "}\n" + "\n\n" + registryLine(first, engine) +
           "{\"pid\":1.5,\"startSec\":1,\"startUsec\":1,\"parentPid\":1,\"parentStartSec\":1,"
           "\"parentStartUsec\":1}\n" +
           "{\"pid\":" + std::to_string(second.pid) + ",\"startSec\":\"" +
           std::to_string(second.startSec) +
           "\",\"startUsec\":0,\"parentPid\":" + std::to_string(engine.pid) +
           ",\"parentStartSec\":0,\"parentStartUsec\":0}\n" + registryLine(second, engine),
       {second, first, engine}},
      {"last line without a line feed",
       registryLine(engine, self_) +
           registryLine(first, engine).substr(0, registryLine(first, engine).size() - 1),
       {first, engine}},
  };
  for (const Case& c : cases) {
    writeRegistry(c.registry);
    std::vector<Signalled> expected;
    for (const auto& p : c.expected) expected.push_back({p, SIGTERM});
    EXPECT_EQ(signalledBy(SIGTERM), expected) << c.name;
  }
}

TEST_F(OwnedRegistryTest, ChildrenOfAnExitedParentAreStillSignalled) {
  ProcessTree tree(2);
  ASSERT_TRUE(tree.complete(2));
  const auto engine = tree.engine().identity;
  const auto first = tree.child(0).identity;
  const auto second = tree.child(1).identity;
  // With the engine gone, its start time can no longer be checked against a live process, only
  // against the start times of its children.
  tree.endEngine();
  ASSERT_TRUE(becomesGone(engine.pid));

  writeRegistry(registryLine(engine, self_) + registryLine(first, engine) +
                registryLine(second, engine));
  // The engine's line still vouches for its children, though the engine itself is no longer there
  // to signal.
  EXPECT_EQ(signalledBy(SIGTERM), (std::vector<Signalled>{{second, SIGTERM}, {first, SIGTERM}}));

  // A parent whose recorded start is later than its child's proves nothing.
  ProcessIdentity lateEngine = engine;
  lateEngine.startSec = first.startSec + 5;
  writeRegistry(registryLine(lateEngine, self_) + registryLine(first, lateEngine) +
                registryLine(second, lateEngine));
  EXPECT_TRUE(signalledBy(SIGTERM).empty());

  // Same second, parent's microseconds after the child's: also later.
  if (first.startUsec > 0) {
    // If first started at 100 s and 250 us, this parent claims 100 s and 251 us. Comparing seconds
    // alone would let it pass.
    ProcessIdentity sameSecond = engine;
    sameSecond.startSec = first.startSec;
    sameSecond.startUsec = first.startUsec + 1;
    writeRegistry(registryLine(sameSecond, self_) + registryLine(first, sameSecond));
    EXPECT_TRUE(signalledBy(SIGTERM).empty());
  }
}

TEST_F(OwnedRegistryTest, OrphansAdoptedByTheHelperStillCount) {
  // The helper is the subreaper of its own tree: an orphan's live parent is
  // the helper itself. Here the test process stands for the helper.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  {
    // The inner scope ends the tree while this process is still the subreaper.
    ProcessTree tree(1);
    ASSERT_TRUE(tree.complete(1));
    const auto engine = tree.engine().identity;
    const auto child = tree.child(0).identity;
    tree.endEngine();
    const auto adopted = liveProcess(child.pid);
    ASSERT_TRUE(adopted);
    // The kernel hands an orphan to the nearest living subreaper among its ancestors, which is
    // this process.
    EXPECT_EQ(adopted->parentPid, ::getpid());

    writeRegistry(registryLine(engine, self_) + registryLine(child, engine));
    EXPECT_EQ(signalledBy(SIGTERM), (std::vector<Signalled>{{child, SIGTERM}}));
    ::kill(child.pid, SIGKILL);  // ours now: reap it
    reap(child.pid);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(OwnedRegistryTest, OrphansAdoptedAboveTheHelperDoNotCount) {
  // helper -> middle -> leaf, with the test process a subreaper above the
  // helper: when the middle process ends, the leaf goes to the test process,
  // which is neither the helper nor pid 1, so the helper cannot prove it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  int control[2];  // the middle process ends when every write end is closed
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(control), 0);
  // The subreaper setting is not inherited across fork, so the forked helper adopts nobody and
  // orphans pass it by.
  const pid_t helper = ::fork();
  if (helper == 0) {
    const pid_t middle = ::fork();
    if (middle == 0) {
      const pid_t leaf = ::fork();
      if (leaf == 0) {
        ::close(control[1]);
        for (;;) ::pause();
      }
      ::close(control[1]);
      // Both pids go out in one small write, which a pipe delivers whole.
      const int32_t pids[2] = {::getpid(), leaf};
      if (::write(report[1], pids, sizeof pids) != sizeof pids) ::_exit(2);
      char byte;
      // An interrupted read gives a negative result and is tried again. End of file gives 0 and
      // lets the middle process exit.
      while (::read(control[0], &byte, 1) < 0) {
      }
      ::_exit(0);
    }
    ::close(control[1]);
    // Never waits for its child, so the middle process stays a zombie once it exits.
    for (;;) ::pause();
  }
  ::close(control[0]);
  int32_t pids[2];
  // Blocks until both pids have arrived, so neither process is looked up before it exists.
  ASSERT_EQ(::read(report[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
  const auto helperLive = liveProcess(helper);
  const auto middleLive = liveProcess(pids[0]);
  const auto leafLive = liveProcess(pids[1]);
  ASSERT_TRUE(helperLive && middleLive && leafLive);
  const std::string contents = registryLine(middleLive->identity, helperLive->identity) +
                               registryLine(leafLive->identity, middleLive->identity);
  // The list comes in registration order; the reversal seen in the other tests happens when
  // stopping.
  EXPECT_EQ(registeredLiveProcesses(contents, helperLive->identity),
            (std::vector<ProcessIdentity>{middleLive->identity, leafLive->identity}));

  ::close(control[1]);  // the middle process ends (the helper does not reap it)
  // A zombie counts as gone, so this holds although nobody has reaped the middle process.
  ASSERT_TRUE(becomesGone(pids[0]));
  const auto adopted = liveProcess(pids[1]);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->parentPid, ::getpid());
  EXPECT_TRUE(registeredLiveProcesses(contents, helperLive->identity).empty());

  ::kill(pids[1], SIGKILL);
  reap(pids[1]);
  ::kill(helper, SIGKILL);
  reap(helper);
  ::close(report[0]);
  ::close(report[1]);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(OwnedRegistryTest, UnsafeRegistriesSignalNobody) {
  const pid_t child = startSleeper();
  ASSERT_GT(child, 0);
  const auto live = liveProcess(child);
  ASSERT_TRUE(live);
  const std::string valid = registryLine(live->identity, self_);
  // Expected when the file is accepted. The child lives through all cases, so an empty result can
  // only come from the file.
  const std::vector<Signalled> all{{live->identity, SIGTERM}};
  // Pads with blank lines, which are skipped, so only the size changes. The size must not be below
  // that of the valid line, or the subtraction wraps.
  const auto padded = [&](size_t size) { return valid + std::string(size - valid.size(), '\n'); };

  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool signals;
  };
  const std::string target = support::joinPath(dir_, "target.jsonl");
  const Case cases[] = {
      {"mode 0600", [&] { writeRegistry(valid, 0600); }, true},
      {"mode 0640", [&] { writeRegistry(valid, 0640); }, false},
      {"mode 0604", [&] { writeRegistry(valid, 0604); }, false},
      {"symbolic link to a valid file",
       [&] {
         // The target alone would be accepted: same content, same mode. Only the link in its place
         // is refused.
         support::atomicWrite(target, valid, 0600, false);
         std::filesystem::remove(path_);
         std::filesystem::create_symlink(target, path_);
       },
       false},
      {"second hard link",
       [&] {
         std::filesystem::remove(path_);
         writeRegistry(valid);
         std::filesystem::remove(target);
         // Gives the file a link count of two; content, owner and mode stay valid.
         std::filesystem::create_hard_link(path_, target);
       },
       false},
      {"exactly 4194304 bytes",
       [&] {
         std::filesystem::remove(target);
         writeRegistry(padded(kMaximumRegistry));
       },
       true},
      {"4194305 bytes", [&] { writeRegistry(padded(kMaximumRegistry + 1)); }, false},
      {"missing", [&] { std::filesystem::remove(path_); }, false},
      {"a directory", [&] { std::filesystem::create_directory(path_); }, false},
  };
  for (const Case& c : cases) {
    c.prepare();
    EXPECT_EQ(signalledBy(SIGTERM), c.signals ? all : std::vector<Signalled>{}) << c.name;
    // Removes a directory as well as a file, and for a symbolic link only the link itself, so the
    // next case starts without path_.
    std::filesystem::remove_all(path_);
  }

  // Giving a file to another user needs root, so this check runs only then.
  if (::geteuid() == 0) {
    writeRegistry(valid);
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(signalledBy(SIGTERM).empty()) << "another owner";
  }
  ::kill(child, SIGKILL);
  reap(child);
}

TEST_F(OwnedRegistryTest, SocketReadersAlsoRequireARegularFile) {
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that waited would
  // hang this test.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_FALSE(readOwnedRegistry(path_, /*requireRegular=*/true));
  EXPECT_EQ(readOwnedRegistry(path_, /*requireRegular=*/false), "");  // no writer: empty
  std::filesystem::remove(path_);
  writeRegistry("x\n");
  EXPECT_EQ(readOwnedRegistry(path_, true), "x\n");
}

}  // namespace
}  // namespace qx::helper::testing
