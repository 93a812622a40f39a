// SPDX-License-Identifier: MIT
// The PortBank class against a simulated board: counts, output commands and
// their echoed change events, input and sensor events, argument checks.
#include <gtest/gtest.h>

#include <string>

#include "kestrim21.h"
#include "kestrim_sim.h"

namespace {

using namespace std::chrono_literals;

// Drives the PortBank C API against a simulated board and compares what its getters and change
// events report. The handlers turn each event into a line such as "output 0 1" (kind, index,
// value) and add it to the EventLog passed as context. A test starts the simulator first and then
// calls open, which hooks up one log per kind and waits for attachment; after that it sends
// commands and waits on the logs, since events arrive on their own time.
int logChange(CKestrimPortBankHandle, void *context, int index, int value, const char *what) {
  static_cast<EventLog *>(context)->add(std::string(what) + " " + std::to_string(index) + " " +
                                        std::to_string(value));
  return 0;
}
// The handler signature carries no kind of event, so each kind has its own function that adds the
// word.
int onOutput(CKestrimPortBankHandle d, void *c, int i, int v) {
  return logChange(d, c, i, v, "output");
}
int onInput(CKestrimPortBankHandle d, void *c, int i, int v) {
  return logChange(d, c, i, v, "input");
}
int onSensor(CKestrimPortBankHandle d, void *c, int i, int v) {
  return logChange(d, c, i, v, "sensor");
}

class PortBankTest : public KestrimSimTest {
 protected:
  // Handlers are set before the handle is opened, so changes reported right at attachment are
  // logged too. The wait then lets a test use counts and commands at once.
  void open(int serial) {
    ASSERT_EQ(CKestrimPortBank_create(&bank_), RESULT_OK);
    CKestrimPortBank_set_OnOutputChange_Handler(bank_, onOutput, &outputs_);
    CKestrimPortBank_set_OnInputChange_Handler(bank_, onInput, &inputs_);
    CKestrimPortBank_set_OnSensorChange_Handler(bank_, onSensor, &sensors_);
    ASSERT_EQ(CKestrim_open(asHandle(bank_), serial), RESULT_OK);
    ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank_), 5000), RESULT_OK);
  }
  void TearDown() override {
    // Deleted while the logs still exist, since the handlers write into them. The handle is null
    // if a test failed before creating it.
    if (bank_ != nullptr) CKestrim_delete(asHandle(bank_));
    KestrimSimTest::TearDown();
  }

  CKestrimPortBankHandle bank_ = nullptr;
  // One log per kind, so a test can compare the full list of output events without input or sensor
  // changes mixed in.
  EventLog outputs_, inputs_, sensors_;
};

// The three counts differ, so a getter that returned another one's count would be noticed.
TEST_F(PortBankTest, CountsComeFromTheBoard) {
  startSim({"portbank", "--serial", "1000", "--inputs", "4", "--outputs", "6", "--sensors", "2"});
  open(1000);
  int inputs = 0, outputs = 0, sensors = 0;
  EXPECT_EQ(CKestrimPortBank_getNumInputs(bank_, &inputs), RESULT_OK);
  EXPECT_EQ(CKestrimPortBank_getNumOutputs(bank_, &outputs), RESULT_OK);
  EXPECT_EQ(CKestrimPortBank_getNumSensors(bank_, &sensors), RESULT_OK);
  EXPECT_EQ(inputs, 4);
  EXPECT_EQ(outputs, 6);
  EXPECT_EQ(sensors, 2);
  const char *type = nullptr;
  EXPECT_EQ(CKestrim_getDeviceType(asHandle(bank_), &type), RESULT_OK);
  EXPECT_STREQ(type, "KestrimPortBank");
}

// Output 0 on, on again, off, on, off: the board echoes each command, and
// only real changes raise events.
TEST_F(PortBankTest, OutputCommandsRaiseOneEventPerChange) {
  startSim({"portbank", "--serial", "1000", "--change-ms", "0"});
  open(1000);
  EXPECT_EQ(CKestrimPortBank_setOutputState(bank_, 0, 1), RESULT_OK);
  EXPECT_EQ(CKestrimPortBank_setOutputState(bank_, 0, 1), RESULT_OK);
  // Two commands were sent but one event is awaited; a second "output 0 1" from the repeat would
  // show up in the full comparison below.
  ASSERT_TRUE(outputs_.waitForCount("output 0 1", 1));
  EXPECT_EQ(CKestrimPortBank_setOutputState(bank_, 0, 0), RESULT_OK);
  ASSERT_TRUE(outputs_.waitForCount("output 0 0", 1));
  EXPECT_EQ(CKestrimPortBank_setOutputState(bank_, 0, 1), RESULT_OK);
  EXPECT_EQ(CKestrimPortBank_setOutputState(bank_, 0, 0), RESULT_OK);
  // Waits for the second "off", as the first is already in the log and would satisfy a count of
  // one.
  ASSERT_TRUE(outputs_.waitForCount("output 0 0", 2));
  // Gives a surplus event time to arrive, because the waits above end as soon as enough have come.
  std::this_thread::sleep_for(100ms);
  // Five commands give four events: the repeated "on" changes nothing.
  const std::vector<std::string> expected{"output 0 1", "output 0 0", "output 0 1", "output 0 0"};
  EXPECT_EQ(outputs_.events(), expected);
  int state = -1;
  EXPECT_EQ(CKestrimPortBank_getOutputState(bank_, 0, &state), RESULT_OK);
  EXPECT_EQ(state, 0);
}

TEST_F(PortBankTest, InputsAndSensorsChangeOverTime) {
  startSim({"portbank", "--serial", "1000", "--change-ms", "20"});
  open(1000);
  // Several events are awaited, so one report of the state at attachment is not enough to pass.
  ASSERT_TRUE(inputs_.waitFor([](const auto &e) { return e.size() >= 6; }));
  ASSERT_TRUE(sensors_.waitFor([](const auto &e) { return e.size() >= 6; }));
  int value = -1;
  EXPECT_EQ(CKestrimPortBank_getSensorValue(bank_, 0, &value), RESULT_OK);
  EXPECT_GE(value, 0);
  EXPECT_EQ(CKestrimPortBank_getInputState(bank_, 0, &value), RESULT_OK);
  EXPECT_TRUE(value == 0 || value == 1);
}

TEST_F(PortBankTest, ArgumentsAreChecked) {
  CKestrimPortBankHandle closed = nullptr;
  ASSERT_EQ(CKestrimPortBank_create(&closed), RESULT_OK);
  // Valid arguments on a handle that was never opened give the attachment error, not the argument
  // error.
  EXPECT_EQ(CKestrimPortBank_setOutputState(closed, 0, 1), RESULT_NOT_ATTACHED);
  CKestrim_delete(asHandle(closed));

  startSim({"portbank", "--serial", "1000", "--outputs", "4", "--change-ms", "0"});
  // With the board attached, a refusal below cannot be blamed on a missing attachment. Four
  // outputs make 0 to 3 the valid indexes.
  open(1000);
  int value = 0;
  // The calls run while the array is being filled, in the order written; the loop afterwards only
  // compares their results. Input index 8 has to stay past the simulator's default input count, as
  // no --inputs is given.
  struct Case {
    const char *name;
    int result;
  } const cases[] = {
      {"index -1", CKestrimPortBank_setOutputState(bank_, -1, 1)},
      {"index past the outputs", CKestrimPortBank_setOutputState(bank_, 4, 1)},
      {"state 2", CKestrimPortBank_setOutputState(bank_, 0, 2)},
      {"state -1", CKestrimPortBank_setOutputState(bank_, 0, -1)},
      {"null handle", CKestrimPortBank_setOutputState(nullptr, 0, 1)},
      {"input index past", CKestrimPortBank_getInputState(bank_, 8, &value)},
      {"output index past", CKestrimPortBank_getOutputState(bank_, 4, &value)},
      {"sensor index -1", CKestrimPortBank_getSensorValue(bank_, -1, &value)},
      {"null state", CKestrimPortBank_getInputState(bank_, 0, nullptr)},
      {"null count", CKestrimPortBank_getNumInputs(bank_, nullptr)},
      {"null handle count", CKestrimPortBank_getNumSensors(nullptr, &value)},
      {"null handler handle",
       CKestrimPortBank_set_OnInputChange_Handler(nullptr, onInput, nullptr)},
      {"null create", CKestrimPortBank_create(nullptr)},
  };
  for (const Case &c : cases) EXPECT_EQ(c.result, RESULT_INVALID_ARGUMENT) << c.name;
  // The highest valid index, next to the refused 4, still works after all the refused calls, and
  // its event shows that the command reached the board.
  EXPECT_EQ(CKestrimPortBank_setOutputState(bank_, 3, 1), RESULT_OK);
  ASSERT_TRUE(outputs_.waitForCount("output 3 1", 1));
}

}  // namespace
