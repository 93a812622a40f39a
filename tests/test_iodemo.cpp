// SPDX-License-Identifier: MIT
// iodemo run as a real process, alone and against kestrim-sim boards. Each
// test has its own board directory, so the tests run in parallel.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kestrim_sim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kAttach[] = "Attach handler ran!";
const char kDetach[] = "Detach handler ran!";
const char kError[] = "Error handler ran!";

// What one run of iodemo wrote, how it ended and how long it took.
struct DemoRun {
  std::vector<std::string> lines;
  int status = -1;  // exit status, 128 + signal, or -1 if it did not end
  double seconds = 0;

  std::string text() const {
    std::string s;
    for (const std::string &l : lines) s += l + "\n";
    return s;
  }
  long position(const std::string &line) const {
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : it - lines.begin();
  }
  long count(const std::string &line) const { return std::count(lines.begin(), lines.end(), line); }
};

std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool isCountsLine(const std::string &line) {
  return line.rfind("Sensors:", 0) == 0;
}

class IodemoTest : public KestrimSimTest {
 protected:
  // Runs iodemo on this test's board directory to its end. afterCounts, if
  // given, is called once as soon as the counts line has been written.
  DemoRun run(const std::function<void()> &afterCounts = {}) {
    DemoRun result;
    const auto start = Clock::now();
    std::string error;
    std::unique_ptr<SimProcess> demo =
        SimProcess::start({binPath("kestrim-iodemo")}, runtimeDir(), "", &error);
    EXPECT_TRUE(demo) << error;
    if (!demo) return result;
    std::string out;
    if (afterCounts) {
      const auto deadline = start + 20s;
      bool called = false;
      while (!called && Clock::now() < deadline && demo->wait(0ms) == -1) {
        out += demo->readOutput(100ms);
        for (const std::string &l : splitLines(out)) called = called || isCountsLine(l);
      }
      if (called) afterCounts();
    }
    out += demo->readOutput(60s);
    result.status = demo->wait(10s);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.lines = splitLines(out);
    return result;
  }
};

struct Change {
  std::string kind;  // Output, Input or Sensor
  int index = 0;
  int value = 0;
};

// A change line exactly as the handlers write it: "<Kind> <index> is <value>".
bool parseChange(const std::string &line, Change *change) {
  for (const char *kind : {"Output", "Input", "Sensor"}) {
    const std::string format = std::string(kind) + " %d is %d";
    int index = 0, value = 0;
    if (std::sscanf(line.c_str(), format.c_str(), &index, &value) != 2) continue;
    // Printing the values back rules out stray spaces, signs or trailing text.
    char again[64];
    std::snprintf(again, sizeof again, format.c_str(), index, value);
    if (line != again) return false;
    *change = {kind, index, value};
    return true;
  }
  return false;
}

bool isHandlerLine(const std::string &line) {
  Change ignored;
  return line == kAttach || line == kDetach || line == kError || parseChange(line, &ignored);
}

// The main sequence's lines in order: everything the handlers did not write.
std::vector<std::string> mainLines(const DemoRun &run) {
  std::vector<std::string> out;
  for (const std::string &l : run.lines)
    if (!isHandlerLine(l)) out.push_back(l);
  return out;
}

std::vector<Change> changes(const DemoRun &run, const std::string &kind) {
  std::vector<Change> out;
  Change c;
  for (const std::string &l : run.lines)
    if (parseChange(l, &c) && c.kind == kind) out.push_back(c);
  return out;
}

std::vector<int> output0Values(const DemoRun &run) {
  std::vector<int> values;
  for (const Change &c : changes(run, "Output"))
    if (c.index == 0) values.push_back(c.value);
  return values;
}

long countsPosition(const DemoRun &run) {
  auto it = std::find_if(run.lines.begin(), run.lines.end(), isCountsLine);
  return it == run.lines.end() ? -1 : it - run.lines.begin();
}

TEST_F(IodemoTest, WithNoBoardPrintsOnlyAsdfAfterWaitingAndExitsZero) {
  DemoRun demo = run();
  std::vector<std::string> own;
  for (const std::string &l : demo.lines)
    if (l != kError) own.push_back(l);
  EXPECT_EQ(own, std::vector<std::string>{"ASDF"}) << demo.text();
  // It waited for a board rather than giving up at once.
  EXPECT_GE(demo.seconds, 4.5);
  EXPECT_EQ(demo.status, 0);
}

TEST_F(IodemoTest, BoardRunPrintsIdentityCountsAndBlinksOutputZero) {
  // Distinct counts, so that a swapped getter or format argument shows.
  ASSERT_TRUE(startSim({"portbank", "--serial", "4711", "--version", "123", "--type",
                        "Demo PortBank", "--inputs", "4", "--outputs", "3", "--sensors", "2"}));
  DemoRun demo = run();
  SCOPED_TRACE(demo.text());

  EXPECT_EQ(mainLines(demo), (std::vector<std::string>{"ASDF", "Demo PortBank",
                                                       "Version:      123 SerialNumber:       4711",
                                                       "Sensors:2 Inputs:4 Outputs:3"}));
  EXPECT_EQ(demo.count(kAttach), 1);
  EXPECT_GT(demo.position(kAttach), demo.position("ASDF"));
  EXPECT_EQ(demo.count(kError), 0);

  // On twice, then off, on, off: the repeated on changes nothing.
  EXPECT_EQ(output0Values(demo), (std::vector<int>{1, 0, 1, 0}));
  for (const Change &c : changes(demo, "Output")) EXPECT_EQ(c.index, 0);

  // Input and sensor changes reach their own handlers with their own indexes.
  const std::vector<Change> inputs = changes(demo, "Input");
  const std::vector<Change> sensors = changes(demo, "Sensor");
  EXPECT_FALSE(inputs.empty());
  EXPECT_FALSE(sensors.empty());
  for (const Change &c : inputs) {
    EXPECT_TRUE(c.index >= 0 && c.index < 4) << c.index;
    EXPECT_TRUE(c.value == 0 || c.value == 1) << c.value;
  }
  for (const Change &c : sensors) EXPECT_TRUE(c.index >= 0 && c.index < 2) << c.index;

  // The run holds the board through the four pauses after attaching.
  EXPECT_GE(demo.seconds, 7.5);
  EXPECT_EQ(demo.status, 0);
}

TEST_F(IodemoTest, BoardVanishingMidRunGivesDetachLineAndExitsZero) {
  SimProcess *sim = startSim({"portbank", "--serial", "4712"});
  ASSERT_TRUE(sim);
  // Unplug the board while output 0 blinks.
  DemoRun demo = run([&] { sim->stop(); });
  SCOPED_TRACE(demo.text());

  ASSERT_GE(countsPosition(demo), 0);
  EXPECT_EQ(demo.count(kDetach), 1);
  EXPECT_GT(demo.position(kDetach), countsPosition(demo));
  EXPECT_GT(demo.position(kDetach), demo.position(kAttach));
  EXPECT_EQ(demo.status, 0);
}

TEST_F(IodemoTest, MalformedMessageGivesErrorLineAndTheRunGoesOn) {
  ASSERT_TRUE(startSim({"portbank", "--serial", "4713", "--malformed", "kind"}));
  DemoRun demo = run();
  SCOPED_TRACE(demo.text());

  EXPECT_GE(demo.count(kError), 1);
  // The board stays usable: the whole main sequence and the blinking follow.
  EXPECT_EQ(mainLines(demo).size(), 4u);
  EXPECT_EQ(output0Values(demo), (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(demo.status, 0);
}

}  // namespace
