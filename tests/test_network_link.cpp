// SPDX-License-Identifier: MIT
// The network link and the dictionary client against a real broker: the
// gyroscope's trigger set on its network path, refusals by the broker, sets
// made while the broker is away, the cap on sets in flight, and key checks.
// The record here is wired to a link by hand, as a remote open would.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "broker.h"
#include "ckestrimgyroscope.h"
#include "mqtt_probe.h"
#include "network/dictionary_client.h"
#include "network/network_link.h"

namespace {

// The text is copied into a std::string, so an entry stays readable after the handler's own `text`
// pointer has gone.
struct Reported {
  int code;
  std::string text;
};

// Takes the calls of both handler shapes, the device's and the dictionary client's, into one list.
// The context passed at registration must be the ErrorLog itself, and the log must outlive every
// set that names it. The mutex is needed because a handler can run on a library thread while the
// test thread polls.
class ErrorLog {
 public:
  static int handler(CKestrimHandle, void *context, int code, const char *text) {
    static_cast<ErrorLog *>(context)->add(code, text);
    return 0;
  }
  static void kdcHandler(void *context, int code, const char *text) {
    static_cast<ErrorLog *>(context)->add(code, text);
  }
  void add(int code, const char *text) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({code, text});
  }
  // Returns a copy made under the lock, so the caller can index it while handlers go on adding.
  // size() takes the same lock through this method, so neither may be called with mutex_ held.
  std::vector<Reported> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  size_t size() { return entries().size(); }

 private:
  std::mutex mutex_;
  std::vector<Reported> entries_;
};

class NetworkLinkTest : public ::testing::Test {
 protected:
  // With users, anonymous access is off and "reader" may connect but not write. That is what lets
  // a test have a healthy link whose sets are refused.
  void startBroker(bool withUsers = false) {
    BrokerConfig config;
    if (withUsers) {
      config.allowAnonymous = false;
      config.anonymousRules = {};
      config.users = {{"writer", "w-secret", {"readwrite /KCK/#"}},
                      {"reader", "r-secret", {"read /KCK/#"}}};
    }
    ASSERT_TRUE(broker.start(config)) << broker.error();
  }

  // A gyroscope record as a remote open leaves it once its board is known.
  void openRecord(const char *user = nullptr, const char *password = nullptr) {
    ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
    // Type and serial become part of every key: "G" and 42 give /KCK/G/42/Trigger/<axis>. The
    // three axes cover the indexes 0 to 2 that the tests set.
    std::snprintf(gyro->generic.deviceType, sizeof gyro->generic.deviceType, "G");
    gyro->generic.serialNumber = 42;
    gyro->numAxis = 3;
    ASSERT_EQ(CKestrim_set_OnError_Handler(&gyro->generic, ErrorLog::handler, &errors), RESULT_OK);
    int rc = -1;
    link = NetworkLink::acquire(broker.host().c_str(), broker.port(), user, password, {}, &rc);
    ASSERT_EQ(rc, RESULT_OK);
    gyro->generic.networkInfo = link;
    // acquire can return before the connection is up, and a set made on a link that is not
    // attached gives RESULT_NOT_CONNECTED, so the tests start only once it is.
    ASSERT_TRUE(pollUntil([&] { return CKestrimSocketClient_isAttached(link) != 0; }));
  }

  void TearDown() override {
    // The order matters: abandon settles the sets still in flight for this record while the record
    // and its error log exist, then the link reference is given back, and the record goes last.
    // The null checks cover a test that stopped before openRecord had finished.
    if (link != nullptr) {
      link->dictionaryHandle->abandon(gyro, "the test ended");
      link->release();
    }
    if (gyro != nullptr) CKestrim_delete(&gyro->generic);
  }

  // Reads the record's own value, not the broker's. The start value of -99.0 is one that no test
  // expects, so a getter that wrote nothing would show.
  double trigger(int axis) {
    double value = -99.0;
    EXPECT_EQ(CKestrimGyroscope_getAngularRateChangeTrigger(gyro, axis, &value), RESULT_OK);
    return value;
  }

  Broker broker;
  NetworkLink *link = nullptr;
  CKestrimGyroscopeHandle gyro = nullptr;
  ErrorLog errors;
};

TEST_F(NetworkLinkTest, TriggerSetIsPublishedAsItsKeyAndLeavesTheRecordAlone) {
  startBroker();
  MqttProbe probe;
  ASSERT_TRUE(probe.connect(broker.port()));
  ASSERT_TRUE(probe.subscribe("/KCK/#"));
  openRecord();

  EXPECT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(gyro, 1, 2.5), RESULT_OK);
  // Publishing does not touch the record. No server runs here to apply the set, so the value is
  // still 0.0 at the end of the test too.
  EXPECT_EQ(trigger(1), 0.0);
  ASSERT_TRUE(probe.waitFor("/KCK/G/42/Trigger/1", "2.500000"));
  // The set is retained: a client that comes later still reads it.
  MqttProbe late;
  ASSERT_TRUE(late.connect(broker.port()));
  ASSERT_TRUE(late.subscribe("/KCK/G/42/Trigger/+"));
  EXPECT_TRUE(late.waitFor("/KCK/G/42/Trigger/1", "2.500000"));

  // A refusal would come with the broker's answer, so the error count means something only after
  // the set has left the in-flight count.
  EXPECT_TRUE(pollUntil([&] { return link->dictionaryHandle->inFlight() == 0; }));
  EXPECT_EQ(errors.size(), 0u);
  EXPECT_EQ(trigger(1), 0.0);
}

TEST_F(NetworkLinkTest, SetRefusedByTheAccessControlReachesTheErrorHandler) {
  startBroker(true);
  openRecord("reader", "r-secret");

  // The call succeeds because the set was handed to the client; the broker's refusal comes later
  // and can only reach the error handler.
  EXPECT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(gyro, 0, 1.0), RESULT_OK);
  ASSERT_TRUE(pollUntil([&] { return errors.size() == 1; }));
  const Reported report = errors.entries()[0];
  EXPECT_EQ(report.code, RESULT_ACCESS_DENIED);
  EXPECT_NE(report.text.find("/KCK/G/42/Trigger/0"), std::string::npos) << report.text;
  EXPECT_NE(report.text.find("refused"), std::string::npos) << report.text;
  EXPECT_EQ(report.text.find("r-secret"), std::string::npos);
  // Read without polling, so the set must have left the count by the time its report is visible.
  EXPECT_EQ(link->dictionaryHandle->inFlight(), 0u);
  EXPECT_EQ(trigger(0), 0.0);
  // The refusal did not cost the link.
  EXPECT_NE(CKestrimSocketClient_isAttached(link), 0);
}

TEST_F(NetworkLinkTest, BrokerAwayGivesNotConnectedAndTheLinkComesBack) {
  startBroker();
  openRecord();
  broker.stop();
  // Without this wait the link might still count as attached, and the set below could be taken
  // instead of refused.
  ASSERT_TRUE(pollUntil([&] { return CKestrimSocketClient_isAttached(link) == 0; }));
  // The gyroscope's setter checks the link first and refuses, whereas kdc_async_set, called
  // directly in the next test, queues while disconnected.
  EXPECT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(gyro, 2, 4.0), RESULT_NOT_CONNECTED);
  EXPECT_EQ(link->dictionaryHandle->inFlight(), 0u);  // nothing was sent
  EXPECT_EQ(trigger(2), 0.0);

  ASSERT_TRUE(broker.restart()) << broker.error();
  ASSERT_TRUE(pollUntil([&] { return CKestrimSocketClient_isAttached(link) != 0; }));
  MqttProbe probe;
  ASSERT_TRUE(probe.connect(broker.port()));
  ASSERT_TRUE(probe.subscribe("/KCK/#"));
  EXPECT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(gyro, 2, 4.0), RESULT_OK);
  EXPECT_TRUE(probe.waitFor("/KCK/G/42/Trigger/2", "4.000000"));
  // The earlier failure was told by the return value alone, so the handler has heard nothing.
  EXPECT_EQ(errors.size(), 0u);
}

// Sets made while the broker is away stay queued up to the cap; the one over
// it is reported, and the queued ones are acknowledged once the broker is
// back. Each set is either acknowledged or reported.
TEST_F(NetworkLinkTest, SetsWhileDisconnectedAreKeptUpToTheCapAndDeliveredLater) {
  startBroker();
  openRecord();
  broker.stop();
  ASSERT_TRUE(pollUntil([&] { return CKestrimSocketClient_isAttached(link) == 0; }));

  kdc_client *dictionary = link->dictionaryHandle;
  ErrorLog setErrors;
  for (size_t i = 0; i < KDC_DEFAULT_MAX_IN_FLIGHT; ++i) {
    const std::string key = "/KCK/G/42/Trigger/" + std::to_string(i);
    ASSERT_EQ(
        kdc_async_set(dictionary, key.c_str(), "1.000000", 0, ErrorLog::kdcHandler, &setErrors),
        RESULT_OK);
  }
  // The set over the cap is told twice, by the return value and by the handler. The handler has
  // run before the call returns, which is why the log is checked without polling.
  EXPECT_EQ(kdc_async_set(dictionary, "/KCK/G/42/Trigger/over", "1.000000", 0, ErrorLog::kdcHandler,
                          &setErrors),
            RESULT_OVERFLOW);
  ASSERT_EQ(setErrors.size(), 1u);
  EXPECT_EQ(setErrors.entries()[0].code, RESULT_OVERFLOW);
  EXPECT_NE(setErrors.entries()[0].text.find("/KCK/G/42/Trigger/over"), std::string::npos);
  EXPECT_EQ(dictionary->inFlight(), KDC_DEFAULT_MAX_IN_FLIGHT);

  ASSERT_TRUE(broker.restart()) << broker.error();
  EXPECT_TRUE(pollUntil([&] { return dictionary->inFlight() == 0; }, 60000));
  // Still only the overflow: no queued set was reported, so the count reached zero through
  // acknowledgements.
  EXPECT_EQ(setErrors.size(), 1u);
  MqttProbe probe;
  ASSERT_TRUE(probe.connect(broker.port()));
  // The loop's keys end at the cap minus one, so 1023 is the last queued key for a cap of 1024.
  // With a smaller cap this key would never be set.
  ASSERT_TRUE(probe.subscribe("/KCK/G/42/Trigger/1023"));
  EXPECT_TRUE(probe.waitFor("/KCK/G/42/Trigger/1023", "1.000000"));
}

TEST_F(NetworkLinkTest, SetsStillInFlightAreReportedWhenTheirOwnerGivesUp) {
  startBroker();
  openRecord();
  broker.stop();
  ASSERT_TRUE(pollUntil([&] { return CKestrimSocketClient_isAttached(link) == 0; }));
  ErrorLog mine, others;
  kdc_client *dictionary = link->dictionaryHandle;
  kdc_async_set(dictionary, "/KCK/G/1/Trigger/0", "1.0", 0, ErrorLog::kdcHandler, &mine);
  kdc_async_set(dictionary, "/KCK/G/2/Trigger/0", "1.0", 0, ErrorLog::kdcHandler, &others);
  // Sets are matched by their context pointer: only the one made with &mine is reported, and the
  // one made with &others stays in flight.
  dictionary->abandon(&mine, "the handle closed before the broker acknowledged it");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine.entries()[0].code, RESULT_NOT_CONNECTED);
  EXPECT_NE(mine.entries()[0].text.find("/KCK/G/1/Trigger/0"), std::string::npos);
  EXPECT_EQ(others.size(), 0u);
  EXPECT_EQ(dictionary->inFlight(), 1u);
  // `others` is on the stack, so its set must be settled before the test returns, or a later
  // report would write to a dead object.
  dictionary->abandon(&others, "the test ended");
  EXPECT_EQ(others.size(), 1u);
}

// A key the broker would answer by dropping the connection never leaves the
// client, and neither does an empty value, which would clear the key.
TEST_F(NetworkLinkTest, UnpublishableKeysAndEmptyValuesAreRefusedBeforeSending) {
  startBroker();
  openRecord();
  std::string deep;
  // 201 rounds give 201 slashes in only 402 characters, so this key fails for its depth and not
  // for its length.
  for (int i = 0; i < 201; ++i) deep += "/a";
  struct Case {
    const char *name;
    std::string key;
    const char *value;
  };
  // The "too long" key has 65537 bytes, while MQTT's two-byte length field ends at 65535. The byte
  // 0xff occurs in no valid UTF-8 text.
  const Case cases[] = {
      {"single-level wildcard", "/KCK/G+/42/Trigger/0", "1.0"},
      {"multi-level wildcard", "/KCK/#", "1.0"},
      {"empty key", "", "1.0"},
      {"too many levels", deep, "1.0"},
      {"too long", "/" + std::string(65536, 'k'), "1.0"},
      {"not UTF-8", "/KCK/\xff/1/Trigger/0", "1.0"},
      {"empty value", "/KCK/G/42/Trigger/0", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case ties the single report to that case. It can end with the round
    // because a refused set is reported before the call returns and is not kept.
    ErrorLog log;
    EXPECT_EQ(kdc_async_set(link->dictionaryHandle, c.key.c_str(), c.value, 0, ErrorLog::kdcHandler,
                            &log),
              RESULT_INVALID_ARGUMENT);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.entries()[0].code, RESULT_INVALID_ARGUMENT);
  }
  // A type name with a wildcard reaches the setter as a bad key, not a drop;
  // the error handler hears of it later, on the library's event thread.
  std::snprintf(gyro->generic.deviceType, sizeof gyro->generic.deviceType, "G#");
  EXPECT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(gyro, 0, 1.0), RESULT_OK);
  EXPECT_TRUE(pollUntil([&] { return errors.size() == 1; }));
  EXPECT_EQ(link->dictionaryHandle->inFlight(), 0u);

  MqttProbe probe;
  ASSERT_TRUE(probe.connect(broker.port()));
  ASSERT_TRUE(probe.subscribe("/KCK/#"));
  std::snprintf(gyro->generic.deviceType, sizeof gyro->generic.deviceType, "G");
  // A valid set over the same link shows that the refused ones did not cost the connection.
  EXPECT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(gyro, 0, 0.5), RESULT_OK);
  EXPECT_TRUE(probe.waitFor("/KCK/G/42/Trigger/0", "0.500000"));
  EXPECT_NE(CKestrimSocketClient_isAttached(link), 0);
}

TEST_F(NetworkLinkTest, HandlesOnOneServerShareALink) {
  startBroker(true);
  int rc = -1;
  // Links are shared by address, user and password together: the same three give the same pointer,
  // and another user or another password gives a link of its own.
  NetworkLink *a = NetworkLink::acquire("127.0.0.1", broker.port(), "writer", "w-secret", {}, &rc);
  ASSERT_EQ(rc, RESULT_OK);
  NetworkLink *b = NetworkLink::acquire("127.0.0.1", broker.port(), "writer", "w-secret", {}, &rc);
  NetworkLink *other =
      NetworkLink::acquire("127.0.0.1", broker.port(), "reader", "r-secret", {}, &rc);
  NetworkLink *wrongPassword =
      NetworkLink::acquire("127.0.0.1", broker.port(), "writer", "nope", {}, &rc);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  EXPECT_NE(a, wrongPassword);
  EXPECT_TRUE(pollUntil([&] { return a->isUp() && other->isUp(); }));
  // `a` and `b` are one object holding two references, so each acquire needs its own release.
  a->release();
  EXPECT_TRUE(b->isUp());  // one reference is left
  b->release();
  other->release();
  wrongPassword->release();

  // Bad arguments give no link, so there is nothing to release, and the reason is in `rc`.
  EXPECT_EQ(NetworkLink::acquire(nullptr, broker.port(), nullptr, nullptr, {}, &rc), nullptr);
  EXPECT_EQ(rc, RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(NetworkLink::acquire("127.0.0.1", 0, nullptr, nullptr, {}, &rc), nullptr);
  EXPECT_EQ(rc, RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrimSocketClient_isAttached(nullptr), 0);
}

}  // namespace
