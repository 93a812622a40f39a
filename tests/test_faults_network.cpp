// SPDX-License-Identifier: MIT
// The network side under faults, end to end with kestrim-sim, kestrim-server
// and a real broker: the broker killed and restarted in the middle of ten
// thousand trigger sets, and a broker that refuses the password it is given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "ckestrimgyroscope.h"
#include "kestrim21.h"
#include "kestrim_sim.h"
#include "network/dictionary_client.h"
#include "network/network_link.h"
#include "tally.h"

namespace {

using namespace std::chrono_literals;

struct Errors {
  Tally count;
  Tally sets;  // those about a trigger set
  std::mutex mutex;
  std::vector<std::string> texts;
};

int onError(CKestrimHandle, void *context, int code, const char *text) {
  auto *errors = static_cast<Errors *>(context);
  if (std::string(text).find("/Trigger/") != std::string::npos) errors->sets.add();
  {
    std::lock_guard<std::mutex> lock(errors->mutex);
    if (errors->texts.size() < 16) errors->texts.push_back(std::to_string(code) + " " + text);
  }
  errors->count.add();
  return 0;
}

size_t occurrences(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class NetworkFaults : public KestrimSimTest {
 protected:
  void TearDown() override {
    for (CKestrimGyroscopeHandle gyro : handles_) CKestrim_delete(asHandle(gyro));
    server_.reset();
    KestrimSimTest::TearDown();
  }

  // Error logs outlive the handles, which TearDown deletes first.
  Errors &errors() { return errors_.emplace_back(); }

  CKestrimGyroscopeHandle openRemote(const char *user, const char *password, Errors *errors) {
    CKestrimGyroscopeHandle gyro = nullptr;
    EXPECT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
    handles_.push_back(gyro);
    CKestrim_set_OnError_Handler(asHandle(gyro), onError, errors);
    EXPECT_EQ(CKestrim_openRemote(asHandle(gyro), 42, broker_.host().c_str(), broker_.port(), user,
                                  password),
              RESULT_OK);
    return gyro;
  }

  Broker broker_;
  std::unique_ptr<SimProcess> server_;
  std::list<Errors> errors_;
  std::vector<CKestrimGyroscopeHandle> handles_;
};

// Every set the setter accepted is either acknowledged by the broker or
// reported to the error handler, whether it was made before the broker died,
// while the link was noticing, or after the link came back; a set made while
// the link is known to be down is refused at once with RESULT_NOT_CONNECTED.
TEST_F(NetworkFaults, BrokerKilledAndRestartedWhileTenThousandTriggersAreSet) {
  ASSERT_TRUE(broker_.start(BrokerConfig{})) << broker_.error();
  ASSERT_NE(startSim({"gyroscope", "--serial", "42"}), nullptr);
  std::string error;
  server_ = SimProcess::start(
      {binPath("kestrim-server"), "--broker", "127.0.0.1:" + std::to_string(broker_.port())},
      runtimeDir(), "ready", &error);
  ASSERT_NE(server_, nullptr) << error;
  Errors &errors = this->errors();
  CKestrimGyroscopeHandle gyro = openRemote(nullptr, nullptr, &errors);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 20000), RESULT_OK);
  NetworkLink *link = gyro->generic.networkInfo;
  ASSERT_NE(link, nullptr);
  kdc_client *dictionary = link->dictionaryHandle;
  const size_t acknowledgedBefore = dictionary->acknowledgedCount();
  const auto linkUp = [&] { return CKestrimSocketClient_isAttached(link) != 0; };

  constexpr int kSets = 10000;
  int accepted = 0, notConnected = 0, other = 0;
  bool stagesOk = true;
  std::thread killer;
  for (int i = 0; i < kSets && stagesOk; ++i) {
    if (i == 3000) killer = std::thread([&] { broker_.kill(); });
    if (i == 4500) {
      killer.join();
      stagesOk = pollUntil([&] { return !linkUp(); });
    }
    if (i == 6000) stagesOk = broker_.restart() && pollUntil(linkUp, 30000);
    // Paced to the broker while it answers, so that most sets are in flight
    // or acknowledged rather than over the cap when it dies.
    if (!pollUntil([&] { return !linkUp() || dictionary->inFlight() < 256; })) stagesOk = false;
    const int rc = CKestrimGyroscope_setAngularRateChangeTrigger(gyro, i % 3, 0.001 * i);
    if (rc == RESULT_OK)
      ++accepted;
    else if (rc == RESULT_NOT_CONNECTED)
      ++notConnected;
    else
      ++other;
  }
  if (killer.joinable()) killer.join();
  ASSERT_TRUE(stagesOk) << "the link did not follow the broker down and up\n" << broker_.log();

  EXPECT_TRUE(pollUntil([&] { return dictionary->inFlight() == 0; }, 60000))
      << dictionary->inFlight() << " sets still in flight";
  const size_t acknowledged = dictionary->acknowledgedCount() - acknowledgedBefore;
  EXPECT_EQ(other, 0);
  EXPECT_EQ(accepted + notConnected, kSets);
  EXPECT_GE(notConnected, 1500) << "sets 4500 to 5999 were made with the link down";
  EXPECT_GT(acknowledged, 0u);
  EXPECT_EQ(acknowledged + errors.sets.count(), static_cast<size_t>(accepted))
      << acknowledged << " acknowledged, " << errors.sets.count() << " reported, of " << accepted;
}

// Writes what this process prints to a file while it lives, so that a test
// can look for a secret in it.
class CapturedOutput {
 public:
  explicit CapturedOutput(const std::string &path) {
    std::fflush(stdout);
    std::fflush(stderr);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    savedOut_ = ::dup(STDOUT_FILENO);
    savedErr_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut_, STDOUT_FILENO);
    ::dup2(savedErr_, STDERR_FILENO);
    ::close(savedOut_);
    ::close(savedErr_);
  }

 private:
  int savedOut_, savedErr_;
};

// A wrong password: one error event that says the broker refused, and the
// password in no error text, nothing this process prints and no line of the
// broker's log. A handle with the right password on the same broker is not
// held back by it.
TEST_F(NetworkFaults, WrongPasswordIsReportedOnceClearlyAndShownNowhere) {
  const std::string secret = "wrong-horse-battery-staple";
  BrokerConfig config;
  config.allowAnonymous = false;
  config.anonymousRules = {};
  config.users = {{"client", "right-password", {"readwrite /KCK/#"}}};
  ASSERT_TRUE(broker_.start(config)) << broker_.error();

  Errors &wrong = errors(), &right = errors();
  const std::string outputPath = runtimeDir() + "/output";
  CKestrimGyroscopeHandle refused = nullptr, admitted = nullptr;
  bool rightLinkUp = false;
  {
    CapturedOutput captured(outputPath);
    refused = openRemote("client", secret.c_str(), &wrong);
    wrong.count.waitFor(1, 20s);
    admitted = openRemote("client", "right-password", &right);
    rightLinkUp = pollUntil([&] {
      NetworkLink *link = admitted->generic.networkInfo;
      return link != nullptr && CKestrimSocketClient_isAttached(link) != 0;
    });
  }
  std::ifstream file(outputPath);
  std::stringstream output;
  output << file.rdbuf();

  // The link may try again (libmosquitto sometimes does after a refusal,
  // sometimes not): the refusal is still reported once.
  ASSERT_EQ(wrong.count.count(), 1u);
  EXPECT_GE(occurrences(broker_.log(), "not authorised"), 1u) << broker_.log();
  const std::string report = wrong.texts.at(0);
  EXPECT_EQ(report.rfind(std::to_string(RESULT_ACCESS_DENIED) + " ", 0), 0u) << report;
  EXPECT_NE(report.find("refused the connection"), std::string::npos) << report;
  EXPECT_EQ(report.find(secret), std::string::npos) << report;
  EXPECT_EQ(output.str().find(secret), std::string::npos) << output.str();
  EXPECT_EQ(broker_.log().find(secret), std::string::npos);
  EXPECT_TRUE(rightLinkUp);
  EXPECT_EQ(right.count.count(), 0u);
  EXPECT_EQ(CKestrimSocketClient_isAttached(refused->generic.networkInfo), 0);
}

}  // namespace
