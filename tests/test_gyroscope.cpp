// SPDX-License-Identifier: MIT
// The gyroscope record: creation defaults, the get-packet callback, decoding
// and the rate-change event rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "ckestrimgyroscope.h"

namespace {

// Feeds hand-built packets straight into a gyroscope record's data callback, with no board or open
// connection, and checks what the record stores and reports. The fixture creates a record and
// fills in the identity that decoding depends on; raw builds a packet and feed hands it over. The
// rate-change handler runs inside that call, so a test can look at the events as soon as feed
// returns. Rates, triggers and last-reported references live in the record and carry over from one
// packet to the next, so looped cases reset what they depend on.
struct Event {
  CKestrimGyroscopeHandle device;
  void *context;
  int axis;
  double rate;
};

// The context must be the address of a vector of Event that outlives the handler's registration.
// The append takes no lock, so this handler suits only tests that feed from a single thread.
int recordEvent(CKestrimGyroscopeHandle device, void *context, int axis, double rate) {
  auto *events = static_cast<std::vector<Event> *>(context);
  events->push_back({device, context, axis, rate});
  return 0;
}

// A gyroscope record as the core leaves it after identifying a board.
class Gyroscope : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
    gyro->generic.deviceId = GYROSCOPE_DECODED_DEVICE_ID;
    // Must stay below 200, from which version on packets are not decoded and all rates read 0.0.
    gyro->generic.deviceVersion = 100;
    gyro->numAxis = 3;
  }
  void TearDown() override { EXPECT_EQ(CKestrim_delete(&gyro->generic), RESULT_OK); }

  // A failed ASSERT in here returns from listen only; the calling test carries on without a
  // handler.
  void listen() {
    ASSERT_EQ(CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, recordEvent, &events),
              RESULT_OK);
  }
  // The data callback is given no length, so the packet must hold all six bytes, two for each
  // axis. Taking the vector by value gives the callback a writable buffer of its own.
  int feed(std::vector<unsigned char> packet) {
    return CKestrimGyroscope_dataInput(&gyro->generic, packet.data());
  }
  // Splits each value into low byte, then high byte: 0x8001 becomes 0x01, 0x80. Values must lie
  // within 0 to 0xffff, as higher bits are dropped by the casts.
  static std::vector<unsigned char> raw(int a0, int a1, int a2) {
    return {static_cast<unsigned char>(a0 & 0xff), static_cast<unsigned char>(a0 >> 8),
            static_cast<unsigned char>(a1 & 0xff), static_cast<unsigned char>(a1 >> 8),
            static_cast<unsigned char>(a2 & 0xff), static_cast<unsigned char>(a2 >> 8)};
  }

  CKestrimGyroscopeHandle gyro = nullptr;
  std::vector<Event> events;
};

TEST(GyroscopeCreate, FreshRecordHasItsDefaults) {
  CKestrimGyroscopeHandle gyro = nullptr;
  ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
  ASSERT_NE(gyro, nullptr);
  // The generic part must stay at the very start of the record, so that a pointer to one is also a
  // pointer to the other.
  EXPECT_EQ(static_cast<void *>(gyro), static_cast<void *>(&gyro->generic));
  EXPECT_EQ(gyro->numAxis, 0);
  EXPECT_EQ(gyro->generic.deviceClass, GYROSCOPE_DEVICE_CLASS);
  EXPECT_EQ(gyro->generic.networkInfo, nullptr);
  EXPECT_EQ(gyro->fptrAngularRateChange, nullptr);
  EXPECT_EQ(gyro->outputPacketLen, 0u);
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_EQ(gyro->angularRate[axis], 0.0);
    EXPECT_EQ(gyro->angularRateChangeTrigger[axis], 0.0);
    EXPECT_EQ(gyro->angularRateLastReported[axis], 0.0);
  }
  EXPECT_EQ(gyro->generic.fptrInit, &CKestrimGyroscope_initAfterOpen);
  EXPECT_EQ(gyro->generic.fptrData, &CKestrimGyroscope_dataInput);
  EXPECT_NE(gyro->generic.fptrGetPacket, nullptr);
  EXPECT_TRUE(gyro->generic.genericLockA.initialised && gyro->generic.genericLockB.initialised &&
              gyro->generic.outputLock.initialised);
  EXPECT_TRUE(gyro->generic.genericEventA.initialised && gyro->generic.genericEventB.initialised);
  // Starts at -1 so that the 0 expected below proves the call wrote a status.
  int status = -1;
  EXPECT_EQ(CKestrim_getDeviceStatus(&gyro->generic, &status), RESULT_OK);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(CKestrim_delete(&gyro->generic), RESULT_OK);
}

TEST(GyroscopeCreate, NullArgumentsAreRefused) {
  EXPECT_EQ(CKestrimGyroscope_create(nullptr), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrim_delete(nullptr), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrimGyroscope_set_OnAngularRateChange_Handler(nullptr, recordEvent, nullptr),
            RESULT_INVALID_ARGUMENT);
  // A valid packet, so that the null handle is the only reason for the refusal.
  unsigned char packet[6] = {};
  EXPECT_EQ(CKestrimGyroscope_dataInput(nullptr, packet), RESULT_INVALID_ARGUMENT);
}

TEST_F(Gyroscope, InitChangesNothing) {
  // Non-zero values, so that an init which reset these fields would show up in the byte
  // comparison.
  gyro->angularRate[1] = 4.0;
  gyro->angularRateChangeTrigger[2] = 1.5;
  gyro->angularRateLastReported[0] = -2.0;
  std::vector<unsigned char> before(sizeof *gyro);
  std::memcpy(before.data(), static_cast<void *>(gyro), sizeof *gyro);
  EXPECT_EQ(gyro->generic.fptrInit(&gyro->generic), RESULT_OK);
  EXPECT_EQ(std::memcmp(before.data(), static_cast<void *>(gyro), sizeof *gyro), 0);
}

// The length is read as the buffer's capacity and written as the number of bytes copied. With
// nothing pending, even a capacity of 0 succeeds.
TEST_F(Gyroscope, GetPacketHonoursTheCapacity) {
  unsigned char buffer[8] = {};
  unsigned int length = 0;
  EXPECT_EQ(gyro->generic.fptrGetPacket(&gyro->generic, buffer, &length), RESULT_OK);
  EXPECT_EQ(length, 0u);

  const unsigned char pending[5] = {1, 2, 3, 4, 5};
  std::memcpy(gyro->outputPacket, pending, sizeof pending);
  gyro->outputPacketLen = 5;
  // One byte short of the five pending. The refusal must leave both the length and the pending
  // packet untouched, so the caller can retry with a larger buffer, as happens next.
  length = 4;
  EXPECT_EQ(gyro->generic.fptrGetPacket(&gyro->generic, buffer, &length), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(gyro->outputPacketLen, 5u);

  length = 8;
  EXPECT_EQ(gyro->generic.fptrGetPacket(&gyro->generic, buffer, &length), RESULT_OK);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(std::memcmp(buffer, pending, 5), 0);
  // A successful copy uses up the pending packet.
  EXPECT_EQ(gyro->outputPacketLen, 0u);
}

struct DecodeCase {
  const char *name;
  std::vector<unsigned char> packet;
  double rates[3];
};

TEST_F(Gyroscope, DecodesEachAxisLowByteFirst) {
  const double step = 1.0 / GYROSCOPE_RATE_SCALE;
  // A rate is the 16-bit value less 0x8000, divided by the scale. Bytes 0x00, 0x81 make 0x8100,
  // which is 256 steps above the zero point.
  const DecodeCase cases[] = {
      {"zero point", {0x00, 0x80, 0x00, 0x80, 0x00, 0x80}, {0.0, 0.0, 0.0}},
      {"one step on axis 0", {0x01, 0x80, 0x00, 0x80, 0x00, 0x80}, {step, 0.0, 0.0}},
      {"one step on axis 1", {0x00, 0x80, 0x01, 0x80, 0x00, 0x80}, {0.0, step, 0.0}},
      {"high byte on axis 2", {0x00, 0x80, 0x00, 0x80, 0x00, 0x81}, {0.0, 0.0, 256 * step}},
      {"raw 0 and 65535", {0x00, 0x00, 0xff, 0xff, 0x00, 0x80}, {-32768 * step, 32767 * step, 0.0}},
  };
  for (const DecodeCase &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(feed(c.packet), RESULT_OK);
    for (int axis = 0; axis < 3; ++axis) EXPECT_DOUBLE_EQ(gyro->angularRate[axis], c.rates[axis]);
  }
  // The table is built from the scale constant itself, so only these literal figures would notice
  // a change to it.
  EXPECT_NEAR(-32768 * step, -166.669, 0.001);
  EXPECT_NEAR(32767 * step, 166.664, 0.001);
}

TEST_F(Gyroscope, FirstPacketRaisesOneEventPerMovedAxis) {
  listen();
  feed(raw(0x8000, 0x8000, 0x8000));
  EXPECT_TRUE(events.empty());

  feed(raw(0x8001, 0x8000, 0x8000));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].device, gyro);
  EXPECT_EQ(events[0].context, &events);
  EXPECT_EQ(events[0].axis, 0);
  EXPECT_NEAR(events[0].rate, 0.0050863, 1e-7);
}

TEST_F(Gyroscope, EventsComeInAxisOrderAfterEveryRateIsStored) {
  // Static because the handler must convert to a plain function pointer, which a lambda with
  // captures cannot do.
  static double seenAxis2;
  auto handler = [](CKestrimGyroscopeHandle device, void *context, int axis, double rate) {
    // Axis 0 is reported first. If rates were stored one axis at a time between events, axis 2
    // would still read 0.0 here.
    if (axis == 0) seenAxis2 = device->angularRate[2];
    return recordEvent(device, context, axis, rate);
  };
  ASSERT_EQ(CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, handler, &events), RESULT_OK);
  feed(raw(0x9000, 0x7000, 0xa000));
  ASSERT_EQ(events.size(), 3u);
  for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(events[axis].axis, axis);
  EXPECT_EQ(seenAxis2, gyro->angularRate[2]);
}

// An event needs the distance from the last reported rate to be strictly greater than the trigger.
// An unchanged rate therefore passes a trigger of -1.0 but not 0.0, and no comparison with NaN is
// true.
TEST_F(Gyroscope, TriggerRules) {
  listen();
  struct Case {
    const char *name;
    double trigger;
    int first, second;  // raw values of axis 0, fed in turn
    size_t eventsAfterSecond;
  };
  // Ten raw steps, computed the way the decoder computes it.
  const double tenSteps = static_cast<double>(10) / GYROSCOPE_RATE_SCALE;
  // With 11 steps against a trigger of ten, the first packet fires and moves the reference to 11;
  // the second then differs by 0, leaving one event.
  const Case cases[] = {
      {"same packet twice", 0.0, 0x8100, 0x8100, 1},
      {"negative trigger fires on every packet", -1.0, 0x8100, 0x8100, 2},
      {"change equal to the trigger is not enough", tenSteps, 0x8000 + 10, 0x8000 + 10, 0},
      {"change past the trigger fires", tenSteps, 0x8000 + 11, 0x8000 + 11, 1},
      {"NaN trigger never fires", std::numeric_limits<double>::quiet_NaN(), 0x9000, 0x7000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one record, so the reference left by the previous case must go back to zero
    // first.
    gyro->angularRateLastReported[0] = 0.0;
    gyro->angularRateChangeTrigger[0] = c.trigger;
    events.clear();
    feed(raw(c.first, 0x8000, 0x8000));
    feed(raw(c.second, 0x8000, 0x8000));
    EXPECT_EQ(events.size(), c.eventsAfterSecond);
  }
}

TEST_F(Gyroscope, ReferenceMovesOnlyOnAnEvent) {
  const double step = 1.0 / GYROSCOPE_RATE_SCALE;
  // Half a step away from any reachable change, so rounding cannot decide the outcome. Steps 1 and
  // 2 stay below it, 3 fires and becomes the reference, 4 and 5 are again too close, and 6 fires.
  gyro->angularRateChangeTrigger[0] = 2.5 * step;
  listen();
  // Slow drift: one step a packet raises an event once three have built up.
  for (int raw0 = 0x8001; raw0 <= 0x8006; ++raw0) feed(raw(raw0, 0x8000, 0x8000));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_DOUBLE_EQ(events[0].rate, 3 * step);
  EXPECT_DOUBLE_EQ(events[1].rate, 6 * step);
  EXPECT_DOUBLE_EQ(gyro->angularRateLastReported[0], 6 * step);
}

// The reference follows the rates even when nobody listens, so a handler set later is not told of
// a change that came before it.
TEST_F(Gyroscope, ReferenceMovesWithNoHandler) {
  feed(raw(0x8100, 0x7f00, 0x8000));
  EXPECT_DOUBLE_EQ(gyro->angularRateLastReported[0], 256 / GYROSCOPE_RATE_SCALE);
  EXPECT_DOUBLE_EQ(gyro->angularRateLastReported[1], -256 / GYROSCOPE_RATE_SCALE);
  EXPECT_EQ(gyro->angularRateLastReported[2], 0.0);
}

TEST_F(Gyroscope, RemovedHandlerIsNotCalled) {
  listen();
  ASSERT_EQ(CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, nullptr, nullptr), RESULT_OK);
  feed(raw(0x9000, 0x9000, 0x9000));
  EXPECT_TRUE(events.empty());
}

TEST_F(Gyroscope, UndecodedBoardsReadZeroRates) {
  struct Case {
    const char *name;
    uint16_t deviceId;
    int32_t version;
    bool decoded;
  };
  const Case cases[] = {
      {"version 199 decodes", 40, 199, true},
      {"version 200 does not", 40, 200, false},
      {"another device id does not", 41, 100, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gyro->generic.deviceId = c.deviceId;
    gyro->generic.deviceVersion = c.version;
    gyro->angularRateLastReported[0] = 1.0;  // a report is outstanding on axis 0
    gyro->angularRateLastReported[1] = 0.0;
    gyro->angularRateLastReported[2] = 0.0;
    events.clear();
    listen();
    // The zero-point packet gives 0.0 when decoded, and an undecoded board stores 0.0 whatever it
    // holds, so the same expectations fit all three cases.
    ASSERT_EQ(feed(raw(0x8000, 0x8000, 0x8000)), RESULT_OK);
    for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(gyro->angularRate[axis], 0.0);
    // Only axis 0 had a non-zero last report, so only it moves back to 0.0.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].axis, 0);
    // The trigger rule also runs for undecoded boards: falling from 1.0 to 0.0 exceeds the default
    // trigger of 0.0.
    EXPECT_EQ(events[0].rate, 0.0);
  }
}

TEST_F(Gyroscope, UndecodedBoardsDoNotReadThePacket) {
  gyro->generic.deviceVersion = 200;
  // A null packet makes any read of it fail visibly.
  EXPECT_EQ(CKestrimGyroscope_dataInput(&gyro->generic, nullptr), RESULT_OK);
}

// Rates, triggers and handler fields are shared between the core's thread and
// application threads without a lock; ThreadSanitizer checks every access is
// whole.
TEST_F(Gyroscope, ConcurrentReadersAndWritersAreRaceFree) {
  std::atomic<bool> stop{false};
  std::atomic<long> delivered{0};
  static std::atomic<long> handled;
  // The static outlives a single run of the test, so it is reset for repeated runs.
  handled = 0;
  AngularRateChangeHandler count = [](CKestrimGyroscopeHandle, void *, int, double) {
    handled.fetch_add(1, std::memory_order_relaxed);
    return 0;
  };
  std::thread feeder([&] {
    for (int i = 0; !stop.load(); ++i) {
      // The masks keep every value near the zero point and within 16 bits: axis 1, for example,
      // runs from 0x8000 down to 0x7f81.
      feed(raw(0x8000 + (i & 0xff), 0x8000 - (i & 0x7f), 0x8000 + (i & 0x3f)));
      delivered.fetch_add(1);
    }
  });
  std::vector<std::thread> apps;
  for (int t = 0; t < 3; ++t) {
    apps.emplace_back([&, t] {
      // On a loaded machine the feeder may start late: the readers overlap it
      // only once it runs.
      while (delivered.load() == 0) std::this_thread::yield();
      for (int i = 0; i < 20000; ++i) {
        double value = 0.0;
        // The thread number doubles as the axis, so each thread shares its rate and trigger with
        // the feeder alone, while all three compete for the handler fields.
        EXPECT_EQ(CKestrimGyroscope_getAngularRate(gyro, t, &value), RESULT_OK);
        EXPECT_TRUE(std::isfinite(value));
        EXPECT_EQ(CKestrimGyroscope_getAngularRateChangeTrigger(gyro, t, &value), RESULT_OK);
        // The trigger is a plain double in the record, so the store goes through atomic_ref to
        // keep it whole while the feeder reads it.
        std::atomic_ref(gyro->angularRateChangeTrigger[t])
            .store((i % 4) * 0.01, std::memory_order_relaxed);
        CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, (i & 1) ? count : nullptr, nullptr);
      }
    });
  }
  // The readers must finish before the feeder is stopped: they wait for its first packet and need
  // it running to overlap with. Both joins come before TearDown deletes the record.
  for (auto &app : apps) app.join();
  stop = true;
  feeder.join();
  EXPECT_GT(delivered.load(), 0);
}

}  // namespace
