// SPDX-License-Identifier: MIT
// The simulator's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SimOptions {
  int deviceClass = 0;
  int serial = -1;
  int count = 1;
  int version = 100;
  int deviceId = -1;     // -1: the class's default
  std::string typeName;  // empty: the class's default
  std::string boardDir;  // empty: the library's own lookup
  // PortBank
  int inputs = 8;
  int outputs = 8;
  int sensors = 8;
  int changeMs = 300;  // 0: inputs and sensors never change by themselves
  // --inputs-fixed: the inputs, bit i for input i, stay at this pattern
  // while sensors still move.
  bool inputsFixed = false;
  uint32_t fixedInputs = 0;
  // Gyroscope
  int axes = 3;
  int rate = 125;  // packets a second; 0 as fast as the client reads
  std::vector<std::vector<unsigned char>> packets;
  bool replay = false;
  // Misbehaviour for fault tests.
  std::string malformed;  // "", descriptor, kind, short, oversized
  bool silent = false;
  bool noState = false;  // describe the board but send no state after it
};

// Fills options from argv. Returns 0 to run, 1 after printing the help, or
// -1 after writing a one-line message to standard error.
int parseSimOptions(int argc, char **argv, SimOptions *options);
