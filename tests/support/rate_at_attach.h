// SPDX-License-Identifier: MIT
// A gyroscope whose state is known: a replay file of one packet (axis 0 raw
// 0x8010, the others at rest) for kestrim-sim --packets, and an attach
// handler that reads axis 0's rate inside the handler.
#pragma once

#include <atomic>
#include <fstream>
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
