// SPDX-License-Identifier: MIT
// kestrim-sim and kestrim-list as a user runs them: arguments, help, the
// listing, busy boards, and a clean exit that removes the sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "kestrim21.h"
#include "kestrim_sim.h"

namespace {

using namespace std::chrono_literals;

// This process's name as /proc shows it.
std::string processName() {
  // The kernel keeps at most 15 characters of the name here, so a longer program name comes back
  // cut. The listing test compares against this value and not against the file name. getline drops
  // the trailing newline.
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

class KestrimToolsTest : public KestrimSimTest {
 protected:
  ProgramResult run(std::vector<std::string> argv) {
    // argv is taken by value and must not be empty. Only the copy gets the full path, so callers
    // can still print the bare tool name from their own list.
    argv[0] = binPath(argv[0]);
    return runProgram(argv, runtimeDir(), 10s);
  }
};

TEST_F(KestrimToolsTest, SimRefusesBadArgumentsWithOneLine) {
  // The last case would need serials 2147483647 and 2147483648, and the second no longer fits a
  // 32-bit int. The case ending in --rate lacks that option's value, and --axes is refused for a
  // portbank even with 3, a count that gyroscopes have.
  const std::vector<std::vector<std::string>> cases = {
      {"kestrim-sim"},
      {"kestrim-sim", "thermometer", "--serial", "1"},
      {"kestrim-sim", "portbank"},
      {"kestrim-sim", "portbank", "--serial", "x"},
      {"kestrim-sim", "portbank", "--serial", "-3"},
      {"kestrim-sim", "portbank", "--serial", "1", "--inputs", "33"},
      {"kestrim-sim", "portbank", "--serial", "1", "--axes", "3"},
      {"kestrim-sim", "gyroscope", "--serial", "1", "--axes", "4"},
      {"kestrim-sim", "gyroscope", "--serial", "1", "--rate"},
      {"kestrim-sim", "gyroscope", "--serial", "1", "--packets", "/nonexistent/file"},
      {"kestrim-sim", "gyroscope", "--serial", "1", "--malformed", "everything"},
      {"kestrim-sim", "gyroscope", "--serial", "2147483647", "--count", "2"},
  };
  for (const auto &args : cases) {
    const ProgramResult result = run(args);
    std::string line = args[0];
    for (size_t i = 1; i < args.size(); ++i) line += " " + args[i];
    EXPECT_EQ(result.status, 2) << line;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: 0 on a match, npos otherwise.
    EXPECT_EQ(result.err.rfind("kestrim-sim: ", 0), 0u) << line << ": " << result.err;
    // Exactly one newline means that no usage text or second complaint follows the message.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << line;
  }
}

TEST_F(KestrimToolsTest, BadPacketLineNamesTheLine) {
  const std::string file = runtimeDir() + "/bad.txt";
  std::ofstream(file) << "# fine\n008000800080\n0080008000\n";
  const ProgramResult result =
      run({"kestrim-sim", "gyroscope", "--serial", "1", "--packets", file});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("bad.txt:3: expected twelve hexadecimal digits"), std::string::npos)
      << result.err;
}

TEST_F(KestrimToolsTest, HelpGoesToStandardOutput) {
  for (const char *tool : {"kestrim-sim", "kestrim-list"}) {
    const ProgramResult result = run({tool, "--help"});
    EXPECT_EQ(result.status, 0) << tool;
    EXPECT_NE(result.out.find("Usage: "), std::string::npos) << tool;
    EXPECT_TRUE(result.err.empty()) << tool;
  }
}

TEST_F(KestrimToolsTest, ListShowsEveryBoardOneALine) {
  startSim({"portbank", "--serial", "1000", "--inputs", "4", "--outputs", "2", "--sensors", "1"});
  // With --count 2 the serials run upwards from 42, giving boards 42 and 43. No --axes is given,
  // so the listing below also pins the default of 3.
  startSim({"gyroscope", "--serial", "42", "--count", "2", "--version", "150"});
  const ProgramResult result = run({"kestrim-list"});
  EXPECT_EQ(result.status, 0);
  // The whole output is compared, so order matters too: the gyroscopes come first although the
  // portbank was started before them.
  EXPECT_EQ(result.out,
            "gyroscope-42: class 20 gyroscope, type KestrimGyroscope, serial 42, version 150, 3 "
            "axes\n"
            "gyroscope-43: class 20 gyroscope, type KestrimGyroscope, serial 43, version 150, 3 "
            "axes\n"
            "portbank-1000: class 7 portbank, type KestrimPortBank, serial 1000, version 100, 4 "
            "inputs, 2 outputs, 1 sensors\n");
}

TEST_F(KestrimToolsTest, ListShowsABoardHeldByAHandleAsBusy) {
  startSim({"portbank", "--serial", "1000"});
  CKestrimPortBankHandle bank = nullptr;
  ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
  ASSERT_EQ(CKestrim_open(asHandle(bank), 1000), RESULT_OK);
  // The list must not run before the attachment is complete, or the board could still show as
  // free.
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank), 5000), RESULT_OK);
  const ProgramResult result = run({"kestrim-list"});
  // The handle lives in the test process itself, so the holder named is this process. The
  // simulator got no count options, hence the default of 8 for all three.
  EXPECT_EQ(result.out, "portbank-1000: busy, held by process " + std::to_string(::getpid()) +
                            " (" + processName() +
                            "): class 7 portbank, type KestrimPortBank, "
                            "serial 1000, version 100, 8 inputs, 8 outputs, 8 sensors\n");
  CKestrim_delete(asHandle(bank));
}

TEST_F(KestrimToolsTest, ListWithNoBoardDirectoryPrintsNothing) {
  const ProgramResult result = run({"kestrim-list"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.out.empty());
}

// Both signals end the simulator with status 0 and its sockets removed.
TEST_F(KestrimToolsTest, SimRemovesItsSocketsOnSignals) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SimProcess *sim = startSim({"portbank", "--serial", "10", "--count", "3"});
    ASSERT_NE(sim, nullptr);
    // Three boards from serial 10 are 10, 11 and 12, so this checks the last socket of the series.
    EXPECT_TRUE(std::filesystem::exists(boardDirectory() + "/portbank-12"));
    ::kill(sim->pid(), signal);
    // Status 0 tells a handled signal from a process that the signal killed.
    EXPECT_EQ(sim->wait(5s), 0);
    // The directory itself stays and must be empty. The second round uses the same serials again,
    // so it also shows that the boards can be served anew.
    EXPECT_TRUE(std::filesystem::is_empty(boardDirectory()));
  }
}

TEST_F(KestrimToolsTest, SimRefusesABoardAlreadyServed) {
  startSim({"portbank", "--serial", "10"});
  const ProgramResult second = run({"kestrim-sim", "portbank", "--serial", "10"});
  // Status 1 sets a board conflict apart from bad arguments, which give 2.
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("already being served"), std::string::npos) << second.err;
  // The refused simulator must not take away the socket of the one still running.
  EXPECT_TRUE(std::filesystem::exists(boardDirectory() + "/portbank-10"));
}

}  // namespace
