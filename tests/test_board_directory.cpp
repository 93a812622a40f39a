// SPDX-License-Identifier: MIT
// A board directory given explicitly, by KESTRIM_BOARD_DIR to the library and
// --board-dir to the tools, and one shared with a group: which directories
// and which sockets in them are trusted, and that the tools and the library
// meet there and nowhere else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kestrim21.h"
#include "kestrim_sim.h"

namespace {

using namespace std::chrono_literals;

// Points the library and the tools at a directory under the test's runtime directory and checks
// which owners, groups, modes and links they accept. given_ holds its path: open hands it to the
// library through the environment, sim hands it to the simulator as an option, and tests change
// the path or remake the directory between cases. Whatever needs another user or group is skipped
// unless the tests run as root.
constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

bool root() {
  return ::geteuid() == 0;
}

class GivenBoardDirectoryTest : public KestrimSimTest {
 protected:
  void SetUp() override {
    KestrimSimTest::SetUp();
    // Only the path is set; the directory does not exist until a test, the simulator or the
    // library makes it.
    given_ = runtimeDir() + "/given";
  }
  // The environment belongs to the whole process, so a variable left set would reach the tests
  // that follow.
  void TearDown() override {
    ::unsetenv(KESTRIM_BOARD_DIR_VARIABLE);
    KestrimSimTest::TearDown();
  }

  // Opens a PortBank handle in the given directory; open's result.
  int open(CKestrimPortBankHandle *bank, int serial) {
    ::setenv(KESTRIM_BOARD_DIR_VARIABLE, given_.c_str(), 1);
    EXPECT_EQ(CKestrimPortBank_create(bank), RESULT_OK);
    // The handle exists even when this fails, so the caller deletes it in either case.
    return CKestrim_open(asHandle(*bank), serial);
  }
  static int errorHandler(CKestrimHandle, void *context, int code, const char *text) {
    // Entries read "code text", which lets a test match the code as a prefix.
    static_cast<EventLog *>(context)->add(std::to_string(code) + " " + text);
    return 0;
  }
  std::vector<std::string> sim(int serial) {
    return {"portbank", "--serial", std::to_string(serial), "--board-dir", given_};
  }
  ProgramResult list(std::vector<std::string> args = {}) {
    args.insert(args.begin(), binPath("kestrim-list"));
    return runProgram(args, runtimeDir(), 10s);
  }

  std::string given_;
};

TEST_F(GivenBoardDirectoryTest, ToolsAndLibraryMeetThereAndNotInTheDefaultDirectory) {
  startSim(sim(5));
  EXPECT_TRUE(std::filesystem::exists(given_ + "/portbank-5"));
  EXPECT_FALSE(std::filesystem::exists(boardDirectory() + "/portbank-5"));

  for (const std::string &option : {"--board-dir=" + given_, std::string("--board-dir")}) {
    std::vector<std::string> args{option};
    // Covers both spellings: the path joined by an equals sign in one argument, and the path as an
    // argument of its own.
    if (option == "--board-dir") args.push_back(given_);
    const ProgramResult listed = list(args);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.rfind("portbank-5: class 7 portbank", 0), 0u) << listed.out;
  }
  // No directory is named here, and open has not yet set the variable in this process, so the
  // listing covers the default directory.
  EXPECT_EQ(list().out, "");

  CKestrimPortBankHandle bank = nullptr;
  ASSERT_EQ(open(&bank, 5), RESULT_OK);
  EXPECT_EQ(CKestrim_waitForAttachment(asHandle(bank), 5000), RESULT_OK);
  CKestrim_delete(asHandle(bank));
}

TEST_F(GivenBoardDirectoryTest, ModesDecideWhetherTheDirectoryIsTrusted) {
  struct Case {
    const char *name;
    mode_t mode;
    uid_t owner;          // -1: the user
    gid_t group;          // -1: the user's group
    const char *refusal;  // null: accepted
  } const cases[] = {
      {"the user's own", 0700, uid_t(-1), gid_t(-1), nullptr},
      {"shared with the user's group", 0770, uid_t(-1), gid_t(-1), nullptr},
      {"shared, new sockets get the group", 02770, uid_t(-1), gid_t(-1), nullptr},
      {"readable by everyone", 0755, uid_t(-1), gid_t(-1), nullptr},
      {"writable by every user", 0777, uid_t(-1), gid_t(-1), "writable by every user"},
      {"writable by every user, sticky", 01777, uid_t(-1), gid_t(-1), "writable by every user"},
      {"writable by others only", 0702, uid_t(-1), gid_t(-1), "writable by every user"},
      {"another user's", 0700, NOBODY, gid_t(-1), "belongs to another user"},
      {"another user's, shared with the group", 0770, NOBODY, gid_t(-1), "belongs to another user"},
      {"writable by a group the user is not in", 0770, uid_t(-1), NOGROUP,
       "a group the user is not in"},
      {"readable by a group the user is not in", 0750, uid_t(-1), NOGROUP, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Without root, the cases that need another owner or group are passed over and the rest still
    // run.
    if ((c.owner != uid_t(-1) || c.group != gid_t(-1)) && !root()) continue;  // needs chown
    std::filesystem::remove_all(given_);
    ASSERT_EQ(::mkdir(given_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(given_.c_str(), c.owner, c.group), 0);
    // The mode is set separately because the umask cuts down what mkdir is given: under 022, 0777
    // would become 0755 and the case would test something else. An id of -1 leaves that owner or
    // group as it is.
    ASSERT_EQ(::chmod(given_.c_str(), c.mode), 0);

    CKestrimPortBankHandle bank = nullptr;
    // No board is being served at this point, so RESULT_OK says only that the directory was
    // accepted.
    EXPECT_EQ(open(&bank, -1), c.refusal == nullptr ? RESULT_OK : RESULT_ACCESS_DENIED);
    CKestrim_delete(asHandle(bank));
    struct stat st {};
    ASSERT_EQ(::stat(given_.c_str(), &st), 0);
    // The mask keeps the setgid and sticky bits; with 0777 a lost setgid bit in 02770 would go
    // unnoticed.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << "a given directory keeps its mode";

    if (c.refusal != nullptr) {
      const ProgramResult refused =
          runProgram({binPath("kestrim-sim"), "portbank", "--serial", "1", "--board-dir", given_},
                     runtimeDir(), 10s);
      EXPECT_EQ(refused.status, 1);
      EXPECT_NE(refused.err.find(c.refusal), std::string::npos) << refused.err;
    } else {
      SimProcess *served = startSim(sim(1));
      if (served != nullptr) {
        // The simulator has to be gone before the next case removes the directory and serves
        // serial 1 again.
        EXPECT_EQ(served->stop(), 0);
      }
    }
  }
}

TEST_F(GivenBoardDirectoryTest, AMissingOneIsMadePrivateAndASymbolicLinkIsRefused) {
  CKestrimPortBankHandle bank = nullptr;
  EXPECT_EQ(open(&bank, -1), RESULT_OK);
  CKestrim_delete(asHandle(bank));
  struct stat st {};
  // lstat looks at the entry itself, so a link in its place would not pass for the directory.
  ASSERT_EQ(::lstat(given_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string target = given_;
  given_ = runtimeDir() + "/link";
  ASSERT_EQ(::symlink(target.c_str(), given_.c_str()), 0);
  // The link leads to the directory accepted above, so the link itself is the only ground for
  // refusal.
  EXPECT_EQ(open(&bank, -1), RESULT_ACCESS_DENIED);
  CKestrim_delete(asHandle(bank));

  given_ = runtimeDir() + "/no/such/parent";
  // Only the last part of a path is created: with its parents missing, the open fails as an I/O
  // error and not as a refusal.
  EXPECT_EQ(open(&bank, -1), RESULT_IO);
  CKestrim_delete(asHandle(bank));
}

// In a directory shared with a group, a socket of another user is opened
// when it belongs to the directory's group; nowhere else.
TEST_F(GivenBoardDirectoryTest, SocketsOfTheSharedGroupAreOpened) {
  if (!root()) GTEST_SKIP() << "needs root to give a socket to another user";
  struct Case {
    const char *name;
    mode_t mode;
    gid_t socketGroup;  // -1: the user's group
    bool opened;
  } const cases[] = {
      {"shared directory, the directory's group", 0770, gid_t(-1), true},
      {"shared directory, another group", 0770, NOGROUP, false},
      {"private directory, the directory's group", 0700, gid_t(-1), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(given_);
    ASSERT_EQ(::mkdir(given_.c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(given_.c_str(), c.mode), 0);
    SimProcess *served = startSim(sim(9));
    ASSERT_NE(served, nullptr);
    const gid_t group = c.socketGroup == gid_t(-1) ? ::getegid() : c.socketGroup;
    // Once the socket belongs to another user, only its group can speak for it.
    ASSERT_EQ(::chown((given_ + "/portbank-9").c_str(), NOBODY, group), 0);

    EventLog errors;
    CKestrimPortBankHandle bank = nullptr;
    // The open helper is not used here, because the error handler has to be registered between
    // create and open.
    ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
    CKestrim_set_OnError_Handler(asHandle(bank), errorHandler, &errors);
    ::setenv(KESTRIM_BOARD_DIR_VARIABLE, given_.c_str(), 1);
    // The open succeeds in all three cases since the directory itself is acceptable; a refused
    // socket shows up later, through the error handler.
    ASSERT_EQ(CKestrim_open(asHandle(bank), 9), RESULT_OK);
    if (c.opened) {
      EXPECT_EQ(CKestrim_waitForAttachment(asHandle(bank), 5000), RESULT_OK);
    } else {
      EXPECT_TRUE(errors.waitFor([](const auto &e) {
        // The space after the code keeps a longer number that begins with the same digits from
        // matching.
        return !e.empty() && e[0].rfind(std::to_string(RESULT_ACCESS_DENIED) + " ", 0) == 0;
      }));
      // Coming after the reported refusal, this short wait confirms that the handle stays
      // unattached, not merely that attaching is slow.
      EXPECT_EQ(CKestrim_waitForAttachment(asHandle(bank), 100), RESULT_TIMEOUT);
    }
    CKestrim_delete(asHandle(bank));
    served->stop();
  }
}

// Two other users in one group: one serves a board in a directory that
// group shares, the other lists it, which needs the socket's group and mode
// to let it connect. The directory gives new sockets its group (2770) or the
// simulator does (0770).
TEST_F(GivenBoardDirectoryTest, AUserOfTheGroupOpensABoardAnotherOneServes) {
  if (!root()) GTEST_SKIP() << "needs root to run programs as other users";
  const gid_t group = ::getegid();
  const auto as = [&](uid_t user, std::vector<std::string> argv) {
    // The shared group is only a supplementary one. The primary group is NOGROUP, which a new
    // socket would get by default, so the group check below shows that something gave it the
    // shared one.
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=" + std::to_string(user),
                 "--regid=" + std::to_string(NOGROUP), "--groups=" + std::to_string(group), "--"});
    return argv;
  };
  // The other users must reach the programs and the directory.
  const ProgramResult reach =
      runProgram(as(NOBODY, {binPath("kestrim-sim"), "--help"}), runtimeDir(), 10s);
  if (reach.status != 0) GTEST_SKIP() << "the build directory is closed to other users";
  // Mode 0711 lets other users pass through the runtime directory to a path they know, without
  // listing it.
  ASSERT_EQ(::chmod(runtimeDir().c_str(), 0711), 0);

  for (const mode_t mode : {mode_t(02770), mode_t(0770)}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove_all(given_);
    ASSERT_EQ(::mkdir(given_.c_str(), 0700), 0);
    // Root owns the directory, so the serving user can create its socket there only through the
    // group.
    ASSERT_EQ(::chown(given_.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(given_.c_str(), mode), 0);
    std::string error;
    // Waiting for the ready line means the socket is in place before its owner and group are
    // examined.
    std::unique_ptr<SimProcess> served = SimProcess::start(
        as(NOBODY, {binPath("kestrim-sim"), "portbank", "--serial", "11", "--board-dir", given_}),
        runtimeDir(), "ready", &error);
    ASSERT_NE(served, nullptr) << error;
    struct stat st {};
    ASSERT_EQ(::stat((given_ + "/portbank-11").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, NOBODY);
    EXPECT_EQ(st.st_gid, group);

    const ProgramResult listed = runProgram(
        as(NOBODY - 1, {binPath("kestrim-list"), "--board-dir", given_}), runtimeDir(), 10s);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.rfind("portbank-11: class 7 portbank", 0), 0u) << listed.out;
    served->stop();
  }
}

}  // namespace
