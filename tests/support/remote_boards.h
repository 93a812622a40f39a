// SPDX-License-Identifier: MIT
// Test support for remote boards: a broker whose access control knows a
// server, a client and a viewer, kestrim-server publishing this test's
// simulated boards to it, and remote handles whose attach, detach and error
// events go to an EventLog.
//
//   class MyRemoteTest : public RemoteBoardFixture {};
//
//   TEST_F(MyRemoteTest, Attaches) {
//     startBoardBehindServer({"gyroscope", "--serial", "42"});
//     EventLog &log = newLog();
//     CKestrimGyroscopeHandle gyro = openGyroscope(42, kClient, &log);
//     ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 20000), RESULT_OK);
//   }
//
// TearDown deletes every handle the fixture made or was given in handles_
// before the logs go, then stops the server and the broker. When the test
// failed it prints the broker's log and the server's standard error, which
// tell most failures apart.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "broker.h"
#include "kestrim21.h"
#include "kestrim_sim.h"
#include "server_process.h"

class RemoteBoardFixture : public KestrimSimTest {
 public:
  struct User {
    const char *name;
    const char *password;
  };
  // The server may write every board key; the client may read them and set
  // triggers and outputs; the viewer may only read.
  static constexpr User kServer = {"server", "server-pw"};
  static constexpr User kClient = {"client", "client-pw"};
  static constexpr User kViewer = {"viewer", "viewer-pw"};

 protected:
  void TearDown() override;

  // Starts the broker with the three users above and extraUsers_.
  void startBroker();
  // The server's arguments for this broker, logged in as kServer.
  std::vector<std::string> serverArgs();
  // Starts kestrim-server on this test's board directory with serverArgs()
  // and extra, into server_, and waits until it is ready.
  void startServer(const std::vector<std::string> &extra = {});
  // The start most tests make: the broker, one kestrim-sim with simArgs,
  // then the server with serverExtra. The simulator, or null when it did
  // not start.
  SimProcess *startBoardBehindServer(const std::vector<std::string> &simArgs,
                                     const std::vector<std::string> &serverExtra = {});

  // Deleted in TearDown, its attach, detach and error events written to log.
  template <typename Handle>
  void track(Handle handle, EventLog *log) {
    trackDevice(asHandle(handle), log);
  }
  // A new handle made by create and tracked in log, for the test to set
  // handlers on before it opens.
  template <typename Handle>
  Handle createTracked(int (*create)(Handle *), EventLog *log) {
    Handle handle = nullptr;
    EXPECT_EQ(create(&handle), RESULT_OK);
    track(handle, log);
    return handle;
  }
  // CKestrim_openRemote on this broker as user, with the keep-alive in
  // seconds set first when it is above 0.
  int openAs(CKestrimHandle device, int serial, const User &user, int keepAlive = 0);
  // A handle made and tracked by createTracked, opened on serial.
  template <typename Handle>
  Handle openRemote(int (*create)(Handle *), int serial, const User &user, EventLog *log,
                    int keepAlive = 0) {
    Handle handle = createTracked(create, log);
    EXPECT_EQ(openAs(asHandle(handle), serial, user, keepAlive), RESULT_OK);
    return handle;
  }
  CKestrimGyroscopeHandle openGyroscope(int serial, const User &user, EventLog *log,
                                        int keepAlive = 0) {
    return openRemote(CKestrimGyroscope_create, serial, user, log, keepAlive);
  }
  CKestrimPortBankHandle openPortBank(int serial, const User &user, EventLog *log,
                                      int keepAlive = 0) {
    return openRemote(CKestrimPortBank_create, serial, user, log, keepAlive);
  }

  // Handlers write to logs that outlive every handle: TearDown deletes the
  // handles before the fixture's members go.
  EventLog &newLog() { return logs_.emplace_back(); }

  // Users a fixture adds to the broker's before it starts.
  std::vector<BrokerUser> extraUsers_;
  Broker broker_;
  std::unique_ptr<ServerProcess> server_;
  std::deque<EventLog> logs_;
  std::vector<CKestrimHandle> handles_;

 private:
  void trackDevice(CKestrimHandle device, EventLog *log);
};
