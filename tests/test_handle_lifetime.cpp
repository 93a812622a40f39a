// SPDX-License-Identifier: MIT
// A handle's life against the threads around it: a close racing the calls of
// other threads, a close from the handle's own handler followed at once by
// its delete, handlers that must not run once the handle is closed, errors
// that must reach the error handler on a library thread and never inside the
// application's own call, a type name rewritten while a key is formatted
// from it, and a handle of one class handed to another class's operation.
// The races run in loops; AddressSanitizer and ThreadSanitizer builds of this
// suite are what catch them.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "ckestrimgyroscope.h"
#include "classes/portbank.h"
#include "classes/portbank_protocol.h"
#include "fake_board.h"
#include "input_message.h"
#include "kestrim21.h"
#include "kestrim_sim.h"
#include "local/board_protocol.h"
#include "mqtt_probe.h"
#include "network/dictionary_client.h"
#include "network/network_link.h"
#include "remote_boards.h"
#include "tally.h"

namespace {

using namespace std::chrono_literals;

// The threads an error handler ran on, and how often.
struct ErrorThreads {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<std::string> texts;
  Tally count;

  static int handler(CKestrimHandle, void *context, int code, const char *text) {
    auto *self = static_cast<ErrorThreads *>(context);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->threads.insert(std::this_thread::get_id());
      if (self->texts.size() < 8) self->texts.push_back(std::to_string(code) + " " + text);
    }
    self->count.add();
    return 0;
  }
  bool ranOn(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(mutex);
    return threads.count(thread) != 0;
  }
};

// ------------------------------------------------------------ local boards

class LocalLifetime : public KestrimSimTest {};

// The rate handler of axis 0 closes the handle and lets the test thread
// delete it while the I/O thread is still in the packet's data callback: the
// delete waits until the library is done with the record. The other axes of
// that packet are the only callbacks after the close.
TEST_F(LocalLifetime, DeleteRightAfterTheHandlerThatClosedTheHandleReturns) {
  struct Shared {
    std::atomic<bool> closed{false};
    std::atomic<int> afterClose{0};
    Tally handlerReturned;
  };
  // Fresh for each run of the test (--gtest_repeat), and kept for the
  // program's life, as a handler may still be returning when the test ends.
  using Handles = std::array<Shared, 40>;
  static auto *keep = new std::vector<std::unique_ptr<Handles>>;
  Handles &shared = *keep->emplace_back(std::make_unique<Handles>());
  FakeBoard board(boardDirectory(), GYROSCOPE_DEVICE_CLASS, 5);
  ASSERT_TRUE(board.listening());
  for (Shared &s : shared) {
    CKestrimGyroscopeHandle gyro = nullptr;
    ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
    CKestrimGyroscope_set_OnAngularRateChange_Handler(
        gyro,
        [](CKestrimGyroscopeHandle device, void *context, int axis, double) {
          auto *s = static_cast<Shared *>(context);
          if (s->closed) {
            s->afterClose++;
            return 0;
          }
          if (axis != 0) return 0;
          CKestrim_close(reinterpret_cast<CKestrimHandle>(device));
          s->closed = true;
          s->handlerReturned.add();
          return 0;
        },
        &s);
    ASSERT_EQ(CKestrim_open(asHandle(gyro), 5), RESULT_OK);
    ASSERT_TRUE(board.accept());
    ASSERT_TRUE(board.sendDescriptor(FakeBoard::gyroscope(5)));
    board.sendInput({0x10, 0x90, 0x10, 0x90, 0x10, 0x90});
    board.sendInput({0x20, 0x70, 0x20, 0x70, 0x20, 0x70});
    ASSERT_TRUE(s.handlerReturned.waitFor(1));
    EXPECT_EQ(CKestrim_delete(asHandle(gyro)), RESULT_OK);
    EXPECT_LE(s.afterClose.load(), 2);
  }
}

// A handler deletes its own handle: the handle is closed at once and the
// library releases the record once it is done with it (LeakSanitizer sees
// whether it was released, AddressSanitizer whether it was used after).
TEST_F(LocalLifetime, HandleDeletedFromItsOwnHandler) {
  enum class Deleter { Rate, Error, Detach };
  struct Case {
    const char *name;
    Deleter deleter;
  };
  const Case cases[] = {
      {"rate-change handler", Deleter::Rate},
      {"error handler", Deleter::Error},
      {"detach handler", Deleter::Detach},
  };
  struct Shared {
    Deleter deleter;
    std::atomic<bool> deleted{false};
    std::atomic<int> deleteResult{-1};
    std::atomic<bool> done{false};
    void deleteFrom(CKestrimHandle device, Deleter who) {
      if (deleter != who || deleted.exchange(true)) return;
      deleteResult = CKestrim_delete(device);
      done.store(true, std::memory_order_relaxed);
    }
    // The test thread waits for the delete with relaxed loads only. Waiting
    // on a lock the handler's thread takes next would order the test
    // thread's earlier calls before the record's free by itself, and hide a
    // call whose last look at the record nothing orders before that free
    // (the detach comes from the board hanging up, which orders nothing).
    bool waitUntilDone() const {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!done.load(std::memory_order_relaxed)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
      }
      return true;
    }
  };
  // A handler may still be returning when the test ends: what it writes to
  // lives as long as the program.
  static auto *keep = new std::vector<std::unique_ptr<Shared>>;
  int serial = 40;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeBoard board(boardDirectory(), GYROSCOPE_DEVICE_CLASS, ++serial);
    ASSERT_TRUE(board.listening());
    Shared &s = *keep->emplace_back(std::make_unique<Shared>());
    s.deleter = c.deleter;
    CKestrimGyroscopeHandle gyro = nullptr;
    ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
    CKestrimGyroscope_set_OnAngularRateChange_Handler(
        gyro,
        [](CKestrimGyroscopeHandle device, void *context, int, double) {
          static_cast<Shared *>(context)->deleteFrom(asHandle(device), Deleter::Rate);
          return 0;
        },
        &s);
    CKestrim_set_OnError_Handler(
        asHandle(gyro),
        [](CKestrimHandle device, void *context, int, const char *) {
          static_cast<Shared *>(context)->deleteFrom(device, Deleter::Error);
          return 0;
        },
        &s);
    CKestrim_set_OnDetach_Handler(
        asHandle(gyro),
        [](CKestrimHandle device, void *context) {
          static_cast<Shared *>(context)->deleteFrom(device, Deleter::Detach);
          return 0;
        },
        &s);
    ASSERT_EQ(CKestrim_open(asHandle(gyro), serial), RESULT_OK);
    ASSERT_TRUE(board.accept());
    ASSERT_TRUE(board.sendDescriptor(FakeBoard::gyroscope(serial)));
    ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 10000), RESULT_OK);
    if (c.deleter == Deleter::Error) {
      ASSERT_TRUE(board.send({0x7f}));
    }
    if (c.deleter == Deleter::Detach) board.hangUp();
    for (unsigned char i = 1; i <= 3; ++i) board.sendInput({i, 0x90, i, 0x90, i, 0x90});
    ASSERT_TRUE(s.waitUntilDone());
    EXPECT_EQ(s.deleteResult, RESULT_OK);
    if (c.deleter != Deleter::Detach) {
      EXPECT_TRUE(board.waitForHangUp());
    }
  }
}

// A PortBank report changes every input and sensor at once. The handler that
// closes the handle is the last one of the handle to run.
enum class Closer { Input, Sensor };

struct ClosingBank {
  Closer closer;
  std::atomic<int> calls{0};
  Tally closed;
};

// The change handler of one kind; it closes the handle when its kind is the
// closer.
template <Closer kind>
int countAndClose(CKestrimPortBankHandle device, void *context, int, int) {
  auto *s = static_cast<ClosingBank *>(context);
  s->calls++;
  if (s->closer == kind && s->closed.count() == 0) {
    CKestrim_close(reinterpret_cast<CKestrimHandle>(device));
    s->closed.add();
  }
  return 0;
}

// The same holds for the change events of the state the board attaches
// with, which come from the attach rather than from a report.
TEST_F(LocalLifetime, NoChangeHandlerRunsAfterTheHandleClosedFromOne) {
  struct Case {
    const char *name;
    Closer closer;
    bool inState;       // the values come as the board's state at attach
    int expectedCalls;  // handler calls in all, the closing one included
  };
  const Case cases[] = {
      {"input handler", Closer::Input, false, 1},
      // The inputs come first in a report; the first sensor then closes.
      {"sensor handler", Closer::Sensor, false, 8 + 1},
      {"input handler, state at attach", Closer::Input, true, 1},
      {"sensor handler, state at attach", Closer::Sensor, true, 8 + 1},
  };
  static std::vector<std::unique_ptr<ClosingBank>> keep;
  int serial = 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeBoard board(boardDirectory(), PORTBANK_DEVICE_CLASS, ++serial);
    ASSERT_TRUE(board.listening());
    ClosingBank &s = *keep.emplace_back(std::make_unique<ClosingBank>());
    s.closer = c.closer;
    CKestrimPortBankHandle bank = nullptr;
    ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
    CKestrimPortBank_set_OnInputChange_Handler(bank, countAndClose<Closer::Input>, &s);
    CKestrimPortBank_set_OnSensorChange_Handler(bank, countAndClose<Closer::Sensor>, &s);
    ASSERT_EQ(CKestrim_open(asHandle(bank), serial), RESULT_OK);
    ASSERT_TRUE(board.accept());
    kestrim::PortBankReport report{};
    report.inputs = 0xff;
    for (uint16_t &sensor : report.sensors) sensor = 500;
    unsigned char packet[kestrim::PORTBANK_REPORT_LENGTH];
    kestrim::encodePortBankReport(report, packet);
    unsigned char message[kestrim::BOARD_MESSAGE_MAX];
    if (c.inState) {
      size_t length =
          kestrim::encodeDescriptor(FakeBoard::portBank(serial), message, sizeof message, true);
      ASSERT_TRUE(board.send(message, length));
      length = kestrim::encodeClassPacket(kestrim::BoardMessageKind::State, packet, sizeof packet,
                                          message, sizeof message);
      ASSERT_TRUE(board.send(message, length));
    } else {
      ASSERT_TRUE(board.sendDescriptor(FakeBoard::portBank(serial)));
      ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank), 10000), RESULT_OK);
      ASSERT_TRUE(board.sendInput(std::vector<unsigned char>(packet, packet + sizeof packet)));
    }
    ASSERT_TRUE(s.closed.waitFor(1));
    EXPECT_EQ(CKestrim_delete(asHandle(bank)), RESULT_OK);
    EXPECT_EQ(s.calls.load(), c.expectedCalls);
  }
}

// Every class operation refuses a handle of another class and writes
// nothing into it.
TEST_F(LocalLifetime, ClassOperationsRefuseAHandleOfAnotherClass) {
  FakeBoard gyroBoard(boardDirectory(), GYROSCOPE_DEVICE_CLASS, 31);
  FakeBoard bankBoard(boardDirectory(), PORTBANK_DEVICE_CLASS, 32);
  ASSERT_TRUE(gyroBoard.listening() && bankBoard.listening());
  CKestrimGyroscopeHandle gyro = nullptr;
  CKestrimPortBankHandle bank = nullptr;
  ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
  ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
  ASSERT_EQ(CKestrim_open(asHandle(gyro), 31), RESULT_OK);
  ASSERT_EQ(CKestrim_open(asHandle(bank), 32), RESULT_OK);
  ASSERT_TRUE(gyroBoard.accept() && bankBoard.accept());
  ASSERT_TRUE(gyroBoard.sendDescriptor(FakeBoard::gyroscope(31)));
  ASSERT_TRUE(bankBoard.sendDescriptor(FakeBoard::portBank(32)));
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 10000), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank), 10000), RESULT_OK);
  ASSERT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(gyro, 1, 2.5), RESULT_OK);

  auto *gyroAsBank = reinterpret_cast<CKestrimPortBankHandle>(gyro);
  auto *bankAsGyro = reinterpret_cast<CKestrimGyroscopeHandle>(bank);
  const auto noHandler = [](CKestrimPortBankHandle, void *, int, int) { return 0; };
  const auto noRate = [](CKestrimGyroscopeHandle, void *, int, double) { return 0; };
  int n = -7;
  double d = -7.0;
  struct Case {
    const char *name;
    int result;
  };
  const Case cases[] = {
      {"setOutputState", CKestrimPortBank_setOutputState(gyroAsBank, 1, 1)},
      {"getOutputState", CKestrimPortBank_getOutputState(gyroAsBank, 0, &n)},
      {"getInputState", CKestrimPortBank_getInputState(gyroAsBank, 0, &n)},
      {"getSensorValue", CKestrimPortBank_getSensorValue(gyroAsBank, 0, &n)},
      {"getNumInputs", CKestrimPortBank_getNumInputs(gyroAsBank, &n)},
      {"getNumOutputs", CKestrimPortBank_getNumOutputs(gyroAsBank, &n)},
      {"getNumSensors", CKestrimPortBank_getNumSensors(gyroAsBank, &n)},
      {"set_OnInputChange", CKestrimPortBank_set_OnInputChange_Handler(gyroAsBank, noHandler, &n)},
      {"set_OnOutputChange",
       CKestrimPortBank_set_OnOutputChange_Handler(gyroAsBank, noHandler, &n)},
      {"set_OnSensorChange",
       CKestrimPortBank_set_OnSensorChange_Handler(gyroAsBank, noHandler, &n)},
      {"setAngularRateChangeTrigger",
       CKestrimGyroscope_setAngularRateChangeTrigger(bankAsGyro, 0, 9)},
      {"getAngularRateChangeTrigger",
       CKestrimGyroscope_getAngularRateChangeTrigger(bankAsGyro, 0, &d)},
      {"getAngularRate", CKestrimGyroscope_getAngularRate(bankAsGyro, 0, &d)},
      {"getNumAxis", CKestrimGyroscope_getNumAxis(bankAsGyro, &n)},
      {"set_OnAngularRateChange",
       CKestrimGyroscope_set_OnAngularRateChange_Handler(bankAsGyro, noRate, &n)},
  };
  for (const Case &c : cases) EXPECT_EQ(c.result, RESULT_INVALID_ARGUMENT) << c.name;
  EXPECT_EQ(n, -7);
  EXPECT_EQ(d, -7.0);

  // Neither record was written.
  for (int axis = 0; axis < 3; ++axis) {
    double trigger = -1.0;
    ASSERT_EQ(CKestrimGyroscope_getAngularRateChangeTrigger(gyro, axis, &trigger), RESULT_OK);
    EXPECT_EQ(trigger, axis == 1 ? 2.5 : 0.0) << axis;
  }
  EXPECT_EQ(gyro->fptrAngularRateChange, nullptr);
  EXPECT_EQ(bank->fptrInputChange, nullptr);
  EXPECT_EQ(CKestrimPortBank_getNumInputs(bank, &n), RESULT_OK);
  EXPECT_EQ(n, 8);
  CKestrim_delete(asHandle(gyro));
  CKestrim_delete(asHandle(bank));
}

// ----------------------------------------------------------- remote boards

class RemoteLifetime : public RemoteBoardFixture {
 protected:
  void TearDown() override {
    if (stalled_) ::kill(broker_.pid(), SIGCONT);
    RemoteBoardFixture::TearDown();
  }

  void startBrokerAndServer(const std::vector<std::vector<std::string>> &sims) {
    ASSERT_NO_FATAL_FAILURE(startBroker());
    for (const auto &args : sims) ASSERT_NE(startSim(args), nullptr);
    startServer();
  }

  bool stalled_ = false;
};

// Another thread sets a gyroscope's triggers, or a PortBank's outputs, as
// fast as it can while the handle closes: the close takes the link away from
// under the set. The sets before the close go out, the ones after it take
// the local path or find no board, and no error handler runs in either
// thread.
TEST_F(RemoteLifetime, SetsRacingACloseOnAnotherThread) {
  startBrokerAndServer(
      {{"gyroscope", "--serial", "42"}, {"portbank", "--serial", "7", "--change-ms", "0"}});
  for (const int deviceClass : {GYROSCOPE_DEVICE_CLASS, PORTBANK_DEVICE_CLASS}) {
    SCOPED_TRACE(deviceClass);
    for (int round = 0; round < 15; ++round) {
      CKestrimHandle device = nullptr;
      if (deviceClass == GYROSCOPE_DEVICE_CLASS) {
        CKestrimGyroscopeHandle gyro = nullptr;
        ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
        device = asHandle(gyro);
      } else {
        CKestrimPortBankHandle bank = nullptr;
        ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
        device = asHandle(bank);
      }
      ErrorThreads errors;
      CKestrim_set_OnError_Handler(device, ErrorThreads::handler, &errors);
      ASSERT_EQ(openAs(device, -1, kClient), RESULT_OK);
      ASSERT_EQ(CKestrim_waitForAttachment(device, 20000), RESULT_OK);
      std::atomic<bool> stop{false};
      std::atomic<int> sets{0};
      std::thread::id setterId;
      std::thread setter([&] {
        setterId = std::this_thread::get_id();
        for (int i = 0; !stop; ++i) {
          if (deviceClass == GYROSCOPE_DEVICE_CLASS)
            CKestrimGyroscope_setAngularRateChangeTrigger(
                reinterpret_cast<CKestrimGyroscopeHandle>(device), i % 3, 0.001 * (i % 50));
          else
            CKestrimPortBank_setOutputState(reinterpret_cast<CKestrimPortBankHandle>(device), i % 4,
                                            i & 1);
          ++sets;
        }
      });
      ASSERT_TRUE(waitUntil([&] { return sets > 20 * (round + 1); }));
      EXPECT_EQ(CKestrim_close(device), RESULT_OK);
      stop = true;
      setter.join();
      EXPECT_EQ(CKestrim_delete(device), RESULT_OK);
      EXPECT_FALSE(errors.ranOn(setterId));
      EXPECT_FALSE(errors.ranOn(std::this_thread::get_id()));
    }
  }
}

// Another thread closes the handle over and over while this one opens it:
// the close may come between the open publishing the handle's state and the
// state starting to follow the link.
TEST_F(RemoteLifetime, OpenRacingACloseOnAnotherThread) {
  ASSERT_TRUE(broker_.start(BrokerConfig{})) << broker_.error();
  CKestrimGyroscopeHandle gyro = nullptr;
  ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop) CKestrim_close(asHandle(gyro));
  });
  int opened = 0;
  for (int round = 0; round < 200; ++round) {
    const int rc =
        CKestrim_openRemote(asHandle(gyro), 42, "127.0.0.1", broker_.port(), nullptr, nullptr);
    EXPECT_TRUE(rc == RESULT_OK || rc == RESULT_ALREADY_OPEN) << rc;
    opened += rc == RESULT_OK;
  }
  stop = true;
  closer.join();
  EXPECT_GT(opened, 0);
  EXPECT_EQ(CKestrim_delete(asHandle(gyro)), RESULT_OK);
}

// A stalled broker takes the sets and acknowledges none: past 1024 in flight
// each set is dropped and reported, later, on a library thread; a key the
// broker could not take is reported the same way; and the close that gives up
// on the sets still in flight runs no handler. The application holds one lock
// around its calls and its error handler, which deadlocks if a handler runs
// inside a call. A PortBank on the same link gets its dropped set back as the
// result of its call instead, with no report.
TEST_F(RemoteLifetime, ErrorsFoundDuringACallAreReportedLaterOnALibraryThread) {
  startBrokerAndServer({{"gyroscope", "--serial", "42"}, {"portbank", "--serial", "7"}});
  struct App {
    std::mutex lock;  // around every call and the handler
    ErrorThreads errors;
    static int handler(CKestrimHandle device, void *context, int code, const char *text) {
      auto *app = static_cast<App *>(context);
      std::lock_guard<std::mutex> hold(app->lock);
      return ErrorThreads::handler(device, &app->errors, code, text);
    }
  };
  // Fresh for each run of the test (--gtest_repeat), and kept for the
  // program's life, as a handler may still be returning when the test ends.
  static auto *keep = new std::vector<std::unique_ptr<App>>;
  App &app = *keep->emplace_back(std::make_unique<App>());
  App &bankApp = *keep->emplace_back(std::make_unique<App>());
  CKestrimGyroscopeHandle gyro = nullptr;
  ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
  CKestrim_set_OnError_Handler(asHandle(gyro), App::handler, &app);
  ASSERT_EQ(openAs(asHandle(gyro), 42, kClient), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 20000), RESULT_OK);
  kdc_client *dictionary = gyro->generic.networkInfo->dictionaryHandle;
  CKestrimPortBankHandle bank = nullptr;
  ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
  CKestrim_set_OnError_Handler(asHandle(bank), App::handler, &bankApp);
  ASSERT_EQ(openAs(asHandle(bank), 7, kClient), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank), 20000), RESULT_OK);
  ASSERT_EQ(bank->generic.networkInfo->dictionaryHandle, dictionary);

  ASSERT_EQ(::kill(broker_.pid(), SIGSTOP), 0);
  stalled_ = true;
  constexpr int kOver = 20;
  const int sets = static_cast<int>(KDC_DEFAULT_MAX_IN_FLIGHT) + kOver;
  for (int i = 0; i < sets; ++i) {
    std::lock_guard<std::mutex> hold(app.lock);
    ASSERT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(gyro, i % 3, 0.25), RESULT_OK);
  }
  EXPECT_EQ(dictionary->inFlight(), KDC_DEFAULT_MAX_IN_FLIGHT);
  EXPECT_TRUE(app.errors.count.waitFor(kOver));
  EXPECT_EQ(app.errors.count.count(), static_cast<uint64_t>(kOver));
  {
    std::lock_guard<std::mutex> hold(bankApp.lock);
    EXPECT_EQ(CKestrimPortBank_setOutputState(bank, 0, 1), RESULT_OVERFLOW);
    EXPECT_EQ(CKestrim_close(asHandle(bank)), RESULT_OK);
  }
  {
    // A type name the broker would drop the connection for, written by hand.
    std::lock_guard<std::mutex> hold(app.lock);
    gyro->generic.deviceType[0] = '#';
    ASSERT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(gyro, 0, 0.5), RESULT_OK);
  }
  EXPECT_TRUE(app.errors.count.waitFor(kOver + 1));
  {
    std::lock_guard<std::mutex> hold(app.lock);
    EXPECT_EQ(CKestrim_close(asHandle(gyro)), RESULT_OK);
  }
  const uint64_t afterClose = app.errors.count.count();
  EXPECT_EQ(afterClose, static_cast<uint64_t>(kOver + 1));
  EXPECT_FALSE(app.errors.ranOn(std::this_thread::get_id()));
  ::kill(broker_.pid(), SIGCONT);
  stalled_ = false;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app.errors.count.count(), afterClose) << "a handler ran after the close";
  EXPECT_EQ(bankApp.errors.count.count(), 0u);
  EXPECT_EQ(CKestrim_delete(asHandle(gyro)), RESULT_OK);
  EXPECT_EQ(CKestrim_delete(asHandle(bank)), RESULT_OK);
}

// A close on another thread at every point of the attach, the state's change
// events included, local and then remote, and the delete right after: no
// handler runs once the close has returned, and the waiter ends attached or
// not open.
TEST_F(RemoteLifetime, CloseAndDeleteRacingTheAttachAndItsState) {
  for (const char *serial : {"7", "8"})
    ASSERT_NE(startSim({"portbank", "--serial", serial, "--change-ms", "0", "--inputs-fixed",
                        "10110010"}),
              nullptr);
  // Every handler of the handle counts itself, and those that start once the
  // close has returned.
  struct Watch {
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    void ran() {
      if (closed) ++late;
    }
  };
  const auto attach = [](CKestrimHandle device, void *context) {
    static_cast<Watch *>(context)->ran();
    int value = 0;
    CKestrimPortBank_getInputState(reinterpret_cast<CKestrimPortBankHandle>(device), 0, &value);
    return 0;
  };
  const auto change = [](CKestrimPortBankHandle, void *context, int, int) {
    static_cast<Watch *>(context)->ran();
    return 0;
  };
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    // Until now the boards are free for the local handles; from here the
    // server holds them.
    if (remote) {
      startBrokerAndServer({});
      // Both boards published before the runs begin.
      for (int serial : {7, 8}) {
        CKestrimPortBankHandle bank = nullptr;
        ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
        ASSERT_EQ(openAs(asHandle(bank), serial, kClient), RESULT_OK);
        EXPECT_EQ(CKestrim_waitForAttachment(asHandle(bank), 20000), RESULT_OK);
        CKestrim_delete(asHandle(bank));
      }
    }
    std::atomic<int> attached{0};
    // A remote attach takes a connection to the broker first: the closes
    // spread over a longer time.
    const int runs = remote ? 80 : 120;
    const auto step = std::chrono::microseconds(remote ? 2000 : 50);
    for (int run = 0; run < runs; ++run) {
      Watch watch;
      CKestrimPortBankHandle bank = nullptr;
      ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
      CKestrimHandle device = asHandle(bank);
      CKestrim_set_OnAttach_Handler(device, attach, &watch);
      CKestrimPortBank_set_OnInputChange_Handler(bank, change, &watch);
      CKestrimPortBank_set_OnSensorChange_Handler(bank, change, &watch);
      const int serial = 7 + run % 2;
      ASSERT_EQ(remote ? openAs(device, serial, kClient) : CKestrim_open(device, serial),
                RESULT_OK);
      std::thread waiter([&] {
        const int rc = CKestrim_waitForAttachment(device, 10000);
        EXPECT_TRUE(rc == RESULT_OK || rc == RESULT_NOT_OPEN) << rc;
        attached += rc == RESULT_OK;
      });
      std::this_thread::sleep_for(step * (run % 80));
      EXPECT_EQ(CKestrim_close(device), RESULT_OK);
      watch.closed = true;
      waiter.join();
      EXPECT_EQ(CKestrim_delete(device), RESULT_OK);
      EXPECT_EQ(watch.late.load(), 0) << "run " << run;
      if (HasFailure()) break;
    }
    EXPECT_GT(attached.load(), 0) << "no run got as far as the attach";
  }
}

// Two boards of one serial number and two type names take turns: each turn
// the handle re-attaches to the other, and the network thread writes the new
// type name while this thread formats trigger keys from it.
TEST_F(RemoteLifetime, TypeNameRewrittenWhileAKeyIsFormattedFromIt) {
  BrokerConfig config;
  ASSERT_TRUE(broker_.start(config)) << broker_.error();
  MqttProbe fake;
  ASSERT_TRUE(fake.connect(broker_.port()));
  const auto publish = [&](const std::string &topic, const std::string &payload) {
    return accepted(fake.publish(topic, payload));
  };
  ASSERT_TRUE(publish("/KCK/fake-server/Online", "1"));
  const char *names[] = {"TypeA", "AnotherTypeName"};
  for (const char *name : names) {
    const std::string path = std::string("/KCK/") + name + "/9";
    // A server publishes each board's state, as its retained input, before a
    // handle can attach.
    ASSERT_TRUE(
        publish(path + "/Input", inputMessage(0, std::string("\x00\x80\x00\x80\x00\x80", 6))));
    ASSERT_TRUE(publish(
        path + "/Descriptor",
        std::string("class=20 id=40 version=100 serial=9 counts=3,0,0,0 input=1 type=") + name));
  }
  CKestrimGyroscopeHandle gyro = nullptr;
  ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
  Tally attaches;
  CKestrim_set_OnAttach_Handler(
      asHandle(gyro),
      [](CKestrimHandle, void *context) {
        static_cast<Tally *>(context)->add();
        return 0;
      },
      &attaches);
  ASSERT_EQ(CKestrim_openRemote(asHandle(gyro), 9, "127.0.0.1", broker_.port(), nullptr, nullptr),
            RESULT_OK);
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    while (!stop) CKestrimGyroscope_setAngularRateChangeTrigger(gyro, 0, 1.0);
  });
  for (int turn = 0; turn < 12; ++turn) {
    const std::string on = std::string("/KCK/") + names[turn % 2] + "/9/Attached";
    const std::string off = std::string("/KCK/") + names[(turn + 1) % 2] + "/9/Attached";
    ASSERT_TRUE(publish(off, "0"));
    ASSERT_TRUE(publish(on, "1 fake-server"));
    ASSERT_TRUE(attaches.waitFor(turn + 1, 20s)) << turn;
  }
  stop = true;
  setter.join();
  const char *type = nullptr;
  ASSERT_EQ(CKestrim_getDeviceType(asHandle(gyro), &type), RESULT_OK);
  EXPECT_STREQ(type, names[11 % 2]);
  EXPECT_EQ(CKestrim_delete(asHandle(gyro)), RESULT_OK);
}

}  // namespace
