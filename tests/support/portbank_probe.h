// SPDX-License-Identifier: MIT
// Watches what a PortBank handle reports about the board at attach: the
// values its getters give inside the attach handler, and every change event,
// marked with whether the attach handler had returned before it.
//
//   PortBankProbe probe;
//   probe.watch(bank);                       // registers the handlers
//   ... open, wait ...
//   EXPECT_EQ(probe.atAttach().inputs, expected.inputs);
//   EXPECT_EQ(PortBankValues::read(bank).inputs, expected.inputs);
#pragma once

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "kestrim21.h"

struct PortBankValues {
  std::vector<int> inputs, outputs, sensors;
  // What the handle's getters say now.
  static PortBankValues read(CKestrimPortBankHandle bank);
  bool operator==(const PortBankValues &other) const = default;
};
// For test failure messages: "inputs 1 0 1 | outputs 0 | sensors 100".
void PrintTo(const PortBankValues &values, std::ostream *out);

class PortBankProbe {
 public:
  void watch(CKestrimPortBankHandle bank);
  void reset();

  int attaches() const;
  PortBankValues atAttach() const;
  // Change events as "input 2=1", "output 0=0", "sensor 3=250".
  std::vector<std::string> events() const;
  // Change events that ran before the attach handler had returned.
  int early() const;
  bool waitForEvents(size_t count) const;

 private:
  static int onAttach(CKestrimHandle device, void *context);
  static int onInput(CKestrimPortBankHandle bank, void *context, int index, int value);
  static int onOutput(CKestrimPortBankHandle bank, void *context, int index, int value);
  static int onSensor(CKestrimPortBankHandle bank, void *context, int index, int value);
  void add(const char *kind, int index, int value);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int attaches_ = 0;
  bool inAttach_ = false;
  PortBankValues atAttach_;
  std::vector<std::string> events_;
  int early_ = 0;
};
