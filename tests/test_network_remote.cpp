// SPDX-License-Identifier: MIT
// Remote boards end to end: kestrim-sim serves local boards, kestrim-server
// publishes them to a real broker, and handles opened with CKestrim_openRemote
// in this process attach, receive events, set triggers and outputs, and see
// the server and the broker come and go.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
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
#include "mqtt_probe.h"
#include "network/board_topics.h"
#include "portbank_probe.h"
#include "rate_at_attach.h"
#include "remote_boards.h"
#include "server_process.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;

int logRate(CKestrimGyroscopeHandle, void *context, int axis, double) {
  static_cast<EventLog *>(context)->add("rate " + std::to_string(axis));
  return 0;
}
int logOutput(CKestrimPortBankHandle, void *context, int index, int value) {
  static_cast<EventLog *>(context)->add("output " + std::to_string(index) + "=" +
                                        std::to_string(value));
  return 0;
}
int logInput(CKestrimPortBankHandle, void *context, int index, int) {
  static_cast<EventLog *>(context)->add("input " + std::to_string(index));
  return 0;
}
int logSensor(CKestrimPortBankHandle, void *context, int index, int) {
  static_cast<EventLog *>(context)->add("sensor " + std::to_string(index));
  return 0;
}

bool hasPrefix(const std::vector<std::string> &events, const std::string &prefix) {
  for (const std::string &e : events)
    if (e.rfind(prefix, 0) == 0) return true;
  return false;
}

class RemoteBoardTest : public RemoteBoardFixture {
 protected:
  // PortBank 9 behind a server whose log the test reads (server_), and a
  // client that has seen it attached and hears its refusals: where the tests
  // of refused sets start.
  // Handler contexts of handles that TearDown deletes, which must outlive
  // them: a handle still open after the test's body may attach again.
  PortBankProbe &newProbe() { return probes_.emplace_back(); }
  std::deque<PortBankProbe> probes_;

  static constexpr const char *kRefusingBoard = "/KCK/KestrimPortBank/9";
  void startRefusingBoard(MqttProbe *client) {
    startBroker();
    startSim({"portbank", "--serial", "9", "--change-ms", "0"});
    startServer();
    const std::string board = kRefusingBoard;
    ASSERT_TRUE(client->connect(broker_.port(), kClient.name, kClient.password));
    ASSERT_TRUE(client->subscribe(board + "/Attached"));
    ASSERT_TRUE(client->subscribe(board + "/Refused/#"));
    ASSERT_TRUE(client->waitFor(board + "/Attached"));
  }
  double trigger(CKestrimGyroscopeHandle gyro, int axis) {
    double value = -99.0;
    EXPECT_EQ(CKestrimGyroscope_getAngularRateChangeTrigger(gyro, axis, &value), RESULT_OK);
    return value;
  }
};

TEST_F(RemoteBoardTest, GyroscopeAttachesWithItsIdentityAndStreamsRates) {
  startBoardBehindServer({"gyroscope", "--serial", "42", "--version", "123"});
  EventLog &log = newLog();
  CKestrimGyroscopeHandle gyro = openGyroscope(42, kClient, &log);
  CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, logRate, &log);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 20000), RESULT_OK);

  const char *type = nullptr;
  int serial = 0, version = 0, deviceClass = 0, axes = 0;
  ASSERT_EQ(CKestrim_getDeviceType(asHandle(gyro), &type), RESULT_OK);
  EXPECT_STREQ(type, "KestrimGyroscope");
  ASSERT_EQ(CKestrim_getSerialNumber(asHandle(gyro), &serial), RESULT_OK);
  EXPECT_EQ(serial, 42);
  ASSERT_EQ(CKestrim_getDeviceVersion(asHandle(gyro), &version), RESULT_OK);
  EXPECT_EQ(version, 123);
  ASSERT_EQ(CKestrim_getDeviceClass(asHandle(gyro), &deviceClass), RESULT_OK);
  EXPECT_EQ(deviceClass, GYROSCOPE_DEVICE_CLASS);
  ASSERT_EQ(CKestrimGyroscope_getNumAxis(gyro, &axes), RESULT_OK);
  EXPECT_EQ(axes, 3);

  // The synthetic motion moves every axis; the record decodes what the
  // server forwarded and raises its own events.
  for (int axis = 0; axis < 3; ++axis)
    EXPECT_TRUE(log.waitForCount("rate " + std::to_string(axis), 1, kDeadline)) << axis;
  EXPECT_EQ(log.count("attach"), 1u);
  EXPECT_FALSE(hasPrefix(log.events(), "error"));
}

TEST_F(RemoteBoardTest, TriggerSetGoesToTheServerAndTheRecordFollowsOnceApplied) {
  startBoardBehindServer({"gyroscope", "--serial", "42"});
  MqttProbe probe;
  ASSERT_TRUE(probe.connect(broker_.port(), kViewer.name, kViewer.password));
  ASSERT_TRUE(probe.subscribe("/KCK/+/42/Trigger/+"));
  EventLog &log = newLog();
  CKestrimGyroscopeHandle gyro = openGyroscope(42, kClient, &log);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 20000), RESULT_OK);
  ASSERT_TRUE(waitUntil([&] { return trigger(gyro, 1) == 0.0; }, kDeadline));

  EXPECT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(gyro, 1, 2.5), RESULT_OK);
  EXPECT_EQ(trigger(gyro, 1), 0.0);  // not before the server has applied it
  EXPECT_TRUE(probe.waitFor("/KCK/KestrimGyroscope/42/Trigger/1", "2.500000"));
  EXPECT_TRUE(waitUntil([&] { return trigger(gyro, 1) == 2.5; }, kDeadline));
  EXPECT_EQ(trigger(gyro, 0), 0.0);
  EXPECT_FALSE(hasPrefix(log.events(), "error"));

  // A second handle on the same board shares the server's trigger.
  EventLog &otherLog = newLog();
  CKestrimGyroscopeHandle other = openGyroscope(-1, kViewer, &otherLog);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(other), 20000), RESULT_OK);
  EXPECT_TRUE(waitUntil([&] { return trigger(other, 1) == 2.5; }, kDeadline));
}

TEST_F(RemoteBoardTest, ClientTheBrokerForbidsToSetGetsItsErrorHandlerCalled) {
  startBoardBehindServer({"gyroscope", "--serial", "42"});
  EventLog &log = newLog();
  CKestrimGyroscopeHandle gyro = openGyroscope(42, kViewer, &log);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 20000), RESULT_OK);

  EXPECT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(gyro, 0, 3.0), RESULT_OK);
  ASSERT_TRUE(
      log.waitFor([](const auto &events) { return hasPrefix(events, "error"); }, kDeadline));
  const std::string expected = "error " + std::to_string(RESULT_ACCESS_DENIED) + " ";
  std::string report;
  for (const std::string &e : log.events())
    if (e.rfind("error", 0) == 0) report = e;
  EXPECT_EQ(report.rfind(expected, 0), 0u) << report;
  EXPECT_NE(report.find("/KCK/KestrimGyroscope/42/Trigger/0"), std::string::npos) << report;
  EXPECT_EQ(report.find(kViewer.password), std::string::npos);
  EXPECT_EQ(trigger(gyro, 0), 0.0);
}

TEST_F(RemoteBoardTest, WrongPasswordRaisesAClearErrorThatHidesThePassword) {
  startBroker();
  EventLog &log = newLog();
  const User wrong = {kClient.name, "not-the-password"};
  CKestrimGyroscopeHandle gyro = openGyroscope(42, wrong, &log);
  ASSERT_TRUE(
      log.waitFor([](const auto &events) { return hasPrefix(events, "error"); }, kDeadline));
  const std::string report = log.events().front();
  EXPECT_EQ(report.rfind("error " + std::to_string(RESULT_ACCESS_DENIED) + " ", 0), 0u) << report;
  EXPECT_NE(report.find("refused"), std::string::npos) << report;
  EXPECT_EQ(report.find("not-the-password"), std::string::npos) << report;
  EXPECT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 200), RESULT_TIMEOUT);
  EXPECT_EQ(broker_.log().find("not-the-password"), std::string::npos);
}

size_t descriptorsOf(int pid) {
  std::error_code error;
  const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
  return error ? 0 : static_cast<size_t>(std::distance(fds, std::filesystem::directory_iterator{}));
}

TEST_F(RemoteBoardTest, BrokerAwayGivesNotConnectedAndAfterItsReturnSetsGoThrough) {
  startBoardBehindServer({"gyroscope", "--serial", "42"});
  EventLog &log = newLog();
  CKestrimGyroscopeHandle gyro = openGyroscope(42, kClient, &log);
  CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, logRate, &log);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 20000), RESULT_OK);
  const size_t serverDescriptors = descriptorsOf(server_->process->pid());

  broker_.stop();
  EXPECT_TRUE(log.waitForCount("detach", 1, kDeadline));
  // The numbers of axes stays known, so the check that fails is the link's.
  EXPECT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(gyro, 2, 4.0), RESULT_NOT_CONNECTED);
  EXPECT_EQ(trigger(gyro, 2), 0.0);
  // A failed try first, so that there is an outage to be told of.
  EXPECT_TRUE(
      log.waitFor([](const auto &events) { return hasPrefix(events, "error "); }, kDeadline));

  ASSERT_TRUE(broker_.restart()) << broker_.error();
  // Both the server and this handle reconnect by themselves.
  ASSERT_TRUE(log.waitForCount("attach", 2, 60s));
  EXPECT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(gyro, 2, 4.0), RESULT_OK);
  EXPECT_TRUE(waitUntil([&] { return trigger(gyro, 2) == 4.0; }, kDeadline));
  // The board's packets flow again, and the server's reconnects left no
  // socket behind.
  const size_t rates = log.count("rate 0");
  EXPECT_TRUE(log.waitForCount("rate 0", rates + 1, kDeadline));
  EXPECT_LE(descriptorsOf(server_->process->pid()), serverDescriptors);
  // The outage was told once, naming where the broker was sought, however
  // many tries it took.
  size_t errors = 0;
  const std::string where = "127.0.0.1:" + std::to_string(broker_.port());
  for (const std::string &event : log.events()) {
    if (event.rfind("error", 0) != 0) continue;
    ++errors;
    EXPECT_EQ(event.rfind("error " + std::to_string(RESULT_NOT_CONNECTED) + " ", 0), 0u) << event;
    EXPECT_NE(event.find(where), std::string::npos) << event;
  }
  EXPECT_EQ(errors, 1u);
}

TEST_F(RemoteBoardTest, ServerKilledDetachesTheRemoteRecordAndItsReturnAttachesIt) {
  startBoardBehindServer({"gyroscope", "--serial", "42"});
  EventLog &log = newLog();
  CKestrimGyroscopeHandle gyro = openGyroscope(42, kClient, &log);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 20000), RESULT_OK);

  server_->process->kill();  // no clean exit: the broker publishes its last will
  ASSERT_TRUE(log.waitForCount("detach", 1, kDeadline));
  int status = 1;
  CKestrim_getDeviceStatus(asHandle(gyro), &status);
  EXPECT_EQ(status, 0);

  startServer();
  EXPECT_TRUE(log.waitForCount("attach", 2, kDeadline));
}

TEST_F(RemoteBoardTest, ServerStoppedCleanlyMarksItsBoardsDetached) {
  startBoardBehindServer({"portbank", "--serial", "7"});
  EventLog &log = newLog();
  CKestrimPortBankHandle bank = openPortBank(7, kClient, &log);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank), 20000), RESULT_OK);
  EXPECT_EQ(server_->process->stop(), 0);
  EXPECT_TRUE(log.waitForCount("detach", 1, kDeadline));
}

TEST_F(RemoteBoardTest, PortBankOutputSetReachesTheBoardAndItsChangeComesBack) {
  startBoardBehindServer({"portbank", "--serial", "7", "--outputs", "4", "--change-ms", "0"});
  EventLog &log = newLog();
  CKestrimPortBankHandle bank = createTracked(CKestrimPortBank_create, &log);
  CKestrimPortBank_set_OnOutputChange_Handler(bank, logOutput, &log);
  ASSERT_EQ(openAs(asHandle(bank), -1, kClient), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank), 20000), RESULT_OK);
  int outputs = 0;
  ASSERT_EQ(CKestrimPortBank_getNumOutputs(bank, &outputs), RESULT_OK);
  EXPECT_EQ(outputs, 4);

  EXPECT_EQ(CKestrimPortBank_setOutputState(bank, 2, 1), RESULT_OK);
  // The state comes back in the board's own report.
  ASSERT_TRUE(log.waitForCount("output 2=1", 1, kDeadline));
  int state = 0;
  ASSERT_EQ(CKestrimPortBank_getOutputState(bank, 2, &state), RESULT_OK);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(CKestrimPortBank_setOutputState(bank, 2, 0), RESULT_OK);
  EXPECT_TRUE(log.waitForCount("output 2=0", 1, kDeadline));
  EXPECT_EQ(CKestrimPortBank_setOutputState(bank, 4, 1), RESULT_INVALID_ARGUMENT);
  EXPECT_FALSE(hasPrefix(log.events(), "error"));
}

// The simulated board changes its inputs and sensors by itself; a remote
// handle sees them change as a local one would, and holds the same values.
TEST_F(RemoteBoardTest, PortBankInputsAndSensorsFollowTheBoard) {
  startBoardBehindServer({"portbank", "--serial", "7", "--change-ms", "20"});
  EventLog &log = newLog();
  CKestrimPortBankHandle bank = createTracked(CKestrimPortBank_create, &log);
  CKestrimPortBank_set_OnInputChange_Handler(bank, logInput, &log);
  CKestrimPortBank_set_OnSensorChange_Handler(bank, logSensor, &log);
  ASSERT_EQ(openAs(asHandle(bank), 7, kViewer), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank), 20000), RESULT_OK);
  int inputs = 0, sensors = 0;
  ASSERT_EQ(CKestrimPortBank_getNumInputs(bank, &inputs), RESULT_OK);
  ASSERT_EQ(CKestrimPortBank_getNumSensors(bank, &sensors), RESULT_OK);
  EXPECT_EQ(inputs, 8);
  EXPECT_EQ(sensors, 8);
  EXPECT_TRUE(
      log.waitFor([](const auto &events) { return hasPrefix(events, "input "); }, kDeadline));
  EXPECT_TRUE(
      log.waitFor([](const auto &events) { return hasPrefix(events, "sensor "); }, kDeadline));
}

TEST_F(RemoteBoardTest, TwoHandlesOpenedWithAnySerialTakeTwoBoards) {
  startBoardBehindServer({"gyroscope", "--serial", "50", "--count", "2"});
  EventLog &logA = newLog();
  EventLog &logB = newLog();
  CKestrimGyroscopeHandle a = openGyroscope(-1, kClient, &logA);
  CKestrimGyroscopeHandle b = openGyroscope(-1, kClient, &logB);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(a), 20000), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(b), 20000), RESULT_OK);
  int serialA = 0, serialB = 0;
  CKestrim_getSerialNumber(asHandle(a), &serialA);
  CKestrim_getSerialNumber(asHandle(b), &serialB);
  EXPECT_NE(serialA, serialB);
  EXPECT_TRUE((serialA == 50 || serialA == 51) && (serialB == 50 || serialB == 51));

  // A board let go goes to a handle still waiting for one.
  EventLog &logC = newLog();
  CKestrimGyroscopeHandle c = openGyroscope(serialA, kClient, &logC);
  EXPECT_EQ(CKestrim_waitForAttachment(asHandle(c), 300), RESULT_TIMEOUT);
  ASSERT_EQ(CKestrim_close(asHandle(a)), RESULT_OK);
  EXPECT_EQ(CKestrim_waitForAttachment(asHandle(c), 20000), RESULT_OK);
}

// What a remote record gets from the broker is checked before use: keys that
// do not parse raise the error event once and attach nothing, a short input
// packet is dropped with an error, and the record goes on working. The keys
// are published by hand, as a faulty server would.
TEST_F(RemoteBoardTest, MalformedKeysFromTheBrokerRaiseErrorsAndAreIgnored) {
  startBroker();
  MqttProbe fake;
  ASSERT_TRUE(fake.connect(broker_.port(), kServer.name, kServer.password));
  ASSERT_TRUE(accepted(fake.publish("/KCK/fake-server/Online", "1")));
  ASSERT_TRUE(accepted(fake.publish("/KCK/Fake/9/Attached", "1 fake-server")));
  ASSERT_TRUE(
      accepted(fake.publish("/KCK/Fake/9/Descriptor", "class=20 id=40 version=100 serial=9")));
  ASSERT_TRUE(accepted(
      fake.publish("/KCK/Fake/8/Descriptor",
                   "class=20 id=40 version=100 serial=9 counts=3,0,0,0 input=1 type=Fake")));
  // As a server from before the input format was named would publish it.
  ASSERT_TRUE(accepted(fake.publish(
      "/KCK/Fake/7/Descriptor", "class=20 id=40 version=100 serial=7 counts=3,0,0,0 type=Fake")));

  EventLog &log = newLog();
  CKestrimGyroscopeHandle gyro = openGyroscope(-1, kClient, &log);
  CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, logRate, &log);
  const std::string protocol = "error " + std::to_string(RESULT_PROTOCOL) + " ";
  ASSERT_TRUE(log.waitFor(
      [&](const auto &events) {
        int count = 0;
        for (const std::string &e : events) count += e.rfind(protocol, 0) == 0;
        return count >= 3;
      },
      kDeadline));
  EXPECT_TRUE(hasPrefix(log.events(), protocol + "board /KCK/Fake/9"));
  EXPECT_TRUE(hasPrefix(log.events(), protocol + "board /KCK/Fake/8"));
  EXPECT_TRUE(hasPrefix(log.events(), protocol + "board /KCK/Fake/7: a board descriptor names no "
                                                 "input format (a server of an older version?)"));
  EXPECT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 200), RESULT_TIMEOUT);

  // A server publishes the board's state, as its retained input, before the
  // handle can attach.
  ASSERT_TRUE(accepted(fake.publish("/KCK/Fake/9/Input",
                                    inputMessage(0, std::string("\x00\x80\x00\x80\x00\x80", 6)))));
  ASSERT_TRUE(accepted(
      fake.publish("/KCK/Fake/9/Descriptor",
                   "class=20 id=40 version=100 serial=9 counts=3,0,0,0 input=1 type=Fake")));
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 20000), RESULT_OK);
  // Input without its header (as an older server sent it), of a newer
  // format, with a header cut short, or with a packet too short for the
  // class: each is an error.
  const std::string packet("\x01\x80\x00\x80\x00\x80", 6);
  std::string newer = inputMessage(1, packet);
  newer[2] = 2;
  const std::string badInputs[] = {packet, newer, inputMessage(1, packet).substr(0, 10),
                                   inputMessage(2, packet.substr(0, 3))};
  const char *reasons[] = {"no header", "another format", "shorter than its header",
                           "shorter than 6"};
  for (size_t i = 0; i < std::size(badInputs); ++i) {
    log.clear();
    ASSERT_TRUE(accepted(fake.publish("/KCK/Fake/9/Input", badInputs[i])));
    ASSERT_TRUE(log.waitFor(
        [&](const auto &events) {
          for (const std::string &e : events)
            if (e.rfind(protocol, 0) == 0 && e.find(reasons[i]) != std::string::npos) return true;
          return false;
        },
        kDeadline))
        << reasons[i];
  }
  ASSERT_TRUE(accepted(fake.publish("/KCK/Fake/9/Input", inputMessage(3, packet))));
  EXPECT_TRUE(log.waitForCount("rate 0", 1, kDeadline));
  double rate = 0.0;
  ASSERT_EQ(CKestrimGyroscope_getAngularRate(gyro, 0, &rate), RESULT_OK);
  EXPECT_DOUBLE_EQ(rate, 1 / 196.605);

  // The server's online key going away detaches the board.
  ASSERT_TRUE(accepted(fake.publish("/KCK/fake-server/Online", "0")));
  EXPECT_TRUE(log.waitForCount("detach", 1, kDeadline));
}

// Closing a remote handle from its own attach handler: the close takes effect
// once the handler returns, and with it the last handle on the link goes, so
// the link is closed off its own thread.
TEST_F(RemoteBoardTest, HandleClosedFromItsOwnAttachHandler) {
  startBoardBehindServer({"gyroscope", "--serial", "42"});
  struct Closer {
    static int onAttach(CKestrimHandle device, void *context) {
      CKestrim_close(device);
      static_cast<EventLog *>(context)->add("closed");
      return 0;
    }
  };
  // The handler goes on after its close, past the point this test can wait
  // for, so its log lives as long as the program.
  static EventLog log;
  CKestrimGyroscopeHandle gyro = openGyroscope(42, kClient, &log);
  CKestrim_set_OnAttach_Handler(asHandle(gyro), Closer::onAttach, &log);
  CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, logRate, &log);
  ASSERT_TRUE(log.waitForCount("closed", 1, kDeadline));
  EXPECT_EQ(CKestrim_close(asHandle(gyro)), RESULT_OK);
  // Closed: nothing more arrives, and the handle opens again.
  log.clear();
  ASSERT_EQ(openAs(asHandle(gyro), 42, kClient), RESULT_OK);
  EXPECT_TRUE(log.waitForCount("closed", 1, kDeadline));
}

// Every remote attach holds the board's own state, published by the server
// beside its descriptor: in the attach handler and as soon as the wait
// returns, with one change event after the handler for each value that
// differs from the fresh record's.
TEST_F(RemoteBoardTest, EachAttachHoldsTheBoardsState) {
  startBoardBehindServer({"portbank", "--serial", "7", "--inputs", "8", "--outputs", "4",
                          "--sensors", "4", "--change-ms", "0", "--inputs-fixed", "10110010"});
  const PortBankValues expected = {{1, 0, 1, 1, 0, 0, 1, 0}, {0, 0, 0, 0}, {100, 150, 200, 250}};
  std::vector<std::string> expectedEvents = {"input 0=1",    "input 2=1",    "input 3=1",
                                             "input 6=1",    "sensor 0=100", "sensor 1=150",
                                             "sensor 2=200", "sensor 3=250"};
  std::sort(expectedEvents.begin(), expectedEvents.end());
  // Probes outlive their handles, as handler contexts must.
  std::deque<PortBankProbe> probes;
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    PortBankProbe &probe = probes.emplace_back();
    CKestrimPortBankHandle bank = nullptr;
    ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
    probe.watch(bank);
    ASSERT_EQ(openAs(asHandle(bank), 7, kClient), RESULT_OK);
    ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank), 20000), RESULT_OK);
    EXPECT_EQ(probe.attaches(), 1) << "the wait returned before the attach handler had";
    EXPECT_EQ(PortBankValues::read(bank), expected);
    EXPECT_EQ(probe.atAttach(), expected);
    ASSERT_TRUE(probe.waitForEvents(expectedEvents.size()));
    CKestrim_delete(asHandle(bank));
    std::vector<std::string> events = probe.events();
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, expectedEvents);
    EXPECT_EQ(probe.early(), 0);
    if (HasFailure()) break;
  }
}

// A gyroscope's state, its rates, comes through the server too: the replay's
// one packet, axis 0 raw 0x8010, in the attach handler and after the wait.
TEST_F(RemoteBoardTest, GyroscopeAttachesHoldingItsRates) {
  const std::string packets = writeOnePacketReplay(runtimeDir());
  startBoardBehindServer({"gyroscope", "--serial", "9", "--packets", packets, "--rate", "1"});
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    expectOnePacketRateAtAttach(
        [this](CKestrimHandle handle) { return openAs(handle, 9, kClient); }, 20000);
  }
}

// An output set while one board was attached is a command to that board: a
// board that attaches later under the same name keeps its own outputs, the
// record takes them at attach, and outputs set now still reach it.
TEST_F(RemoteBoardTest, RestartedBoardKeepsItsOwnOutputs) {
  const std::vector<std::string> board = {"portbank", "--serial",    "8", "--outputs",
                                          "4",        "--change-ms", "0"};
  SimProcess *sim = startBoardBehindServer(board);
  EventLog &log = newLog();
  PortBankProbe &probe = newProbe();
  CKestrimPortBankHandle bank = createTracked(CKestrimPortBank_create, &log);
  probe.watch(bank);
  ASSERT_EQ(openAs(asHandle(bank), 8, kClient), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank), 20000), RESULT_OK);
  ASSERT_EQ(CKestrimPortBank_setOutputState(bank, 1, 1), RESULT_OK);
  ASSERT_TRUE(waitUntil([&] { return PortBankValues::read(bank).outputs[1] == 1; }, kDeadline));

  ASSERT_EQ(sim->stop(), 0);
  ASSERT_TRUE(waitForDetached(asHandle(bank), kDeadline));
  probe.reset();
  startSim(board);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank), 20000), RESULT_OK);
  EXPECT_EQ(probe.atAttach().outputs, (std::vector<int>{0, 0, 0, 0}));
  // The server handles the board's set keys in order, so once this set has
  // come back, a replayed output 1 would have come back before it.
  ASSERT_EQ(CKestrimPortBank_setOutputState(bank, 2, 1), RESULT_OK);
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::vector<std::string> events = probe.events();
        return std::find(events.begin(), events.end(), "output 2=1") != events.end();
      },
      kDeadline));
  const std::vector<std::string> events = probe.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "output 1=0"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "output 1=1"), 0);
  EXPECT_EQ(PortBankValues::read(bank).outputs, (std::vector<int>{0, 0, 1, 0}));
  EXPECT_FALSE(hasPrefix(log.events(), "error"));
}

// A board that sends no state, behind the server, after one that did: the
// earlier board's last packet is no longer retained (the server publishes the
// header alone), so the handle attaches at once with the board's values
// unknown (what it held), and the new board's first packet (up to a second
// later, at one packet a second) gives its rates, never the earlier board's
// packet taken as its state.
TEST_F(RemoteBoardTest, BoardWithoutStateAfterOneWithStateAttachesWithItsOwnRates) {
  SimProcess *sim = startBoardBehindServer({"gyroscope", "--serial", "4", "--packets",
                                            writeOnePacketReplay(runtimeDir()), "--rate", "1"});
  RateAtAttach first;
  CKestrimGyroscopeHandle gyro = nullptr;
  ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
  CKestrim_set_OnAttach_Handler(asHandle(gyro), RateAtAttach::onAttach, &first);
  ASSERT_EQ(openAs(asHandle(gyro), 4, kClient), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 20000), RESULT_OK);
  EXPECT_DOUBLE_EQ(first.rate.load(), ONE_PACKET_RATE);

  ASSERT_EQ(sim->stop(), 0);
  ASSERT_TRUE(waitForDetached(asHandle(gyro), kDeadline));
  // Axis 0 raw 0x8030 this time.
  const std::string packets = runtimeDir() + "/other-packets";
  std::ofstream(packets) << "308000800080\n";
  RateAtAttach second;
  CKestrim_set_OnAttach_Handler(asHandle(gyro), RateAtAttach::onAttach, &second);
  startSim({"gyroscope", "--serial", "4", "--no-state", "--packets", packets, "--rate", "1"});
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 20000), RESULT_OK);
  EXPECT_DOUBLE_EQ(second.rate.load(), ONE_PACKET_RATE);
  const double expected = 48 / 196.605;
  double rate = 0.0;
  EXPECT_TRUE(waitUntil(
      [&] {
        return CKestrimGyroscope_getAngularRate(gyro, 0, &rate) == RESULT_OK && rate == expected;
      },
      kDeadline));
  EXPECT_DOUBLE_EQ(rate, expected);
  CKestrim_delete(asHandle(gyro));
}

// A board published without its state: by a server of an older version,
// which leaves no Input, or with its Input cleared by hand. The handle
// attaches all the same, with the values unknown (what it held), once no
// state is coming, and a state published later gives the values; a state
// that is published is what the handle attaches with.
TEST_F(RemoteBoardTest, ABoardPublishedWithoutItsStateAttachesWithItUnknown) {
  startBroker();
  MqttProbe fake;
  ASSERT_TRUE(fake.connect(broker_.port(), kServer.name, kServer.password));
  ASSERT_TRUE(accepted(fake.publish("/KCK/old-server/Online", "1")));
  kestrim::PortBankReport report{0b1011, 0b10, {}};
  report.sensors[0] = 300;
  unsigned char packet[kestrim::PORTBANK_REPORT_LENGTH];
  kestrim::encodePortBankReport(report, packet);
  const std::string reportPacket(reinterpret_cast<const char *>(packet), sizeof packet);
  const std::string state = inputMessage(0, reportPacket);
  const PortBankValues known = {{1, 1, 0, 1}, {0, 1}, {300}};
  const PortBankValues unknown = {{0, 0, 0, 0}, {0, 0}, {0}};
  enum class Input { None, Cleared, State };
  const struct {
    const char *name;
    Input input;
  } cases[] = {
      {"an older server publishes no Input", Input::None},
      {"the Input was cleared by hand", Input::Cleared},
      {"the server published the state", Input::State},
  };
  int serial = 20;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string board = "/KCK/Old/" + std::to_string(++serial);
    if (c.input != Input::None) {
      ASSERT_TRUE(accepted(fake.publish(board + "/Input", state)));
    }
    if (c.input == Input::Cleared) {
      ASSERT_TRUE(accepted(fake.publish(board + "/Input", "")));
    }
    ASSERT_TRUE(accepted(fake.publish(board + "/Descriptor",
                                      "class=7 id=1 version=1 serial=" + std::to_string(serial) +
                                          " counts=4,2,1,0 input=1 type=Old")));
    ASSERT_TRUE(accepted(fake.publish(board + "/Attached", "1 old-server")));

    PortBankProbe &probe = newProbe();
    CKestrimPortBankHandle bank = nullptr;
    ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
    handles_.push_back(asHandle(bank));
    probe.watch(bank);
    ASSERT_EQ(CKestrim_openRemote(asHandle(bank), serial, "127.0.0.1", broker_.port(), kClient.name,
                                  kClient.password),
              RESULT_OK);
    ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank), 20000), RESULT_OK);
    const PortBankValues &atAttach = c.input == Input::State ? known : unknown;
    EXPECT_EQ(probe.atAttach(), atAttach);
    EXPECT_EQ(PortBankValues::read(bank), atAttach);
    if (c.input == Input::State) continue;
    ASSERT_TRUE(accepted(fake.publish(board + "/Input", inputMessage(1, reportPacket))));
    EXPECT_TRUE(waitUntil([&] { return PortBankValues::read(bank) == known; }, kDeadline));
  }
}

TEST_F(RemoteBoardTest, ArgumentsAreChecked) {
  CKestrimGyroscopeHandle gyro = nullptr;
  ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
  handles_.push_back(asHandle(gyro));
  CKestrimHandle device = asHandle(gyro);
  struct Case {
    const char *name;
    CKestrimHandle device;
    int serial;
    const char *host;
    int port;
    const char *user;
    const char *password;
  };
  const Case cases[] = {
      {"null handle", nullptr, 1, "127.0.0.1", 1883, nullptr, nullptr},
      {"serial below -1", device, -2, "127.0.0.1", 1883, nullptr, nullptr},
      {"null host", device, 1, nullptr, 1883, nullptr, nullptr},
      {"empty host", device, 1, "", 1883, nullptr, nullptr},
      {"port 0", device, 1, "127.0.0.1", 0, nullptr, nullptr},
      {"port too big", device, 1, "127.0.0.1", 65536, nullptr, nullptr},
      {"password without user", device, 1, "127.0.0.1", 1883, nullptr, "pw"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CKestrim_openRemote(c.device, c.serial, c.host, c.port, c.user, c.password),
              RESULT_INVALID_ARGUMENT);
  }
  // Open twice: the second is refused, and the handle closes cleanly.
  ASSERT_EQ(CKestrim_openRemote(device, 1, "127.0.0.1", 1, nullptr, nullptr), RESULT_OK);
  EXPECT_EQ(CKestrim_openRemote(device, 1, "127.0.0.1", 1, nullptr, nullptr), RESULT_ALREADY_OPEN);
  EXPECT_EQ(CKestrim_close(device), RESULT_OK);
}

// Two machines with a board of the same type and serial: the second server
// leaves it to the first, says so, and takes over once the first dies. The
// handle follows one board throughout.
TEST_F(RemoteBoardTest, ASecondServerWithTheSameBoardWaitsForTheFirstToGo) {
  startBoardBehindServer({"gyroscope", "--serial", "42"});
  EventLog &log = newLog();
  CKestrimGyroscopeHandle gyro = openGyroscope(42, kClient, &log);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 20000), RESULT_OK);

  TempDir elsewhere;
  std::string error;
  auto otherSim = SimProcess::start({binPath("kestrim-sim"), "gyroscope", "--serial", "42"},
                                    elsewhere.path(), "ready", &error);
  ASSERT_NE(otherSim, nullptr) << error;
  ServerProcess second(elsewhere.path(), serverArgs(), "ready");
  ASSERT_TRUE(second.started());
  EXPECT_TRUE(second.says("/KCK/KestrimGyroscope/42 is published by", kDeadline))
      << second.errors();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log.count("detach"), 0u);

  server_->process->kill();  // its last will marks it offline
  EXPECT_TRUE(second.says("/KCK/KestrimGyroscope/42 is free; publishing it", kDeadline))
      << second.errors();
  EXPECT_TRUE(log.waitForCount("attach", 2, kDeadline));
  EXPECT_EQ(log.count("detach"), 1u);
  const size_t rates = log.count("rate 0");
  CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, logRate, &log);
  EXPECT_TRUE(log.waitForCount("rate 0", rates + 1, kDeadline));
  EXPECT_EQ(second.process->stop(), 0);
}

// Two boards of one server with one topic: the second is not published.
TEST_F(RemoteBoardTest, ABoardWhoseTopicIsTakenIsRefusedWithAClearError) {
  startBroker();
  startSim({"gyroscope", "--serial", "5", "--type", "Shared"});
  ServerProcess server(runtimeDir(), serverArgs(), "ready");
  ASSERT_TRUE(server.started());
  startSim({"portbank", "--serial", "5", "--type", "Shared"});
  EXPECT_TRUE(server.says("has the topic /KCK/Shared/5 of another board", kDeadline))
      << server.errors();
}

int logRefusal(CKestrimHandle, void *context, int code, const char *text) {
  const std::string words(text);
  if (words.find("the server could not") != std::string::npos &&
      words.find("Output") != std::string::npos)
    static_cast<EventLog *>(context)->add("refused " + std::to_string(code));
  return 0;
}

// A board that stops reading fills the server's command queue: the sets it
// cannot take reach the application that made them, not only the server's
// stderr.
TEST_F(RemoteBoardTest, ASetTheServerCannotApplyReachesTheErrorHandler) {
  startBroker();
  FakeBoard board(boardDirectory(), PORTBANK_DEVICE_CLASS, 8);
  ASSERT_TRUE(board.listening());
  startServer();
  ASSERT_TRUE(board.accept());
  ASSERT_TRUE(board.sendDescriptor(FakeBoard::portBank(8)));
  EventLog &log = newLog();
  CKestrimPortBankHandle bank = nullptr;
  ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
  handles_.push_back(asHandle(bank));
  CKestrim_set_OnError_Handler(asHandle(bank), logRefusal, &log);
  ASSERT_EQ(openAs(asHandle(bank), 8, kClient), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank), 20000), RESULT_OK);
  // The board's socket takes a few hundred commands, the queue 64 more.
  for (int i = 0; i < 4000 && log.events().empty(); ++i) {
    CKestrimPortBank_setOutputState(bank, 0, i & 1);
    if (i % 100 == 99) std::this_thread::sleep_for(10ms);
  }
  // Dropped at the board's full socket (RESULT_IO) or at the full queue
  // (RESULT_OVERFLOW), whichever the server meets first.
  EXPECT_TRUE(log.waitFor([](const auto &events) { return !events.empty(); }, kDeadline));
  for (const std::string &event : log.events())
    EXPECT_TRUE(event == "refused " + std::to_string(RESULT_OVERFLOW) ||
                event == "refused " + std::to_string(RESULT_IO))
        << event;
}

// A refusal answers the set that was just made: a handle that binds to the
// board later is told of none made before it, neither one the server refused
// then nor one a client left in the broker, and still hears of a live one.
TEST_F(RemoteBoardTest, RefusalsOfEarlierSetsAreNotReportedToALaterHandle) {
  startBoardBehindServer({"portbank", "--serial", "9", "--change-ms", "0"});
  const std::string board = "/KCK/KestrimPortBank/9";
  MqttProbe client, forger;
  ASSERT_TRUE(client.connect(broker_.port(), kClient.name, kClient.password));
  ASSERT_TRUE(forger.connect(broker_.port(), kServer.name, kServer.password));
  ASSERT_TRUE(client.subscribe(board + "/Attached"));
  ASSERT_TRUE(client.subscribe(board + "/Refused/#"));
  ASSERT_TRUE(client.waitFor(board + "/Attached"));
  ASSERT_TRUE(accepted(forger.publish(board + "/Refused/Output/1", "8 1 left in the broker")));
  ASSERT_TRUE(accepted(client.publish(board + "/Output/0", "2", false)));
  ASSERT_TRUE(client.waitFor(board + "/Refused/Output/0"));

  EventLog &log = newLog();
  CKestrimPortBankHandle bank = openPortBank(9, kClient, &log);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank), 20000), RESULT_OK);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(hasPrefix(log.events(), "error")) << log.events().back();

  ASSERT_TRUE(accepted(client.publish(board + "/Output/0", "2", false)));
  EXPECT_TRUE(log.waitFor(
      [&](const auto &events) {
        return hasPrefix(events, "error " + std::to_string(RESULT_PROTOCOL) + " board " + board +
                                     ": the server could not set Output/0 to 2");
      },
      kDeadline));
  for (const std::string &event : log.events())
    EXPECT_EQ(event.find("left in the broker"), std::string::npos) << event;
}

// Any client may send sets that the server refuses, as fast as it likes: a
// board's refused sets get a few log lines a second and then one line that
// counts the rest, so that every one is accounted for and the log is not
// flooded. Each still reaches the applications, and no control the sets held
// reaches the log.
TEST_F(RemoteBoardTest, AFloodOfRefusedSetsGetsAFewLogLinesAndACount) {
  MqttProbe client;
  ASSERT_NO_FATAL_FAILURE(startRefusingBoard(&client));
  const std::string board = kRefusingBoard;
  const ServerProcess &server = *server_;
  constexpr int kSets = 400;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kSets; ++i)
    ASSERT_TRUE(accepted(client.publish(board + "/Output/0", "\x1b[2J\r\nforged", false)));
  const auto refusals = [&] {
    int count = 0;
    for (const MqttProbe::Message &message : client.messages())
      count += message.topic == board + "/Refused/Output/0";
    return count;
  };
  for (const auto until = std::chrono::steady_clock::now() + kDeadline;
       refusals() < kSets && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(refusals(), kSets);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Each line is a refused set, or counts the ones left out.
  int shown = 0, counted = 0, countLines = 0;
  const auto tally = [&] {
    shown = counted = countLines = 0;
    std::istringstream in(server.errors());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("kestrim-server: could not apply " + board + "/Output/0: ", 0) == 0) {
        ++shown;
      } else if (const size_t at = line.find(" more refused set");
                 at != std::string::npos && line.rfind("kestrim-server: " + board + ": ", 0) == 0) {
        counted += std::stoi(line.substr(line.rfind(' ', at - 1) + 1));
        ++countLines;
      }
    }
    return shown + counted;
  };
  for (const auto until = std::chrono::steady_clock::now() + kDeadline;
       tally() < kSets && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(shown + counted, kSets) << server.errors();
  // 5 lines in each second the flood lasted.
  EXPECT_LE(shown, 5 * (static_cast<int>(seconds) + 1)) << server.errors();
  EXPECT_LE(countLines, static_cast<int>(seconds) + 1) << server.errors();
  EXPECT_GE(countLines, 1) << server.errors();
  const std::string log = server.errors();
  EXPECT_EQ(log.find_first_of("\x1b\r"), std::string::npos) << log;
}

// A refused set's topic is the client's to make, as long as the broker takes
// one: its line shows the start and says how long it was, so that the few
// lines a board's refusals get stay short lines.
TEST_F(RemoteBoardTest, ARefusedSetWithALongKeyGetsAShortLine) {
  MqttProbe client;
  ASSERT_NO_FATAL_FAILURE(startRefusingBoard(&client));
  const std::string board = kRefusingBoard;
  const ServerProcess &server = *server_;
  const std::string topic = board + "/Output/" + std::string(60000, 'A');
  ASSERT_TRUE(accepted(client.publish(topic, "1", false)));
  // The whole line, however long it came out.
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::string log = server.errors();
        const size_t at = log.find("could not apply " + board);
        return at != std::string::npos && log.find('\n', at) != std::string::npos;
      },
      kDeadline));
  std::istringstream in(server.errors());
  for (std::string line; std::getline(in, line);) {
    if (line.find("could not apply") == std::string::npos) continue;
    EXPECT_LT(line.size(), 400u);
    EXPECT_NE(line.find("... (" + std::to_string(topic.size()) + " bytes): "), std::string::npos)
        << line.substr(0, 400);
  }
}

// SIGSTOP: the broker's sockets stay open and nothing comes. Handles detach
// within the keep-alive, and server and handle come back once it answers.
TEST_F(RemoteBoardTest, AStalledBrokerDetachesHandlesWithinTheKeepAlive) {
  startBoardBehindServer({"gyroscope", "--serial", "42"}, {"--keepalive", "5"});
  EventLog &log = newLog();
  CKestrimGyroscopeHandle gyro = createTracked(CKestrimGyroscope_create, &log);
  // A keep-alive of 10 seconds.
  ASSERT_EQ(openAs(asHandle(gyro), 42, kClient, 10), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 20000), RESULT_OK);
  broker_.pause();
  // Twice the keep-alive (20 s) is what an unanswered ping alone would take;
  // the keep-alive and a margin for a loaded machine stay well under it.
  const bool detached = log.waitForCount("detach", 1, 15s);
  broker_.resume();
  EXPECT_TRUE(detached);
  EXPECT_TRUE(log.waitForCount("attach", 2, 60s));
}

// A rate handler that keeps each event's stamp and when it ran.
struct StampLog {
  std::mutex mutex;
  std::vector<std::array<long long, 3>> stamps;  // timestamp, sequence, ran at
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return stamps.size();
  }
};

long long monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

int stampRate(CKestrimGyroscopeHandle device, void *context, int axis, double) {
  if (axis != 0) return 0;
  long long ns = -1;
  unsigned long long sequence = 0;
  CKestrim_getEventTimestamp(asHandle(device), &ns);
  CKestrim_getEventSequence(asHandle(device), &sequence);
  auto *log = static_cast<StampLog *>(context);
  std::lock_guard<std::mutex> lock(log->mutex);
  log->stamps.push_back({ns, static_cast<long long>(sequence), monotonicNow()});
  return 0;
}

// The server's numbers arrive as they were sent, so a packet lost between
// the server and the handle leaves a gap; the server's read times (on this
// same machine's clock here) map to a time between the read and the
// arrival. The state at attach carries number 0: its change event says so,
// and the first packet after it, 1, shows no gap.
TEST_F(RemoteBoardTest, StampsCarryTheServersNumbersAndReadTimes) {
  startBroker();
  MqttProbe fake;
  ASSERT_TRUE(fake.connect(broker_.port(), kServer.name, kServer.password));
  ASSERT_TRUE(accepted(fake.publish("/KCK/fake-server/Online", "1")));
  const auto inputAt = [](uint64_t sequence, long long readTime, unsigned char first) {
    const unsigned char packet[6] = {first, 0x81, 0, 0x80, 0, 0x80};
    unsigned char bytes[64];
    const size_t length = kestrim::topics::encodeInput({sequence, readTime}, packet, 6, bytes, 64);
    return std::string(reinterpret_cast<char *>(bytes), length);
  };
  std::vector<long long> readTimes{monotonicNow()};
  ASSERT_TRUE(accepted(fake.publish("/KCK/Fake/9/Input", inputAt(0, readTimes[0], 0x40))));
  ASSERT_TRUE(accepted(fake.publish("/KCK/Fake/9/Attached", "1 fake-server")));
  ASSERT_TRUE(accepted(
      fake.publish("/KCK/Fake/9/Descriptor",
                   "class=20 id=40 version=100 serial=9 counts=3,0,0,0 input=1 type=Fake")));
  EventLog &log = newLog();
  StampLog stamps;
  CKestrimGyroscopeHandle gyro = openGyroscope(9, kClient, &log);
  CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, stampRate, &stamps);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 20000), RESULT_OK);
  ASSERT_TRUE(waitUntil([&] { return stamps.size() == 1; }, kDeadline));

  const uint64_t sequences[] = {0, 1, 2, 5, 6};
  for (size_t i = 1; i < std::size(sequences); ++i) {
    readTimes.push_back(monotonicNow());
    ASSERT_TRUE(
        accepted(fake.publish("/KCK/Fake/9/Input", inputAt(sequences[i], readTimes.back(),
                                                           static_cast<unsigned char>(i)))));
    ASSERT_TRUE(waitUntil([&] { return stamps.size() == i + 1; }, kDeadline)) << i;
  }
  std::unique_lock<std::mutex> lock(stamps.mutex);
  for (size_t i = 0; i < std::size(sequences); ++i) {
    EXPECT_EQ(stamps.stamps[i][1], static_cast<long long>(sequences[i]));
    // The retained state may have been read before the bind, and is then
    // stamped no earlier than the bind: never before its read time.
    EXPECT_GE(stamps.stamps[i][0], readTimes[i]) << i;
    EXPECT_LE(stamps.stamps[i][0], stamps.stamps[i][2]) << i;
    if (i > 0) {
      EXPECT_GE(stamps.stamps[i][0], stamps.stamps[i - 1][0]);
    }
  }
  lock.unlock();

  // A hostile server's read times at the ends of the range: the packets
  // still arrive, stamped neither after their arrival nor back in time.
  const long long extremes[] = {std::numeric_limits<long long>::max(),
                                std::numeric_limits<long long>::min(), 0};
  for (size_t i = 0; i < std::size(extremes); ++i) {
    const unsigned char packet[6] = {static_cast<unsigned char>(i + 9), 0x81, 0, 0x80, 0, 0x80};
    unsigned char bytes[64];
    const size_t length = kestrim::topics::encodeInput({7 + i, extremes[i]}, packet, 6, bytes, 64);
    ASSERT_TRUE(accepted(
        fake.publish("/KCK/Fake/9/Input", std::string(reinterpret_cast<char *>(bytes), length))));
  }
  ASSERT_TRUE(waitUntil([&] { return stamps.size() == 8; }, kDeadline));
  lock.lock();
  for (size_t i = 5; i < 8; ++i) {
    EXPECT_LE(stamps.stamps[i][0], stamps.stamps[i][2]) << i;
    EXPECT_GE(stamps.stamps[i][0], stamps.stamps[i - 1][0]) << i;
  }
  EXPECT_FALSE(hasPrefix(log.events(), "error"));
}

// End to end through kestrim-server: every packet the board streams arrives
// numbered one after the other, and its time is never after its arrival.
TEST_F(RemoteBoardTest, ServerNumbersEveryPacketItForwards) {
  startBoardBehindServer({"gyroscope", "--serial", "42", "--rate", "200"});
  EventLog &log = newLog();
  StampLog stamps;
  CKestrimGyroscopeHandle gyro = openGyroscope(42, kClient, &log);
  CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, stampRate, &stamps);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 20000), RESULT_OK);
  ASSERT_TRUE(waitUntil([&] { return stamps.size() >= 20; }, kDeadline));
  CKestrim_close(asHandle(gyro));
  std::lock_guard<std::mutex> lock(stamps.mutex);
  for (size_t i = 1; i < stamps.stamps.size(); ++i) {
    EXPECT_GT(stamps.stamps[i][1], stamps.stamps[i - 1][1]);
    EXPECT_GE(stamps.stamps[i][0], stamps.stamps[i - 1][0]);
    EXPECT_LE(stamps.stamps[i][0], stamps.stamps[i][2]);
  }
}

// The listing shows the boards a server publishes, and not those of a
// server gone offline.
TEST_F(RemoteBoardTest, ListRemoteBoardsShowsWhatOnlineServersPublish) {
  startBroker();
  CKestrimBoardInfo boards[4];
  int count = -1;
  ASSERT_EQ(CKestrim_listRemoteBoards("127.0.0.1", broker_.port(), kViewer.name, kViewer.password,
                                      5000, boards, 4, &count),
            RESULT_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(CKestrim_listRemoteBoards("127.0.0.1", broker_.port(), kViewer.name, "wrong", 5000,
                                      boards, 4, &count),
            RESULT_ACCESS_DENIED);
  EXPECT_EQ(
      CKestrim_listRemoteBoards(nullptr, broker_.port(), nullptr, nullptr, 0, boards, 4, &count),
      RESULT_INVALID_ARGUMENT);

  startSim({"gyroscope", "--serial", "42", "--version", "123"});
  startSim({"portbank", "--serial", "1000"});
  startServer();
  MqttProbe fake;
  ASSERT_TRUE(fake.connect(broker_.port(), kServer.name, kServer.password));
  ASSERT_TRUE(accepted(fake.publish("/KCK/gone-server/Online", "0")));
  ASSERT_TRUE(accepted(fake.publish("/KCK/Gone/7/Attached", "1 gone-server")));
  ASSERT_TRUE(accepted(
      fake.publish("/KCK/Gone/7/Descriptor",
                   "class=20 id=40 version=100 serial=7 counts=3,0,0,0 input=1 type=Gone")));
  ASSERT_TRUE(waitUntil(
      [&] {
        return CKestrim_listRemoteBoards("127.0.0.1", broker_.port(), kViewer.name,
                                         kViewer.password, 5000, boards, 1, &count) == RESULT_OK &&
               count == 2;
      },
      kDeadline));
  ASSERT_EQ(CKestrim_listRemoteBoards("127.0.0.1", broker_.port(), kViewer.name, kViewer.password,
                                      5000, boards, 4, &count),
            RESULT_OK);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(boards[0].deviceClass, GYROSCOPE_DEVICE_CLASS);
  EXPECT_EQ(boards[0].serialNumber, 42);
  EXPECT_EQ(boards[0].deviceVersion, 123);
  EXPECT_STREQ(boards[0].deviceType, "KestrimGyroscope");
  EXPECT_EQ(boards[1].deviceClass, PORTBANK_DEVICE_CLASS);
  EXPECT_EQ(boards[1].serialNumber, 1000);
}

}  // namespace
