// SPDX-License-Identifier: MIT
// A gyroscope whose state is known: a replay file of one packet (axis 0 raw
// 0x8010, the others at rest) for kestrim-sim --packets, and an attach
// handler that reads axis 0's rate inside the handler.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>

#include "kestrim21.h"

// The rate of axis 0 that the replay's packet gives.
inline constexpr double ONE_PACKET_RATE = 16 / 196.605;

// Writes the replay file in directory; returns its path.
inline std::string writeOnePacketReplay(const std::string &directory) {
  const std::string path = directory + "/packets";
  std::ofstream(path) << "108000800080\n";
  return path;
}

struct RateAtAttach {
  std::atomic<double> rate{-1.0};
  static int onAttach(CKestrimHandle device, void *context) {
    double value = -2.0;
    CKestrimGyroscope_getAngularRate(reinterpret_cast<CKestrimGyroscopeHandle>(device), 0, &value);
    static_cast<RateAtAttach *>(context)->rate = value;
    return 0;
  }
};

// Opens a new gyroscope with open, waits up to milliseconds for it, and
// checks that axis 0 held the replay's rate in the attach handler and after
// the wait; the handle is deleted however the checks go.
inline void expectOnePacketRateAtAttach(const std::function<int(CKestrimHandle)> &open,
                                        int milliseconds) {
  RateAtAttach seen;
  CKestrimGyroscopeHandle gyro = nullptr;
  ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
  auto *handle = reinterpret_cast<CKestrimHandle>(gyro);
  CKestrim_set_OnAttach_Handler(handle, RateAtAttach::onAttach, &seen);
  EXPECT_EQ(open(handle), RESULT_OK);
  EXPECT_EQ(CKestrim_waitForAttachment(handle, milliseconds), RESULT_OK);
  double rate = 0.0;
  EXPECT_EQ(CKestrimGyroscope_getAngularRate(gyro, 0, &rate), RESULT_OK);
  EXPECT_DOUBLE_EQ(rate, ONE_PACKET_RATE);
  EXPECT_DOUBLE_EQ(seen.rate.load(), ONE_PACKET_RATE);
  CKestrim_delete(handle);
}
