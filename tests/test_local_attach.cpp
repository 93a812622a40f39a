// SPDX-License-Identifier: MIT
// Opening local boards: attach by serial number and by -1, identity and
// counts, the order of init, attach and data, detach and re-attach, waiting,
// and the safety of close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "ckestrimgyroscope.h"
#include "classes/portbank.h"
#include "kestrim21.h"
#include "kestrim_sim.h"

namespace {

using namespace std::chrono_literals;

// Records the order of the core's calls into one gyroscope record: init,
// attach, data, detach.
struct Recorder {
  EventLog log;
  // -1 means that init has not run, which keeps a missing call apart from a recorded status of 0.
  std::atomic<int> attachedWhenInit{-1};
};

// The init and data hooks get no context argument, so they borrow the one registered for the
// attach handler. This works only on handles whose attach context is a Recorder, as makeGyroscope
// sets it up.
Recorder *recorderOf(CKestrimHandle device) {
  return static_cast<Recorder *>(device->fptrAttachContext);
}

// Stands in for the gyroscope's own init hook: it samples the attached status first, logs the
// call, then forwards to the real function so that the handle is still set up properly.
int recordInit(CKestrimHandle device) {
  int status = 0;
  CKestrim_getDeviceStatus(device, &status);
  recorderOf(device)->attachedWhenInit = status;
  recorderOf(device)->log.add("init");
  return CKestrimGyroscope_initAfterOpen(device);
}

int recordData(CKestrimHandle device, const unsigned char *packet) {
  recorderOf(device)->log.add("data");
  // The real input function must still get the packet, since this hook replaced it in the record.
  return CKestrimGyroscope_dataInput(device, packet);
}

int onAttach(CKestrimHandle, void *context) {
  // A slow attach handler: data must still wait for it.
  std::this_thread::sleep_for(50ms);
  // Logged after the sleep, so data delivered while this handler is still running would show up
  // ahead of "attach" in the log.
  static_cast<Recorder *>(context)->log.add("attach");
  return 0;
}

int onDetach(CKestrimHandle, void *context) {
  static_cast<Recorder *>(context)->log.add("detach");
  return 0;
}

class LocalAttachTest : public KestrimSimTest {
 protected:
  // Returns a gyroscope handle that is not yet open, with hooks and handlers already in place, so
  // that not even the first init or packet goes unrecorded. The caller must delete it.
  CKestrimGyroscopeHandle makeGyroscope() {
    CKestrimGyroscopeHandle gyro = nullptr;
    EXPECT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
    gyro->generic.fptrInit = recordInit;
    gyro->generic.fptrData = recordData;
    CKestrim_set_OnAttach_Handler(asHandle(gyro), onAttach, &recorder_);
    CKestrim_set_OnDetach_Handler(asHandle(gyro), onDetach, &recorder_);
    return gyro;
  }

  // The handlers keep a plain pointer to this member, so a handle from makeGyroscope has to be
  // deleted before the fixture goes away.
  Recorder recorder_;
};

TEST_F(LocalAttachTest, AttachesBySerialNumberWithIdentityCountsAndInitBeforeData) {
  startSim({"gyroscope", "--serial", "41", "--count", "3", "--version", "123", "--device-id", "40",
            "--axes", "2"});
  CKestrimGyroscopeHandle gyro = makeGyroscope();
  CKestrimHandle device = asHandle(gyro);
  // The boards are 41, 42 and 43. Asking for the middle one means that simply taking the first or
  // the last would fail the serial check.
  ASSERT_EQ(CKestrim_open(device, 42), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(device, 5000), RESULT_OK);

  int serial = 0, version = 0, deviceClass = 0, status = 0, axes = 0;
  const char *type = nullptr;
  EXPECT_EQ(CKestrim_getSerialNumber(device, &serial), RESULT_OK);
  EXPECT_EQ(serial, 42);
  EXPECT_EQ(CKestrim_getDeviceVersion(device, &version), RESULT_OK);
  EXPECT_EQ(version, 123);
  EXPECT_EQ(CKestrim_getDeviceClass(device, &deviceClass), RESULT_OK);
  EXPECT_EQ(deviceClass, GYROSCOPE_DEVICE_CLASS);
  EXPECT_EQ(CKestrim_getDeviceType(device, &type), RESULT_OK);
  EXPECT_STREQ(type, "KestrimGyroscope");
  EXPECT_EQ(CKestrim_getDeviceStatus(device, &status), RESULT_OK);
  EXPECT_EQ(status, 1);
  // Read straight from the record; 40 is the value passed with --device-id.
  EXPECT_EQ(gyro->generic.deviceId, 40);
  EXPECT_EQ(CKestrimGyroscope_getNumAxis(gyro, &axes), RESULT_OK);
  EXPECT_EQ(axes, 2);

  // Attachment alone does not mean that packets have arrived, so wait for three before looking at
  // the order.
  ASSERT_TRUE(recorder_.log.waitForCount("data", 3));
  const std::vector<std::string> events = recorder_.log.events();
  ASSERT_GE(events.size(), 3u);
  // Only the first two places are fixed: init, then attach. Any data logged earlier would push one
  // of them out of its place.
  EXPECT_EQ(events[0], "init");
  EXPECT_EQ(events[1], "attach");
  EXPECT_EQ(recorder_.attachedWhenInit, 0) << "init runs before the handle is marked attached";
  CKestrim_delete(device);
}

TEST_F(LocalAttachTest, AnySerialNumberTakesABoardOfTheHandlesClassOnly) {
  // A board of the wrong class with a lower serial, started first: a search that ignored the class
  // could settle on 7 instead of 900.
  startSim({"portbank", "--serial", "7"});
  startSim({"gyroscope", "--serial", "900"});
  CKestrimGyroscopeHandle gyro = makeGyroscope();
  ASSERT_EQ(CKestrim_open(asHandle(gyro), -1), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 5000), RESULT_OK);
  int serial = 0;
  CKestrim_getSerialNumber(asHandle(gyro), &serial);
  EXPECT_EQ(serial, 900);
  CKestrim_delete(asHandle(gyro));
}

TEST_F(LocalAttachTest, TwoHandlesOpenedWithAnyGetTwoBoards) {
  startSim({"portbank", "--serial", "500", "--count", "2"});
  CKestrimPortBankHandle first = nullptr, second = nullptr;
  ASSERT_EQ(CKestrimPortBank_create(&first), RESULT_OK);
  ASSERT_EQ(CKestrimPortBank_create(&second), RESULT_OK);
  ASSERT_EQ(CKestrim_open(asHandle(first), -1), RESULT_OK);
  ASSERT_EQ(CKestrim_open(asHandle(second), -1), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(first), 5000), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(second), 5000), RESULT_OK);
  int a = 0, b = 0;
  CKestrim_getSerialNumber(asHandle(first), &a);
  CKestrim_getSerialNumber(asHandle(second), &b);
  EXPECT_NE(a, b);
  // Which handle gets which board is left open; only the pair 500 and 501 is required.
  EXPECT_TRUE((a == 500 || a == 501) && (b == 500 || b == 501));
  CKestrim_delete(asHandle(first));
  CKestrim_delete(asHandle(second));
}

TEST_F(LocalAttachTest, DetachesWhenTheBoardGoesAndReattachesWhenItReturns) {
  SimProcess *sim = startSim({"gyroscope", "--serial", "42"});
  CKestrimGyroscopeHandle gyro = makeGyroscope();
  CKestrimHandle device = asHandle(gyro);
  ASSERT_EQ(CKestrim_open(device, 42), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(device, 5000), RESULT_OK);

  // stop returns the simulator's exit status, so this also checks that it ended cleanly.
  EXPECT_EQ(sim->stop(), 0);
  ASSERT_TRUE(recorder_.log.waitForCount("detach", 1));
  // Status starts at 1, so a getter that left it untouched would fail the check for 0.
  int status = 1, serial = 0;
  CKestrim_getDeviceStatus(device, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(CKestrim_getSerialNumber(device, &serial), RESULT_NOT_ATTACHED);

  startSim({"gyroscope", "--serial", "42"});
  // The handle was never closed, so it is still looking for serial 42 and needs no second open.
  ASSERT_EQ(CKestrim_waitForAttachment(device, 5000), RESULT_OK);
  // The handler sleeps before it logs, so the second "attach" is awaited rather than counted at
  // once.
  EXPECT_TRUE(recorder_.log.waitForCount("attach", 2));
  // Init runs again for each attachment, and before the attach handler, so both entries are
  // present by now.
  EXPECT_EQ(recorder_.log.count("init"), 2u);
  CKestrim_delete(device);
}

// A board let go by a close goes to a handle that waits for it, though the
// I/O thread has nothing else to do: the close on the application's thread
// is what must wake it.
TEST_F(LocalAttachTest, ABoardFreedByACloseGoesToTheHandleWaitingForIt) {
  startSim({"gyroscope", "--serial", "43"});
  CKestrimGyroscopeHandle holder = nullptr, waiter = nullptr;
  ASSERT_EQ(CKestrimGyroscope_create(&holder), RESULT_OK);
  ASSERT_EQ(CKestrimGyroscope_create(&waiter), RESULT_OK);
  ASSERT_EQ(CKestrim_open(asHandle(holder), 43), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(holder), 5000), RESULT_OK);
  ASSERT_EQ(CKestrim_open(asHandle(waiter), -1), RESULT_OK);
  // The timeout also proves that the second handle was already open and waiting before the board
  // is released.
  EXPECT_EQ(CKestrim_waitForAttachment(asHandle(waiter), 200), RESULT_TIMEOUT)
      << "a board belongs to one handle at a time";
  EXPECT_EQ(CKestrim_close(asHandle(holder)), RESULT_OK);
  EXPECT_EQ(CKestrim_waitForAttachment(asHandle(waiter), 5000), RESULT_OK);
  int serial = 0;
  CKestrim_getSerialNumber(asHandle(waiter), &serial);
  EXPECT_EQ(serial, 43);
  CKestrim_delete(asHandle(holder));
  CKestrim_delete(asHandle(waiter));
}

TEST_F(LocalAttachTest, WaitingTimesOutWithNoBoard) {
  CKestrimGyroscopeHandle gyro = makeGyroscope();
  CKestrimHandle device = asHandle(gyro);
  // A handle that was never opened is reported at once as not open, rather than waited on until
  // the 10 ms are over.
  EXPECT_EQ(CKestrim_waitForAttachment(device, 10), RESULT_NOT_OPEN);
  ASSERT_EQ(CKestrim_open(device, -1), RESULT_OK);
  // The refused second open leaves the first in force: the wait below times out instead of
  // reporting a handle that is not open.
  EXPECT_EQ(CKestrim_open(device, -1), RESULT_ALREADY_OPEN);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CKestrim_waitForAttachment(device, 300), RESULT_TIMEOUT);
  // Guards against a timeout reported early. The steady clock is not moved by changes to the
  // system time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  const char *type = nullptr;
  EXPECT_EQ(CKestrim_getDeviceType(device, &type), RESULT_NOT_ATTACHED);
  CKestrim_delete(device);
}

// A waiter without a time limit returns when another thread closes the handle.
TEST_F(LocalAttachTest, CloseWakesAWaiter) {
  CKestrimGyroscopeHandle gyro = makeGyroscope();
  CKestrimHandle device = asHandle(gyro);
  ASSERT_EQ(CKestrim_open(device, -1), RESULT_OK);
  std::atomic<int> result{-1};
  // A time limit of 0 means to wait without end, so only the close below can finish this call.
  std::thread waiter([&] { result = CKestrim_waitForAttachment(device, 0); });
  // Gives the thread time to enter the wait. Should it be slower than that, it finds the handle
  // closed and gets the same result, so the test does not fail by chance.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(CKestrim_close(device), RESULT_OK);
  // Join first: the result is then final, and the thread no longer uses the handle when it is
  // deleted.
  waiter.join();
  EXPECT_EQ(result, RESULT_NOT_OPEN);
  CKestrim_delete(device);
}

// No fixture is used, as none of these calls needs a board: the handle is created but never
// opened.
TEST(GenericArguments, NullHandlesAndPointersAreRefused) {
  CKestrimGyroscopeHandle gyro = nullptr;
  ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
  CKestrimHandle device = asHandle(gyro);
  int value = 0;
  const char *text = nullptr;
  EXPECT_EQ(CKestrim_open(nullptr, -1), RESULT_INVALID_ARGUMENT);
  // -1 asks for any board, but other negative serials such as -2 are refused.
  EXPECT_EQ(CKestrim_open(device, -2), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrim_waitForAttachment(nullptr, 10), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrim_waitForAttachment(device, -1), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrim_close(nullptr), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrim_delete(nullptr), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrim_getDeviceType(nullptr, &text), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrim_getDeviceType(device, nullptr), RESULT_INVALID_ARGUMENT);
  // The handle is not attached either, yet the null pointer is what gets reported. With a valid
  // pointer the same getter gives RESULT_NOT_ATTACHED, as checked at the end of this test.
  EXPECT_EQ(CKestrim_getSerialNumber(device, nullptr), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrim_getDeviceVersion(nullptr, &value), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrim_getDeviceClass(device, nullptr), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrim_getDeviceStatus(nullptr, &value), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrim_set_OnAttach_Handler(nullptr, nullptr, nullptr), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrim_set_OnDetach_Handler(nullptr, nullptr, nullptr), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrim_set_OnError_Handler(nullptr, nullptr, nullptr), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrim_getSerialNumber(device, &value), RESULT_NOT_ATTACHED);
  CKestrim_delete(device);
}

// Close without open and a second close are harmless; delete closes first.
TEST_F(LocalAttachTest, RepeatedCloseAndDeleteOfAnOpenHandle) {
  startSim({"portbank", "--serial", "3"});
  CKestrimPortBankHandle bank = nullptr;
  ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
  EXPECT_EQ(CKestrim_close(asHandle(bank)), RESULT_OK);
  ASSERT_EQ(CKestrim_open(asHandle(bank), 3), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank), 5000), RESULT_OK);
  EXPECT_EQ(CKestrim_close(asHandle(bank)), RESULT_OK);
  EXPECT_EQ(CKestrim_close(asHandle(bank)), RESULT_OK);
  int status = 1;
  CKestrim_getDeviceStatus(asHandle(bank), &status);
  EXPECT_EQ(status, 0);
  // Reopened, the board attaches again; delete then closes it.
  ASSERT_EQ(CKestrim_open(asHandle(bank), 3), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank), 5000), RESULT_OK);
  // Deleted while still attached, without a close before it.
  EXPECT_EQ(CKestrim_delete(asHandle(bank)), RESULT_OK);
}

int closeOwnHandle(CKestrimHandle device, void *context) {
  // The entry is added after CKestrim_close has returned, so a test that sees "closed" knows that
  // the call did not hang inside the handler. The context must be an EventLog here, not a
  // Recorder.
  static_cast<EventLog *>(context)->add(CKestrim_close(device) == RESULT_OK ? "closed" : "failed");
  return 0;
}

// The counter is atomic because the handler runs on the I/O thread while the test reads it from
// its own.
int countRates(CKestrimGyroscopeHandle, void *context, int, double) {
  static_cast<std::atomic<int> *>(context)->fetch_add(1);
  return 0;
}

// A handler that closes its own handle: no deadlock, and nothing of the
// handle runs once the handler has returned.
TEST_F(LocalAttachTest, CloseFromTheHandlesOwnAttachHandler) {
  startSim({"gyroscope", "--serial", "42", "--rate", "500"});
  EventLog log;
  std::atomic<int> rates{0};
  CKestrimGyroscopeHandle gyro = nullptr;
  ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
  CKestrim_set_OnAttach_Handler(asHandle(gyro), closeOwnHandle, &log);
  CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, countRates, &rates);
  ASSERT_EQ(CKestrim_open(asHandle(gyro), 42), RESULT_OK);
  // The log is awaited instead of the attachment, because the handle may be closed again before a
  // waiter would see it attached.
  ASSERT_TRUE(log.waitForCount("closed", 1));
  // Leaves time for stray packets to arrive; without it the zero below could merely mean that none
  // had come yet.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rates, 0) << "no data after a close made in the attach handler";
  int status = 1;
  CKestrim_getDeviceStatus(asHandle(gyro), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(CKestrim_delete(asHandle(gyro)), RESULT_OK);
}

// Names of this process's threads, from /proc.
size_t openDescriptors() {
  // Reading the directory opens a descriptor of its own, which is counted as well. The number is
  // therefore good for comparing two calls, not as an exact total.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// The I/O thread runs while a handle is open, and nothing of it is left once
// the last one closes, even after the last close came from a handler.
TEST_F(LocalAttachTest, IoThreadAndDescriptorsLastOnlyWhileAHandleIsOpen) {
  startSim({"gyroscope", "--serial", "42", "--count", "2"});
  // Taken after startSim, so that descriptors the test may hold for the simulator belong to the
  // baseline.
  const size_t descriptors = openDescriptors();
  ASSERT_EQ(ioThreads(), 0u);
  // Repeating the cycle shows that the thread can be started again after it ended, and that
  // nothing piles up from round to round.
  for (int round = 0; round < 3; ++round) {
    CKestrimGyroscopeHandle a = nullptr, b = nullptr;
    ASSERT_EQ(CKestrimGyroscope_create(&a), RESULT_OK);
    ASSERT_EQ(CKestrimGyroscope_create(&b), RESULT_OK);
    ASSERT_EQ(CKestrim_open(asHandle(a), -1), RESULT_OK);
    ASSERT_EQ(CKestrim_open(asHandle(b), -1), RESULT_OK);
    ASSERT_EQ(CKestrim_waitForAttachment(asHandle(a), 5000), RESULT_OK);
    ASSERT_EQ(CKestrim_waitForAttachment(asHandle(b), 5000), RESULT_OK);
    EXPECT_EQ(ioThreads(), 1u) << "one I/O thread serves every board";
    CKestrim_delete(asHandle(a));
    // The second handle is still open, so the thread must survive the first delete.
    EXPECT_EQ(ioThreads(), 1u);
    CKestrim_delete(asHandle(b));
    // The last close joins the thread, but the kernel may list a joined
    // thread under /proc for a moment longer.
    EXPECT_TRUE(waitUntil([] { return ioThreads() == 0; }));
    EXPECT_EQ(openDescriptors(), descriptors);
  }
  EventLog log;
  CKestrimGyroscopeHandle gyro = nullptr;
  ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
  CKestrim_set_OnAttach_Handler(asHandle(gyro), closeOwnHandle, &log);
  // This is the only open handle, and its attach handler closes it, so the last close happens on
  // the I/O thread. A thread cannot join itself, so its end is awaited below.
  ASSERT_EQ(CKestrim_open(asHandle(gyro), -1), RESULT_OK);
  ASSERT_TRUE(log.waitForCount("closed", 1));
  EXPECT_TRUE(waitUntil([] { return ioThreads() == 0; }));
  CKestrim_delete(asHandle(gyro));
  // Compared only after the thread has gone and the handle is deleted, when both have given up
  // what they held.
  EXPECT_EQ(openDescriptors(), descriptors);
}

}  // namespace
