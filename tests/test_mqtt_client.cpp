// SPDX-License-Identifier: MIT
// The MQTT connection, both ways it sends: through libmosquitto's network
// thread, and on the caller's thread with a network thread of its own. Each
// case holds for both.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "broker.h"
#include "network/mqtt_client.h"

namespace {

using namespace std::chrono_literals;

// Records what the connection reports. Acknowledgements take the same mutex
// that publishers hold around their publish, as the dictionary client does.
class Recorder : public MqttClient::Listener {
 public:
  std::mutex publishing;
  std::atomic<int> connects{0}, disconnects{0}, acknowledged{0}, offThread{0};
  MqttClient *client = nullptr;
  std::string echoTopic;  // a message on another topic is answered here

  void onConnected() override {
    note();
    ++connects;
  }
  void onRefused(int, const char *) override { note(); }
  void onUnreachable(int result, const char *text, bool changed) override {
    note();
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(std::to_string(result) + (changed ? " new " : " same ") + text);
  }
  std::vector<std::string> faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
  }
  void onDisconnected() override {
    note();
    ++disconnects;
  }
  void onMessage(const char *topic, const void *payload, size_t length, bool) override {
    note();
    const std::string text(static_cast<const char *>(payload), length);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.insert(std::string(topic) + " " + text);
    }
    // Publishing from inside a Listener call, as kestrim-server does when it
    // echoes an applied value.
    if (!echoTopic.empty() && echoTopic != topic) {
      int mid = 0;
      client->publish(echoTopic.c_str(), text.data(), text.size(), 1, false, &mid);
    }
  }
  void onPublished(int mid, int) override {
    note();
    std::lock_guard<std::mutex> lock(publishing);
    if (mids_.erase(mid) == 1) ++acknowledged;
  }

  // A QoS 1 publish made while holding the mutex its acknowledgement takes.
  int publishTracked(const std::string &topic, const std::string &payload, bool *offline) {
    std::lock_guard<std::mutex> lock(publishing);
    int mid = 0;
    const int rc =
        client->publish(topic.c_str(), payload.data(), payload.size(), 1, true, &mid, offline);
    if (rc == RESULT_OK) mids_.insert(mid);
    return rc;
  }
  bool received(const std::string &entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.count(entry) == 1;
  }

 private:
  void note() {
    if (!client->onNetworkThread()) ++offThread;
  }
  std::mutex mutex_;
  std::set<std::string> messages_;
  std::vector<std::string> faults_;
  std::set<int> mids_;  // under publishing
};

class MqttClientFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.start(BrokerConfig{})) << broker_.error(); }
  void TearDown() override { client_.reset(); }

  void connect(bool sendOnCallerThread, uint32_t maxPacketSize = 256 * 1024,
               int keepAliveSeconds = 10) {
    start("127.0.0.1", broker_.port(), sendOnCallerThread, maxPacketSize, keepAliveSeconds);
    ASSERT_TRUE(pollUntil([&] { return client_->isConnected(); }));
  }
  void start(const std::string &host, int port, bool sendOnCallerThread,
             uint32_t maxPacketSize = 256 * 1024, int keepAliveSeconds = 10) {
    MqttOptions options;
    options.host = host;
    options.port = port;
    options.maxPacketSize = maxPacketSize;
    options.keepAliveSeconds = keepAliveSeconds;
    options.sendOnCallerThread = sendOnCallerThread;
    options.startNow = false;
    int rc = RESULT_UNEXPECTED;
    client_.reset(MqttClient::create(options, &recorder_, &rc));
    ASSERT_NE(client_, nullptr) << rc;
    recorder_.client = client_.get();
    ASSERT_EQ(client_->start(), RESULT_OK);
  }

  Broker broker_;
  Recorder recorder_;
  std::unique_ptr<MqttClient> client_;
};

// Each case for both ways of sending.
class MqttClientTest : public MqttClientFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void connect(uint32_t maxPacketSize = 256 * 1024, int keepAliveSeconds = 10) {
    MqttClientFixture::connect(GetParam(), maxPacketSize, keepAliveSeconds);
  }
};

TEST_P(MqttClientTest, AcknowledgementsReachPublishersHoldingTheLockTheyTake) {
  connect();
  constexpr int kCount = 2000;
  std::thread other([&] {
    for (int i = 0; i < kCount / 2; ++i) recorder_.publishTracked("t/other", "x", nullptr);
  });
  for (int i = 0; i < kCount / 2; ++i) recorder_.publishTracked("t/main", "y", nullptr);
  other.join();
  EXPECT_TRUE(pollUntil([&] { return recorder_.acknowledged.load() == kCount; }))
      << recorder_.acknowledged.load() << " of " << kCount;
  EXPECT_FALSE(client_->onNetworkThread());
  EXPECT_EQ(recorder_.offThread.load(), 0) << "a Listener call ran off the network thread";
}

TEST_P(MqttClientTest, MessagesArriveAndAListenerCallMayPublish) {
  connect();
  recorder_.echoTopic = "t/echo";
  ASSERT_EQ(client_->subscribe("t/#", 1), RESULT_OK);
  // Subscribed once a message of our own comes back.
  ASSERT_TRUE(pollUntil([&] {
    int mid = 0;
    client_->publish("t/probe", "p", 1, 0, false, &mid);
    return recorder_.received("t/probe p");
  }));
  int mid = 0;
  ASSERT_EQ(client_->publish("t/ask", "42", 2, 0, false, &mid), RESULT_OK);
  EXPECT_TRUE(pollUntil([&] { return recorder_.received("t/echo 42"); }));
  EXPECT_EQ(recorder_.offThread.load(), 0);
}

// Far more than the socket takes at once: the rest goes out from the
// network thread, as the socket drains.
TEST_P(MqttClientTest, AMessageLargerThanTheSocketBufferGoesOutWhole) {
  connect(16 << 20);
  ASSERT_EQ(client_->subscribe("t/big", 1), RESULT_OK);
  const std::string big(8 << 20, 'b');
  ASSERT_TRUE(pollUntil([&] {
    recorder_.publishTracked("t/big", "ready", nullptr);
    return recorder_.received("t/big ready");
  }));
  ASSERT_EQ(recorder_.publishTracked("t/big", big, nullptr), RESULT_OK);
  EXPECT_TRUE(pollUntil([&] { return recorder_.received("t/big " + big); }));
}

TEST_P(MqttClientTest, AcrossABrokerRestartQos1IsKeptAndQos0IsRefused) {
  connect();
  broker_.kill();
  ASSERT_TRUE(pollUntil([&] { return recorder_.disconnects.load() == 1; }));
  int mid = 0;
  EXPECT_EQ(client_->publish("t/lost", "z", 1, 0, true, &mid), RESULT_NOT_CONNECTED);
  bool offline = false;
  ASSERT_EQ(recorder_.publishTracked("t/kept", "k", &offline), RESULT_OK);
  EXPECT_TRUE(offline);

  ASSERT_TRUE(broker_.restart()) << broker_.error();
  EXPECT_TRUE(pollUntil([&] { return recorder_.connects.load() == 2; }, 30000));
  EXPECT_TRUE(pollUntil([&] { return recorder_.acknowledged.load() == 1; }));
  EXPECT_EQ(recorder_.disconnects.load(), 1);
  EXPECT_EQ(recorder_.offThread.load(), 0);
}

// The broker drops a message over the connection's maximum packet size for
// this client instead of sending it, retained copy and all.
TEST_P(MqttClientTest, AMessageOverTheMaximumPacketSizeNeverArrives) {
  connect(64 * 1024);
  ASSERT_EQ(client_->subscribe("t/#", 1), RESULT_OK);
  ASSERT_TRUE(pollUntil([&] {
    recorder_.publishTracked("t/ready", "r", nullptr);
    return recorder_.received("t/ready r");
  }));
  const std::string huge(1 << 20, 'h');
  ASSERT_EQ(recorder_.publishTracked("t/huge", huge, nullptr), RESULT_OK);
  ASSERT_EQ(recorder_.publishTracked("t/after", "a", nullptr), RESULT_OK);
  ASSERT_TRUE(pollUntil([&] { return recorder_.received("t/after a"); }));
  ASSERT_EQ(client_->subscribe("t/huge", 1), RESULT_OK);  // the retained copy
  ASSERT_TRUE(pollUntil([&] {
    recorder_.publishTracked("t/again", "g", nullptr);
    return recorder_.received("t/again g");
  }));
  EXPECT_FALSE(recorder_.received("t/huge " + huge));
  EXPECT_TRUE(client_->isConnected());
}

// SIGSTOP keeps the broker's sockets open and silent. The connection pings
// after half the keep-alive and gives up once it has passed: well before
// twice the keep-alive, where an unanswered ping alone would end it.
TEST_P(MqttClientTest, ABrokerThatStopsAnsweringIsNoticedWithinTheKeepAlive) {
  connect(256 * 1024, 5);
  broker_.pause();
  const auto paused = std::chrono::steady_clock::now();
  const bool noticed = pollUntil([&] { return recorder_.disconnects.load() == 1; }, 9500);
  const auto took = std::chrono::steady_clock::now() - paused;
  broker_.resume();
  EXPECT_TRUE(noticed) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_TRUE(pollUntil([&] { return recorder_.connects.load() == 2; }, 30000));
}

// Every try fails, and the first one says so; the others repeat it as old
// news, with the same words.
TEST_P(MqttClientTest, ABrokerThatCannotBeReachedIsSaidOncePerCause) {
  struct Case {
    const char *name;
    std::string host;
    bool closedPort;
    const char *words;
  };
  const Case cases[] = {
      {"nothing listens", "127.0.0.1", true, "Connection refused"},
      {"unknown host", "no-such-host.invalid", false, "no-such-host.invalid"},
  };
  const int closedPort = broker_.port();
  broker_.stop();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    MqttOptions options;
    options.host = c.host;
    options.port = c.closedPort ? closedPort : 1883;
    options.sendOnCallerThread = GetParam();
    options.startNow = false;
    int rc = RESULT_UNEXPECTED;
    std::unique_ptr<MqttClient> client(MqttClient::create(options, &recorder, &rc));
    ASSERT_NE(client, nullptr) << rc;
    recorder.client = client.get();
    ASSERT_EQ(client->start(), RESULT_OK);
    ASSERT_TRUE(pollUntil([&] { return recorder.faults().size() >= 2; }, 10000));
    client.reset();
    const auto faults = recorder.faults();
    const std::string first = std::to_string(RESULT_NOT_CONNECTED) + " new ";
    EXPECT_EQ(faults[0].rfind(first, 0), 0u) << faults[0];
    EXPECT_NE(faults[0].find(c.words), std::string::npos) << faults[0];
    if (c.closedPort) {
      EXPECT_NE(faults[0].find("127.0.0.1:" + std::to_string(closedPort)), std::string::npos);
    }
    EXPECT_EQ(faults[1],
              std::to_string(RESULT_NOT_CONNECTED) + " same " + faults[0].substr(first.size()));
  }
}

// A process on its way out keeps its connection from coming back, so that
// its last publishes never wait on a connect.
// (libmosquitto's own thread reconnects by itself.)
TEST_F(MqttClientFixture, AfterStopReconnectingALostConnectionStaysDown) {
  connect(true);
  client_->stopReconnecting();
  broker_.kill();
  ASSERT_TRUE(pollUntil([&] { return recorder_.disconnects.load() == 1; }));
  ASSERT_TRUE(broker_.restart()) << broker_.error();
  // Well past the first reconnect delay of a second.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(recorder_.connects.load(), 1);
  int mid = 0;
  EXPECT_EQ(client_->publish("t/late", "l", 1, 0, true, &mid), RESULT_NOT_CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Sending, MqttClientTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "OnCallerThread" : "OnLibraryThread";
                         });

}  // namespace
