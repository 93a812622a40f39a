// SPDX-License-Identifier: MIT
// kestrim-server as a command: its help, its one-line failures, and that it
// never shows a password.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "broker.h"
#include "kestrim_sim.h"
#include "server_process.h"

namespace {

using namespace std::chrono_literals;

// Runs the kestrim-server program as a process of its own and judges it from outside, by exit
// status and by what it prints. Command lines that end by themselves go through server(), which
// hands back the finished result. Tests that need a running server start it separately, then
// signal or stop it.
class ServerCommandTest : public KestrimSimTest {
 protected:
  // The arguments are taken by value, so the program path can be put in front without changing the
  // caller's list, which is const in the table test below.
  ProgramResult server(std::vector<std::string> args) {
    args.insert(args.begin(), binPath("kestrim-server"));
    return runProgram(args, runtimeDir(), 30s);
  }
  // Counts newline characters, so an unterminated message counts as 0. A result of 1 therefore
  // also asks for a finished line.
  static size_t lines(const std::string &text) {
    size_t count = 0;
    for (char c : text) count += c == '\n';
    return count;
  }
};

TEST_F(ServerCommandTest, HelpDescribesTheCommand) {
  const ProgramResult result = server({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("Usage: kestrim-server --broker HOST:PORT"), std::string::npos);
  EXPECT_TRUE(result.err.empty());
}

TEST_F(ServerCommandTest, BadCommandLinesFailWithOneLine) {
  // Ports 0 and 70000 lie outside 1 to 65535, and the last two rows give a certificate without its
  // key, then both without a CA file. A row that was accepted would leave the server running and
  // retrying instead of ending with an error.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--broker"},
      {"--broker", "localhost"},
      {"--broker", "localhost:0"},
      {"--broker", "localhost:70000"},
      {"--broker", "localhost:1883", "--bogus"},
      {"--broker", "localhost:1883", "--board-dir"},
      {"--broker", "localhost:1883", "--board-dir="},
      {"--broker", "localhost:1883", "--password-file", "/nonexistent"},
      {"--broker", "localhost:1883", "--username", "u", "--password-file", "/nonexistent"},
      {"--broker", "localhost:1883", "--keepalive", "4"},
      {"--broker", "localhost:1883", "--cafile", "/nonexistent/ca.pem"},
      {"--broker", "localhost:1883", "--cafile", "/dev/null", "--cert", "c.pem"},
      {"--broker", "localhost:1883", "--cert", "c.pem", "--key", "k.pem"},
  };
  for (const auto &args : cases) {
    std::string joined;
    for (const std::string &a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const ProgramResult result = server(args);
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(lines(result.err), 1u) << result.err;
    // Searching backwards from position 0 can match only at the start, so 0 means the line begins
    // with the program name.
    EXPECT_EQ(result.err.rfind("kestrim-server: ", 0), 0u) << result.err;
  }
}

TEST_F(ServerCommandTest, RefusedCredentialsFailWithoutShowingThePassword) {
  Broker broker;
  BrokerConfig config;
  // With anonymous clients off and one known user, the login itself is what fails.
  config.allowAnonymous = false;
  config.users = {{"server", "right-password", {"readwrite /KCK/#"}}};
  ASSERT_TRUE(broker.start(config)) << broker.error();
  const std::string file = broker.directory() + "/wrong";
  // The unnamed stream closes at the end of this statement, so the password is on disk before the
  // server reads the file.
  std::ofstream(file) << "wrong-password\n";
  const ProgramResult result = server({"--broker", "127.0.0.1:" + std::to_string(broker.port()),
                                       "--username", "server", "--password-file", file});
  // A refused login ends the server, unlike an unreachable broker, which it keeps retrying.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines(result.err), 1u) << result.err;
  EXPECT_NE(result.err.find("refused"), std::string::npos) << result.err;
  // The password looked for is the one the server was given, in both of its outputs and in the
  // broker's log.
  EXPECT_EQ(result.err.find("wrong-password"), std::string::npos);
  EXPECT_EQ(result.out.find("wrong-password"), std::string::npos);
  EXPECT_EQ(broker.log().find("wrong-password"), std::string::npos);
}

// SIGTERM is covered with the remote records, which see the boards go.
TEST_F(ServerCommandTest, StopsCleanlyOnSigint) {
  Broker broker;
  ASSERT_TRUE(broker.start(BrokerConfig{})) << broker.error();
  startSim({"gyroscope", "--serial", "3"});
  std::string error;
  auto process = SimProcess::start(
      {binPath("kestrim-server"), "--broker", "127.0.0.1:" + std::to_string(broker.port())},
      runtimeDir(), "ready", &error);
  ASSERT_NE(process, nullptr) << error;
  // By default SIGINT kills a process, so an exit status of 0 shows that the server caught the
  // signal and finished by itself.
  ASSERT_EQ(::kill(process->pid(), SIGINT), 0);
  EXPECT_EQ(process->wait(10s), 0);
}

// A broker that is not there, or a host that does not resolve: a line soon,
// none for the retries after it, and a SIGHUP that changes nothing.
TEST_F(ServerCommandTest, AnUnreachableBrokerIsSaidOnceAndSighupIsHarmless) {
  Broker broker;
  ASSERT_TRUE(broker.start(BrokerConfig{})) << broker.error();
  // A broker that has just stopped leaves a port where nothing listens, so the connection is
  // refused at once. The port is read while the broker still runs.
  const std::string closed = "127.0.0.1:" + std::to_string(broker.port());
  broker.stop();
  // The refusal is checked in full, but for the unknown host only its name, because resolver
  // messages differ between systems.
  const std::pair<std::string, std::string> cases[] = {
      {closed, "cannot connect to the broker at " + closed + ": Connection refused; retrying"},
      {"no-such-host.invalid:1883", "no-such-host.invalid"},
  };
  for (const auto &[address, words] : cases) {
    SCOPED_TRACE(address);
    ServerProcess server(runtimeDir(), {"--broker", address});
    ASSERT_NE(server.process, nullptr);
    EXPECT_TRUE(server.says(words, 3s)) << server.errors();
    // Unhandled, SIGHUP would end the process, which the alive check after the sleep would catch.
    ASSERT_EQ(::kill(server.process->pid(), SIGHUP), 0);
    std::this_thread::sleep_for(3500ms);  // retries after 1 s and 2 s
    EXPECT_TRUE(server.process->alive());
    EXPECT_EQ(lines(server.errors()), 1u) << server.errors();
    EXPECT_EQ(server.process->stop(), 0);
  }
}

// With --board-dir the server publishes the boards of that directory, and
// not those of the one its environment names.
TEST_F(ServerCommandTest, PublishesTheBoardsOfTheGivenDirectory) {
  Broker broker;
  ASSERT_TRUE(broker.start(BrokerConfig{})) << broker.error();
  const std::string given = runtimeDir() + "/given";
  // Serial 21 goes to the given directory and serial 22 to the one the environment names.
  startSim({"portbank", "--serial", "21", "--board-dir", given});
  startSim({"portbank", "--serial", "22"});
  std::string error;
  auto server = SimProcess::start({binPath("kestrim-server"), "--board-dir", given, "--broker",
                                   "127.0.0.1:" + std::to_string(broker.port())},
                                  runtimeDir(), "ready", &error);
  ASSERT_NE(server, nullptr) << error;
  // The order matters: once 21 has attached, the server is known to be publishing, so the timeout
  // for 22 cannot come from a slow start. That wait is meant to run out, hence 1 s instead of 10
  // s.
  for (const int serial : {21, 22}) {
    SCOPED_TRACE(serial);
    CKestrimPortBankHandle bank = nullptr;
    ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
    ASSERT_EQ(
        CKestrim_openRemote(asHandle(bank), serial, "127.0.0.1", broker.port(), nullptr, nullptr),
        RESULT_OK);
    EXPECT_EQ(CKestrim_waitForAttachment(asHandle(bank), serial == 21 ? 10000 : 1000),
              serial == 21 ? RESULT_OK : RESULT_TIMEOUT);
    CKestrim_delete(asHandle(bank));
  }
  EXPECT_EQ(server->stop(), 0);
}

}  // namespace
