// SPDX-License-Identifier: MIT
// A board's state as the server shows it to readers: its identity, its
// counts and every current value, read at one moment, and its JSON form.
//
// The JSON is one object, for example for a PortBank:
//   {"path":"/KCK/KestrimPortBank/1000","type":"KestrimPortBank","serial":1000,
//    "class":"PortBank","deviceClass":7,"deviceId":1,"version":100,"attached":true,
//    "counts":{"inputs":2,"outputs":2,"sensors":1},
//    "inputs":[0,1],"outputs":[1,0],"sensors":[512],"time":1718000000123}
// and for a gyroscope "class":"Gyroscope", "counts":{"axes":3}, "rates":[...]
// and "triggers":[...] in place of the PortBank's values. "time" is when the
// values were read, in milliseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/device_attach.h"
#include "kestrim21.h"

struct BoardState {
  BoardDescriptor descriptor{};
  std::string path;  // "/KCK/<type>/<serial>"
  bool attached = false;
  std::vector<int> inputs, outputs, sensors;  // PortBank
  std::vector<double> rates, triggers;        // gyroscope
  int64_t timeMs = 0;
};

// Reads the values of the board a handle holds; the identity comes from
// descriptor, which the caller took at attach.
void readBoardState(CKestrimHandle handle, const BoardDescriptor &descriptor,
                    const std::string &path, BoardState *state);

std::string boardStateJson(const BoardState &state);
