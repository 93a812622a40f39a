// SPDX-License-Identifier: MIT
// A real Mosquitto broker for tests, on a free loopback port.
//
// Each Broker owns a fresh private directory (mkdtemp) holding a generated
// mosquitto.conf, a password file made with `mosquitto_passwd -b`, an access
// control file and the broker's log. start() waits until the broker accepts
// TCP connections; stop() ends it (SIGTERM, then SIGKILL), and the destructor
// stops it and removes the directory. restart() starts it again on the same
// port with the same files, for tests of reconnection. kill() ends it with
// SIGKILL, as a crash would. The broker is also sent SIGTERM when the thread
// that started it ends, so a test that aborts leaves no broker behind: start
// it from the test's own thread.
//
// Use it from a GoogleTest fixture:
//
//   class MyTest : public ::testing::Test {
//    protected:
//     void SetUp() override {
//       BrokerConfig config;
//       config.allowAnonymous = false;
//       config.users = {{"server", "pw1", {"readwrite /KCK/#"}},
//                       {"client", "pw2", {"read /KCK/#", "write /KCK/+/+/Trigger/+"}}};
//       ASSERT_TRUE(broker.start(config)) << broker.error();
//     }
//     Broker broker;  // stopped and cleaned up when the fixture ends
//   };
//
// Each ACL rule is "read|write|readwrite <topic pattern>", as in Mosquitto's
// `topic` lines. Rules in anonymousRules apply to clients with no username.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

struct BrokerUser {
  std::string name;
  std::string password;
  std::vector<std::string> rules;
};

struct BrokerConfig {
  bool allowAnonymous = true;
  std::vector<std::string> anonymousRules = {"readwrite #"};
  std::vector<BrokerUser> users;
  // With a certificate and key the listener speaks TLS only; with a CA too,
  // and requireCertificate, clients must show a certificate it signed.
  std::string tlsCertFile, tlsKeyFile, tlsCaFile;
  bool requireCertificate = false;
};

class Broker {
 public:
  Broker() = default;
  ~Broker();
  Broker(const Broker &) = delete;
  Broker &operator=(const Broker &) = delete;

  // Writes the files, starts the broker and waits until it accepts.
  bool start(const BrokerConfig &config);
  // Starts the stopped broker again on the same port.
  bool restart();
  void stop();
  void kill();
  // SIGSTOP and SIGCONT: a broker that stops answering without closing.
  void pause();
  void resume();
  bool running() const { return pid_ > 0; }
  // The broker's process, for tests that stall it (SIGSTOP, SIGCONT).
  pid_t pid() const { return pid_; }

  int port() const { return port_; }
  const std::string &host() const { return host_; }
  const std::string &directory() const { return directory_; }
  // What went wrong in the last start, with the broker's log.
  const std::string &error() const { return error_; }
  std::string log() const;

 private:
  bool launch();
  bool writeFiles(const BrokerConfig &config);
  bool tls_ = false;

  std::string host_ = "127.0.0.1";
  int port_ = 0;
  pid_t pid_ = -1;
  std::string directory_;
  std::string error_;
};

// Polls pred every few milliseconds until it holds or timeoutMs passes: a
// deadline for something that should happen, never a measure of speed.
template <typename Pred>
bool pollUntil(Pred pred, int timeoutMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
