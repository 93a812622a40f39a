// SPDX-License-Identifier: MIT
// Remote boards against a hostile broker client: garbage and oversized
// retained keys, forged ownership, and a broker that stalls while threads
// close, delete and set. Neither kestrim-server nor a remote handle may crash
// or wedge; only the broker's access control keeps a client from forging
// what a server publishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "ckestrimgyroscope.h"
#include "kestrim21.h"
#include "kestrim_sim.h"
#include "mqtt_probe.h"
#include "remote_boards.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;

int logRate(CKestrimGyroscopeHandle, void *context, int, double) {
  static_cast<EventLog *>(context)->add("rate");
  return 0;
}

// A credential with the server's rights: what a leaked or too broad ACL
// hands an attacker.
const RemoteBoardFixture::User kIntruder = {"intruder", "intruder-pw"};

class HostileClientTest : public RemoteBoardFixture {
 protected:
  HostileClientTest() {
    extraUsers_.push_back({kIntruder.name, kIntruder.password, {"readwrite /KCK/#"}});
  }

  // A trigger set that the server applies and reports back: proof that the
  // server still serves the board.
  void expectSetApplied(CKestrimGyroscopeHandle gyro, double value) {
    ASSERT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(gyro, 1, value), RESULT_OK);
    EXPECT_TRUE(waitUntil(
        [&] {
          double now = -1.0;
          return CKestrimGyroscope_getAngularRateChangeTrigger(gyro, 1, &now) == RESULT_OK &&
                 now == value;
        },
        kDeadline));
  }
};

// Retained garbage in every key the server and the handles follow, beside a
// real board: each bad key costs at most an error report, the oversized one
// is never delivered, and the real board is found, streams and takes sets.
TEST_F(HostileClientTest, GarbageInEveryKeyNeitherCrashesNorWedgesServerOrHandles) {
  startBroker();
  startSim({"gyroscope", "--serial", "42"});
  MqttProbe intruder;
  ASSERT_TRUE(intruder.connect(broker_.port(), kIntruder.name, kIntruder.password));
  const std::string binary("\x00\xff\x01\xfe garbage \x80", 13);
  const std::string huge(300 * 1024, 'x');
  const std::string board = "/KCK/KestrimGyroscope/";
  const std::pair<std::string, std::string> keys[] = {
      {"/KCK/ghost/Online", binary},
      {"/KCK/ghost/Online", "1"},
      {board + "43/Attached", "1 ghost"},
      {board + "43/Descriptor", binary},
      {board + "44/Attached", binary},
      {board + "44/Descriptor", huge},
      {board + "45/Attached", "1 ghost"},
      {board + "45/Descriptor",
       "class=20 id=40 version=100 serial=45 counts=65535,65535,65535,65535 type=KestrimGyroscope"},
      {board + "46/Attached", "1 " + std::string(4000, 'g')},
      {board + "046/Attached", "1 ghost"},
      {board + "-1/Descriptor", "class=20 id=40 version=100 serial=-1 counts=3,0,0,0 type=x"},
      {"/KCK/KestrimGyroscope//Attached", "1 ghost"},
      {"/KCK/a/b/c/d/e/f/g/Attached", "1 ghost"},
      {"/KCK/" + std::string(1000, 'T') + "/1/Descriptor", binary},
      {board + "42/Trigger/0", binary},
      {board + "42/Trigger/1", "1e999"},
      {board + "42/Trigger/2", "-nan"},
      {board + "42/Trigger/99999999999", "1"},
      {board + "42/Output/0", "1"},
      {board + "42/Applied/" + std::string(200, 'A'), binary},
      {board + "42/Refused/Trigger/0", binary},
  };
  for (const auto &[topic, value] : keys)
    EXPECT_TRUE(accepted(intruder.publish(topic, value))) << topic;

  startServer();
  EventLog &log = newLog();
  CKestrimGyroscopeHandle any = openGyroscope(-1, kClient, &log);
  CKestrimGyroscope_set_OnAngularRateChange_Handler(any, logRate, &log);
  ASSERT_EQ(CKestrim_waitForAttachment(reinterpret_cast<CKestrimHandle>(any), 20000), RESULT_OK);
  int serial = 0;
  CKestrim_getSerialNumber(reinterpret_cast<CKestrimHandle>(any), &serial);
  EXPECT_EQ(serial, 42);
  EXPECT_TRUE(log.waitForCount("rate", 1, kDeadline));
  expectSetApplied(any, 3.5);

  // The same garbage again, live this time, while the board is bound.
  for (const auto &[topic, value] : keys)
    EXPECT_TRUE(accepted(intruder.publish(topic, value, false))) << topic;
  expectSetApplied(any, 4.5);
  const size_t rates = log.count("rate");
  EXPECT_TRUE(log.waitForCount("rate", rates + 1, kDeadline));
  EXPECT_TRUE(server_->process->alive());
  for (const std::string &event : log.events())
    EXPECT_TRUE(event == "attach" || event == "rate" || event.rfind("error ", 0) == 0) << event;
  EXPECT_EQ(log.count("detach"), 0u);
}

// A served board whose retained Input a client has replaced with bytes that
// are no Input: a handle opened then is told so once and attaches with the
// board's values unknown, as for a board that sent no state, rather than
// waiting for a packet that a quiet board may never send.
TEST_F(HostileClientTest, AGarbledStateAtAttachIsReportedAndTheBoardStillAttaches) {
  ASSERT_NE(startBoardBehindServer({"portbank", "--serial", "61", "--change-ms", "0"}), nullptr);
  const std::string input = "/KCK/KestrimPortBank/61/Input";
  MqttProbe intruder;
  ASSERT_TRUE(intruder.connect(broker_.port(), kIntruder.name, kIntruder.password));
  ASSERT_TRUE(intruder.subscribe(input));
  ASSERT_TRUE(intruder.waitFor(input)) << "the server never published the board's state";
  ASSERT_TRUE(accepted(intruder.publish(input, std::string("\x7f garbage", 9))));

  EventLog &log = newLog();
  CKestrimPortBankHandle bank = openPortBank(61, kClient, &log);
  const CKestrimHandle device = asHandle(bank);
  EXPECT_EQ(CKestrim_waitForAttachment(device, 10000), RESULT_OK);
  const std::vector<std::string> events = log.events();
  ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0].rfind("error " + std::to_string(RESULT_PROTOCOL), 0), 0u) << events[0];
  EXPECT_EQ(events[1], "attach");
  // The board still takes sets and reports what it then holds.
  ASSERT_EQ(CKestrimPortBank_setOutputState(bank, 2, 1), RESULT_OK);
  EXPECT_TRUE(waitUntil(
      [&] {
        int state = 0;
        return CKestrimPortBank_getOutputState(bank, 2, &state) == RESULT_OK && state == 1;
      },
      kDeadline));
}

// A client the access control confines to sets cannot forge a board's owner
// or a server's online key: the broker refuses, and the board stays served.
// One with the server's rights can: the server then leaves the board to the
// forged owner, and takes it back once that owner goes offline. Nothing but
// the access control stands in the way, so a deployment grants the
// Attached, Online, Descriptor, Applied and Input keys to its servers alone.
TEST_F(HostileClientTest, ForgedOwnershipIsStoppedByTheAccessControlAlone) {
  startBoardBehindServer({"gyroscope", "--serial", "42"});
  EventLog &log = newLog();
  CKestrimGyroscopeHandle gyro = openGyroscope(42, kClient, &log);
  ASSERT_EQ(CKestrim_waitForAttachment(reinterpret_cast<CKestrimHandle>(gyro), 20000), RESULT_OK);

  const std::string attached = "/KCK/KestrimGyroscope/42/Attached";
  MqttProbe client;
  ASSERT_TRUE(client.connect(broker_.port(), kClient.name, kClient.password));
  EXPECT_FALSE(accepted(client.publish("/KCK/forger/Online", "1")));
  EXPECT_FALSE(accepted(client.publish(attached, "1 forger")));
  expectSetApplied(gyro, 2.5);
  EXPECT_EQ(log.count("detach"), 0u);

  MqttProbe intruder;
  ASSERT_TRUE(intruder.connect(broker_.port(), kIntruder.name, kIntruder.password));
  ASSERT_TRUE(accepted(intruder.publish("/KCK/forger/Online", "1")));
  ASSERT_TRUE(accepted(intruder.publish(attached, "1 forger")));
  EXPECT_TRUE(server_->says("/KCK/KestrimGyroscope/42 was claimed by forger too", kDeadline))
      << server_->errors();
  // To the handle the board only moved to another live server.
  EXPECT_EQ(log.count("detach"), 0u);
  ASSERT_TRUE(accepted(intruder.publish("/KCK/forger/Online", "0")));
  EXPECT_TRUE(server_->says("/KCK/KestrimGyroscope/42 is free; publishing it", kDeadline))
      << server_->errors();
  EXPECT_TRUE(log.waitForCount("attach", 2, kDeadline));
  expectSetApplied(gyro, 1.5);
  EXPECT_TRUE(server_->process->alive());
}

// A board that goes while the broker is stalled: once the broker answers
// again, its State says it is gone, as its Attached key does, rather than
// keep the last document of the board attached.
TEST_F(HostileClientTest, ABoardThatGoesWhileTheBrokerIsStalledLeavesAStateThatSaysSo) {
  SimProcess *sim = startBoardBehindServer({"portbank", "--serial", "62", "--change-ms", "0"},
                                           {"--keepalive", "5"});
  ASSERT_NE(sim, nullptr);
  const std::string state = "/KCK/KestrimPortBank/62/State";
  const auto lastState = [&](MqttProbe &probe) {
    std::string last;
    for (const MqttProbe::Message &message : probe.messages())
      if (message.topic == state) last = message.payload;
    return last;
  };
  {
    MqttProbe before;
    ASSERT_TRUE(before.connect(broker_.port(), kClient.name, kClient.password));
    ASSERT_TRUE(before.subscribe(state));
    ASSERT_TRUE(pollUntil(
        [&] { return lastState(before).find("\"attached\":true") != std::string::npos; }, 20000));
  }
  broker_.pause();
  EXPECT_TRUE(server_->says("lost the broker", kDeadline)) << server_->errors();
  sim->stop();
  // The server sees the board go; nothing of that can reach the broker yet.
  std::this_thread::sleep_for(500ms);
  broker_.resume();
  EXPECT_TRUE(server_->says("connected to the broker", kDeadline)) << server_->errors();
  MqttProbe after;
  ASSERT_TRUE(after.connect(broker_.port(), kClient.name, kClient.password));
  ASSERT_TRUE(after.subscribe(state));
  EXPECT_TRUE(pollUntil(
      [&] { return lastState(after).find("\"attached\":false") != std::string::npos; }, 10000))
      << lastState(after);
}

// With the broker stopped (SIGSTOP), threads set triggers on four handles
// while others close them, two at once and two once their links have given
// the broker up and are trying to reconnect; the handles are then deleted.
// Every call returns, none waits on the broker, and once it answers again a
// new handle attaches as before.
TEST_F(HostileClientTest, AStalledBrokerNeverHoldsUpCloseDeleteOrSets) {
  startBoardBehindServer({"gyroscope", "--serial", "50", "--count", "4"});
  constexpr int kHandles = 4;
  std::vector<CKestrimGyroscopeHandle> gyros;
  std::vector<EventLog *> logs;
  for (int i = 0; i < kHandles; ++i) {
    // A link each (the keep-alive tells links apart), so that each close
    // and delete also stops a connection.
    logs.push_back(&newLog());
    gyros.push_back(openGyroscope(50 + i, kClient, logs.back(), 5 + i));
    ASSERT_EQ(CKestrim_waitForAttachment(reinterpret_cast<CKestrimHandle>(gyros.back()), 20000),
              RESULT_OK);
  }
  broker_.pause();
  auto work = std::async(std::launch::async, [&] {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (CKestrimGyroscopeHandle gyro : gyros) {
      threads.emplace_back([gyro, &stop] {
        for (int n = 0; !stop.load(); ++n)
          CKestrimGyroscope_setAngularRateChangeTrigger(gyro, n % 3, 0.25 * (n % 8));
      });
    }
    std::vector<std::thread> closers;
    for (int i = 0; i < kHandles; ++i) {
      closers.emplace_back([&, i] {
        if (i >= 2) logs[i]->waitForCount("detach", 1, kDeadline);
        CKestrim_close(reinterpret_cast<CKestrimHandle>(gyros[i]));
      });
    }
    for (std::thread &t : closers) t.join();
    stop = true;
    for (std::thread &t : threads) t.join();
    for (CKestrimGyroscopeHandle gyro : gyros) {
      CKestrimHandle device = reinterpret_cast<CKestrimHandle>(gyro);
      handles_.erase(std::find(handles_.begin(), handles_.end(), device));
      CKestrim_delete(device);
    }
  });
  // The links give up within their keep-alive; a close then waits at most
  // for the closing disconnect to be written (a second), never for the broker.
  const bool returned = work.wait_for(40s) == std::future_status::ready;
  broker_.resume();
  work.wait();
  EXPECT_TRUE(returned) << "close, delete or a set waited on the stalled broker";

  EventLog &log = newLog();
  CKestrimGyroscopeHandle again = openGyroscope(51, kClient, &log);
  ASSERT_EQ(CKestrim_waitForAttachment(reinterpret_cast<CKestrimHandle>(again), 60000), RESULT_OK);
  expectSetApplied(again, 0.75);
}

}  // namespace
