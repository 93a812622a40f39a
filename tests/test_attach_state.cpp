// SPDX-License-Identifier: MIT
// What a local handle holds when it attaches: the board's own state, in the
// attach handler and as soon as the wait returns, with one change event after
// the handler for each value that differs from what the record held; outputs
// set for an earlier attachment are not applied to the board attached now.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrim21.h"
#include "kestrim_sim.h"
#include "portbank_probe.h"
#include "rate_at_attach.h"

namespace {

// Inputs held at 1 0 1 1 0 0 1 0; the simulator's sensors start at 100 + 50 i
// and, with --change-ms 0, stay there.
const std::vector<std::string> kFixedBoard = {
    "portbank", "--serial",    "5", "--inputs",       "8",       "--outputs", "4", "--sensors",
    "4",        "--change-ms", "0", "--inputs-fixed", "10110010"};
const PortBankValues kFixedValues = {{1, 0, 1, 1, 0, 0, 1, 0}, {0, 0, 0, 0}, {100, 150, 200, 250}};

// The change events of a fresh record (all zeros) meeting kFixedValues.
std::vector<std::string> fixedBoardEvents() {
  std::vector<std::string> events = {"input 0=1",    "input 2=1",    "input 3=1",
                                     "input 6=1",    "sensor 0=100", "sensor 1=150",
                                     "sensor 2=200", "sensor 3=250"};
  std::sort(events.begin(), events.end());
  return events;
}

std::vector<std::string> sorted(std::vector<std::string> events) {
  std::sort(events.begin(), events.end());
  return events;
}

class AttachStateTest : public KestrimSimTest {
 protected:
  // A new handle watched by probe, opened on serial and attached.
  CKestrimPortBankHandle attach(PortBankProbe &probe, int serial) {
    CKestrimPortBankHandle bank = nullptr;
    EXPECT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
    probe.watch(bank);
    EXPECT_EQ(CKestrim_open(asHandle(bank), serial), RESULT_OK);
    EXPECT_EQ(CKestrim_waitForAttachment(asHandle(bank), 10000), RESULT_OK);
    return bank;
  }
};

TEST_F(AttachStateTest, EachAttachHoldsTheBoardsStateBeforeTheHandlerAndTheWait) {
  startSim(kFixedBoard);
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    PortBankProbe probe;
    CKestrimPortBankHandle bank = attach(probe, 5);
    EXPECT_EQ(probe.attaches(), 1) << "the wait returned before the attach handler had";
    EXPECT_EQ(PortBankValues::read(bank), kFixedValues);
    EXPECT_EQ(probe.atAttach(), kFixedValues);
    // The state's change events follow the wait; a close stops those not
    // yet raised, so they are waited for. The board changes nothing by
    // itself, so these are all there will be.
    EXPECT_TRUE(probe.waitForEvents(fixedBoardEvents().size()));
    CKestrim_close(asHandle(bank));
    EXPECT_EQ(sorted(probe.events()), fixedBoardEvents());
    EXPECT_EQ(probe.early(), 0);
    CKestrim_delete(asHandle(bank));
    if (HasFailure()) break;
  }
}

// A gyroscope's state is its rates: the replay's first packet, axis 0 raw
// 0x8010, before any packet of the stream.
TEST_F(AttachStateTest, GyroscopeAttachesHoldingItsRates) {
  const std::string packets = writeOnePacketReplay(runtimeDir());
  startSim({"gyroscope", "--serial", "9", "--packets", packets, "--rate", "1"});
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    expectOnePacketRateAtAttach([](CKestrimHandle handle) { return CKestrim_open(handle, 9); },
                                10000);
  }
}

// A board that sends no state still attaches; its first report then gives
// the values, with their change events.
TEST_F(AttachStateTest, BoardWithoutStateAttachesAndItsFirstReportGivesTheValues) {
  std::vector<std::string> args = kFixedBoard;
  args.push_back("--no-state");
  startSim(args);
  PortBankProbe probe;
  CKestrimPortBankHandle bank = attach(probe, 5);
  EXPECT_EQ(probe.attaches(), 1);
  ASSERT_TRUE(probe.waitForEvents(fixedBoardEvents().size()));
  EXPECT_EQ(sorted(probe.events()), fixedBoardEvents());
  EXPECT_EQ(PortBankValues::read(bank), kFixedValues);
  CKestrim_delete(asHandle(bank));
}

// An output set for one attachment is not applied to the board that
// attaches next: the new board keeps its own outputs, the record takes them
// at attach (with an event for the one that differs), and sets made now work.
TEST_F(AttachStateTest, RestartedBoardKeepsItsOwnOutputs) {
  const std::vector<std::string> board = {"portbank", "--serial",    "6", "--outputs",
                                          "4",        "--change-ms", "0"};
  SimProcess *sim = startSim(board);
  PortBankProbe probe;
  CKestrimPortBankHandle bank = attach(probe, 6);
  ASSERT_EQ(CKestrimPortBank_setOutputState(bank, 1, 1), RESULT_OK);
  ASSERT_TRUE(waitUntil([&] {
    int state = 0;
    return CKestrimPortBank_getOutputState(bank, 1, &state) == RESULT_OK && state == 1;
  }));

  ASSERT_EQ(sim->stop(), 0);
  ASSERT_TRUE(waitForDetached(asHandle(bank)));
  probe.reset();
  startSim(board);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank), 10000), RESULT_OK);
  EXPECT_EQ(probe.atAttach().outputs, (std::vector<int>{0, 0, 0, 0}));
  ASSERT_EQ(CKestrimPortBank_setOutputState(bank, 2, 1), RESULT_OK);
  ASSERT_TRUE(waitUntil([&] {
    const std::vector<std::string> events = probe.events();
    return std::find(events.begin(), events.end(), "output 2=1") != events.end();
  }));
  const std::vector<std::string> events = probe.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "output 1=0"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "output 1=1"), 0);
  EXPECT_EQ(PortBankValues::read(bank).outputs, (std::vector<int>{0, 0, 1, 0}));
  CKestrim_delete(asHandle(bank));
}

// A handle closed from its attach handler never announced the state it
// attached with; opened again on the same board it holds those values, so
// the board's unchanged state raises no change event.
TEST_F(AttachStateTest, ReopenedAfterACloseInTheAttachHandlerAnnouncesOnlyWhatDiffers) {
  startSim(kFixedBoard);
  PortBankProbe probe;
  CKestrimPortBankHandle bank = nullptr;
  ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
  probe.watch(bank);
  std::atomic<bool> closed{false};
  CKestrim_set_OnAttach_Handler(
      asHandle(bank),
      [](CKestrimHandle device, void *context) {
        CKestrim_close(device);
        static_cast<std::atomic<bool> *>(context)->store(true);
        return 0;
      },
      &closed);
  ASSERT_EQ(CKestrim_open(asHandle(bank), 5), RESULT_OK);
  ASSERT_TRUE(waitUntil([&] { return closed.load(); }));
  EXPECT_TRUE(probe.events().empty());
  EXPECT_EQ(PortBankValues::read(bank), kFixedValues);

  CKestrim_set_OnAttach_Handler(asHandle(bank), nullptr, nullptr);
  ASSERT_EQ(CKestrim_open(asHandle(bank), 5), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank), 10000), RESULT_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(probe.events(), std::vector<std::string>{});
  CKestrim_delete(asHandle(bank));
}

// A close on another thread racing the attach, at every point of it: the
// wait ends either attached or not open, and deleting the handle right after
// the close leaves nothing of the attach running on it.
TEST_F(AttachStateTest, CloseRacingTheAttach) {
  startSim(kFixedBoard);
  for (int run = 0; run < 200; ++run) {
    PortBankProbe probe;
    CKestrimPortBankHandle bank = nullptr;
    ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
    probe.watch(bank);
    ASSERT_EQ(CKestrim_open(asHandle(bank), 5), RESULT_OK);
    std::thread waiter([&] {
      const int rc = CKestrim_waitForAttachment(asHandle(bank), 10000);
      EXPECT_TRUE(rc == RESULT_OK || rc == RESULT_NOT_OPEN) << rc;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (run % 40)));
    CKestrim_close(asHandle(bank));
    waiter.join();
    CKestrim_delete(asHandle(bank));
  }
}

}  // namespace
