// SPDX-License-Identifier: MIT
// The gyroscope's queries and the local path of its trigger setter: the checks
// every operation makes, in their order, and the values read back.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "ckestrimgyroscope.h"

namespace {

class GyroscopeQueries : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK); }
  void TearDown() override { EXPECT_EQ(CKestrim_delete(&gyro->generic), RESULT_OK); }

  // What the core does when it identifies a board with this many axes.
  void attachAxes(int count) { gyro->numAxis = count; }

  CKestrimGyroscopeHandle gyro = nullptr;
};

TEST_F(GyroscopeQueries, TriggerSetOnALocalBoardReadsBack) {
  attachAxes(3);
  ASSERT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(gyro, 1, 2.5), RESULT_OK);
  double trigger = -1.0;
  ASSERT_EQ(CKestrimGyroscope_getAngularRateChangeTrigger(gyro, 1, &trigger), RESULT_OK);
  EXPECT_EQ(trigger, 2.5);
  // The other axes keep theirs.
  ASSERT_EQ(CKestrimGyroscope_getAngularRateChangeTrigger(gyro, 0, &trigger), RESULT_OK);
  EXPECT_EQ(trigger, 0.0);
}

TEST_F(GyroscopeQueries, LocalTriggerTakesAnyValue) {
  attachAxes(3);
  const double values[] = {-3.0, 0.0, 1e300, std::numeric_limits<double>::infinity()};
  for (double value : values) {
    ASSERT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(gyro, 2, value), RESULT_OK);
    double trigger = 0.0;
    ASSERT_EQ(CKestrimGyroscope_getAngularRateChangeTrigger(gyro, 2, &trigger), RESULT_OK);
    EXPECT_EQ(trigger, value);
  }
}

// Every operation that takes an axis applies the same range check, and a
// refused call writes nothing.
TEST_F(GyroscopeQueries, AxisRangeFollowsTheAxisCount) {
  struct Case {
    const char *name;
    int numAxis;
    int axis;
    int expected;
  };
  const Case cases[] = {
      {"first of three", 3, 0, RESULT_OK},
      {"middle of three", 3, 1, RESULT_OK},
      {"last of three", 3, 2, RESULT_OK},
      {"one past three", 3, 3, RESULT_INVALID_ARGUMENT},
      {"negative", 3, -1, RESULT_INVALID_ARGUMENT},
      {"axis 0 with none", 0, 0, RESULT_INVALID_ARGUMENT},
      {"axis 2 with none", 0, 2, RESULT_INVALID_ARGUMENT},
      {"axis 1 with one", 1, 1, RESULT_INVALID_ARGUMENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    attachAxes(c.numAxis);
    double out = 7.0;
    EXPECT_EQ(CKestrimGyroscope_getAngularRate(gyro, c.axis, &out), c.expected);
    EXPECT_EQ(CKestrimGyroscope_getAngularRateChangeTrigger(gyro, c.axis, &out), c.expected);
    if (c.expected != RESULT_OK) {
      EXPECT_EQ(out, 7.0);
    }
    EXPECT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(gyro, c.axis, 1.0), c.expected);
  }
  // A refused set stored nothing anywhere.
  attachAxes(3);
  double trigger = -1.0;
  ASSERT_EQ(CKestrimGyroscope_getAngularRateChangeTrigger(gyro, 0, &trigger), RESULT_OK);
  EXPECT_EQ(trigger, 1.0);  // from the accepted rows
}

TEST_F(GyroscopeQueries, NullArgumentsAreRefused) {
  attachAxes(3);
  double out = 0.0;
  int count = 0;
  EXPECT_EQ(CKestrimGyroscope_getNumAxis(nullptr, &count), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrimGyroscope_getNumAxis(gyro, nullptr), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrimGyroscope_getAngularRate(nullptr, 0, &out), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrimGyroscope_getAngularRate(gyro, 0, nullptr), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrimGyroscope_getAngularRateChangeTrigger(nullptr, 0, &out),
            RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrimGyroscope_getAngularRateChangeTrigger(gyro, 0, nullptr),
            RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(nullptr, 0, 1.0),
            RESULT_INVALID_ARGUMENT);
  // A null output is refused before the axis is looked at.
  EXPECT_EQ(CKestrimGyroscope_getAngularRate(gyro, 9, nullptr), RESULT_INVALID_ARGUMENT);
}

TEST_F(GyroscopeQueries, GettersReportWhatTheRecordHolds) {
  int count = -1;
  ASSERT_EQ(CKestrimGyroscope_getNumAxis(gyro, &count), RESULT_OK);
  EXPECT_EQ(count, 0);

  attachAxes(3);
  gyro->generic.deviceId = GYROSCOPE_DECODED_DEVICE_ID;
  gyro->generic.deviceVersion = 100;
  ASSERT_EQ(CKestrimGyroscope_getNumAxis(gyro, &count), RESULT_OK);
  EXPECT_EQ(count, 3);
  double rate = -1.0;
  ASSERT_EQ(CKestrimGyroscope_getAngularRate(gyro, 0, &rate), RESULT_OK);
  EXPECT_EQ(rate, 0.0);  // before any packet

  // Raw 0x8000 + 196.605 * 2 on axis 0 is close to 2.0; axis 2 at raw 0.
  const unsigned char packet[6] = {0x89, 0x81, 0x00, 0x80, 0x00, 0x00};
  ASSERT_EQ(CKestrimGyroscope_dataInput(&gyro->generic, packet), RESULT_OK);
  ASSERT_EQ(CKestrimGyroscope_getAngularRate(gyro, 0, &rate), RESULT_OK);
  EXPECT_DOUBLE_EQ(rate, (0x8189 - 32768) / 196.605);
  ASSERT_EQ(CKestrimGyroscope_getAngularRate(gyro, 1, &rate), RESULT_OK);
  EXPECT_EQ(rate, 0.0);
  ASSERT_EQ(CKestrimGyroscope_getAngularRate(gyro, 2, &rate), RESULT_OK);
  EXPECT_DOUBLE_EQ(rate, -32768 / 196.605);
}

// The application sets triggers while the core's thread decodes packets and
// compares against them; neither side takes a lock, so every access must be
// whole (the thread-sanitizer build checks this).
TEST_F(GyroscopeQueries, TriggerSetWhileDecodingIsNeverTorn) {
  attachAxes(3);
  gyro->generic.deviceId = GYROSCOPE_DECODED_DEVICE_ID;
  gyro->generic.deviceVersion = 100;
  std::atomic<bool> stop{false};
  std::thread core([&] {
    unsigned char packet[6] = {0x00, 0x80, 0x00, 0x80, 0x00, 0x80};
    for (unsigned i = 0; !stop.load(); ++i) {
      packet[2] = static_cast<unsigned char>(i);
      CKestrimGyroscope_dataInput(&gyro->generic, packet);
    }
  });
  const double a = 1.0 / 3.0, b = -12345.678;
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(gyro, 1, (i & 1) ? a : b), RESULT_OK);
    double read = 0.0;
    ASSERT_EQ(CKestrimGyroscope_getAngularRateChangeTrigger(gyro, 1, &read), RESULT_OK);
    ASSERT_TRUE(read == a || read == b);
  }
  stop = true;
  core.join();
}

}  // namespace
