// SPDX-License-Identifier: MIT
// A gyroscope board replaying a packet file: the record's stored rates and
// its rate-change events follow the packets in order, on every connection.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "kestrim21.h"
#include "kestrim_sim.h"

namespace {

constexpr double SCALE = 196.605;

int logRate(CKestrimGyroscopeHandle, void *context, int axis, double rate) {
  char text[64];
  std::snprintf(text, sizeof text, "%d %.4f", axis, rate);
  static_cast<EventLog *>(context)->add(text);
  return 0;
}

class GyroscopeLocalTest : public KestrimSimTest {};

TEST_F(GyroscopeLocalTest, PacketFileArrivesAsRatesAndEvents) {
  const std::string file = runtimeDir() + "/packets.txt";
  std::ofstream(file) << "# axis 0 one step up\n"
                         "018000800080\n"
                         "\n"
                         "018000800080\n"
                         "  0080FF7F0080  \n"
                         "00000000ffff\n";
  startSim({"gyroscope", "--serial", "42", "--packets", file, "--rate", "1000"});

  EventLog log;
  CKestrimGyroscopeHandle gyro = nullptr;
  ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
  CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, logRate, &log);
  ASSERT_EQ(CKestrim_open(asHandle(gyro), 42), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 5000), RESULT_OK);

  // The repeated packet raises nothing; 0x7fff is one step below zero.
  const std::vector<std::string> expected{"0 0.0051",    "0 0.0000",    "1 -0.0051",
                                          "0 -166.6692", "1 -166.6692", "2 166.6641"};
  ASSERT_TRUE(log.waitFor([&](const auto &e) { return e.size() >= expected.size(); }));
  EXPECT_EQ(log.events(), expected);
  double rate = 0;
  ASSERT_EQ(CKestrimGyroscope_getAngularRate(gyro, 0, &rate), RESULT_OK);
  EXPECT_DOUBLE_EQ(rate, -32768 / SCALE);
  ASSERT_EQ(CKestrimGyroscope_getAngularRate(gyro, 2, &rate), RESULT_OK);
  EXPECT_DOUBLE_EQ(rate, 32767 / SCALE);

  // A new connection gets the file again from its first packet.
  CKestrim_close(asHandle(gyro));
  log.clear();
  ASSERT_EQ(CKestrim_open(asHandle(gyro), 42), RESULT_OK);
  ASSERT_TRUE(log.waitFor([](const auto &e) { return e.size() >= 7; }));
  EXPECT_EQ(log.events().front(), "0 0.0051");
  CKestrim_delete(asHandle(gyro));
}

}  // namespace
