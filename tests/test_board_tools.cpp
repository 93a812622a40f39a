// SPDX-License-Identifier: MIT
// kestrim-mon, kestrim-get, kestrim-set and kestrim-list as a user runs
// them, against kestrim-sim and through a broker: their command lines, what
// they print, and that the JSON they write parses and says what the boards
// sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "ckestrimgyroscope.h"
#include "kestrim21.h"
#include "kestrim_sim.h"
#include "mqtt_probe.h"
#include "network/board_topics.h"
#include "test_certificates.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The programs that the version, help and manual page tests walk through. A tool added here needs
// a page named after it with the ending .1 under packaging/man.
const char *const BOARD_TOOLS[] = {"kestrim-mon",  "kestrim-get", "kestrim-set",
                                   "kestrim-list", "kestrim-sim", "kestrim-server"};

// Splits text at its newlines, which are dropped. A final newline adds no empty line and a last
// line without one still counts, so "a\nb" and "a\nb\n" both give two lines, and empty text gives
// none.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Joins a command line with spaces to label a failing case; nothing is quoted, so it is for
// reading and not for running.
std::string joined(const std::vector<std::string> &args) {
  std::string text;
  for (const std::string &arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// Whether a line that starts with prefix comes within timeout.
bool sees(SimProcess &process, const std::string &prefix, std::chrono::milliseconds timeout = 10s) {
  // waitLine gives an empty string when no such line came in time.
  return !process.waitLine(prefix, timeout).empty();
}

// Runs the tools as separate processes in the runtime directory where the base class starts its
// simulated boards, which is how they find each other. Tests that go over the network also start
// the broker and a server that publishes those boards. server_ is declared after broker_ and is
// therefore destroyed before it.
class BoardToolsTest : public KestrimSimTest {
 protected:
  // Runs a tool to its end and returns its status and both outputs. argv is taken by value because
  // its first element, the bare tool name, is replaced by the full path; the caller's copy keeps
  // the bare name for comparing with messages. argv must not be empty.
  ProgramResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout = 20s) {
    argv[0] = binPath(argv[0]);
    return runProgram(argv, runtimeDir(), timeout);
  }
  // A tool that runs until stopped; its lines are read as they come.
  std::unique_ptr<SimProcess> start(std::vector<std::string> argv) {
    argv[0] = binPath(argv[0]);
    std::string error;
    auto process = SimProcess::start(argv, runtimeDir(), "", &error);
    // An ASSERT cannot be used in a function that returns a value, so a failed start is recorded
    // here and the caller has to check for null before using the process.
    EXPECT_NE(process, nullptr) << error;
    return process;
  }
  // Starts a broker and kestrim-server publishing this test's boards.
  void startServer() {
    // The broker comes first, because the server is given its address on the command line and that
    // address contains the broker's port.
    ASSERT_TRUE(broker_.start(BrokerConfig{})) << broker_.error();
    std::string error;
    server_ = SimProcess::start({binPath("kestrim-server"), "--broker", brokerAddress()},
                                runtimeDir(), "ready", &error);
    ASSERT_NE(server_, nullptr) << error;
  }
  // Read this after the broker has started, as it asks the broker for its port.
  std::string brokerAddress() const { return "127.0.0.1:" + std::to_string(broker_.port()); }

  Broker broker_;
  std::unique_ptr<SimProcess> server_;
};

TEST_F(BoardToolsTest, EveryToolShowsTheLibraryVersionAndItsHelp) {
  for (const char *tool : BOARD_TOOLS) {
    SCOPED_TRACE(tool);
    const ProgramResult version = run({tool, "--version"});
    EXPECT_EQ(version.status, 0);
    // kestrim-list also says how the library reads local boards.
    const std::string detail = std::string(tool) == "kestrim-list"
                                   ? std::string("local I/O: ") + CKestrim_getLocalIoMethod() + "\n"
                                   : "";
    EXPECT_EQ(version.out, std::string(tool) + " " + KESTRIM_VERSION + "\n" + detail);
    EXPECT_EQ(version.out, std::string(tool) + " " + CKestrim_getLibraryVersion() + "\n" + detail);
    const ProgramResult help = run({tool, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(std::string("Usage: ") + tool, 0), 0u) << help.out;
    EXPECT_TRUE(help.err.empty()) << help.err;
  }
}

// Every tool has a manual page that man reads without a complaint and that
// describes every option its --help shows; so has the library.
TEST_F(BoardToolsTest, EveryToolHasAManualPageForEachOfItsOptions) {
  const std::string manuals = std::string(KESTRIM_SOURCE_DIR) + "/packaging/man/";
  for (const char *tool : BOARD_TOOLS) {
    SCOPED_TRACE(tool);
    const std::string page = manuals + tool + ".1";
    std::ifstream in(page);
    ASSERT_TRUE(in) << page;
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // roff writes a dash as "\-" and changes fonts with "\fB" and the like.
    for (size_t at; (at = source.find("\\-")) != std::string::npos;) source.replace(at, 2, "-");
    // Three characters go each time: the backslash, the f and the font letter. After the loop
    // above has turned "\fB\-\-json\fR" into "\fB--json\fR", this one leaves "--json", which can
    // be compared with the help text.
    for (size_t at; (at = source.find("\\f")) != std::string::npos;) source.erase(at, 3);
    const std::string help = run({tool, "--help"}).out;
    // Collects the options from the help text: from each "--" the end moves over letters, digits
    // and dashes, so "--timeout=5" would give "--timeout". The next search begins behind the two
    // dashes just found, so the loop always moves forward.
    for (size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
      size_t end = at + 2;
      while (end < help.size() &&
             (std::isalnum(static_cast<unsigned char>(help[end])) || help[end] == '-'))
        ++end;
      const std::string option = help.substr(at, end - at);
      // Two dashes with nothing behind them name no option.
      if (option.size() > 2) {
        EXPECT_NE(source.find(option), std::string::npos) << option;
      }
    }
  }
  std::vector<std::string> pages;
  for (const char *tool : BOARD_TOOLS) pages.push_back(manuals + tool + ".1");
  // These two pages belong to no entry of BOARD_TOOLS, so they are rendered below but not compared
  // with a help text.
  pages.push_back(manuals + "kestrim-iodemo.1");
  pages.push_back(manuals + "libkestrim21.3");
  for (const std::string &page : pages) {
    SCOPED_TRACE(page);
    kestrim::tooling::ChildOptions options;
    options.searchPath = true;
    // man is pointed at the file itself with -l, so an installed page of the same name is not
    // shown instead. --warnings sends formatting complaints to standard error, which is why that
    // must be empty, and the fixed width keeps the result from depending on a terminal.
    const ProgramResult shown = kestrim::tooling::ChildProcess::run(
        {"env", "MANWIDTH=80", "man", "--warnings", "-l", page}, options, 30s);
    EXPECT_EQ(shown.status, 0);
    EXPECT_TRUE(shown.err.empty()) << shown.err;
    EXPECT_NE(shown.out.find("NAME"), std::string::npos);
  }
}

// The bash completion offers the classes, the serial numbers of the boards
// there, what each class has, and the options of each tool.
TEST_F(BoardToolsTest, BashCompletionOffersWhatComesNext) {
  startSim({"portbank", "--serial", "1000"});
  startSim({"portbank", "--serial", "1001"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kestrim-get ''", "portbank gyroscope"},
      {"kestrim-get portbank ''", "1000 1001"},
      {"kestrim-get --json portbank 1000 ''", "input output sensor info"},
      {"kestrim-get --timeout=1 gyroscope 5 ''", "rate trigger info"},
      {"kestrim-set gyroscope 5 ''", "trigger"},
      {"kestrim-set portbank 1000 output 3 ''", "0 1"},
      {"kestrim-mon --b", "--board-dir --broker"},
      {"kestrim-mon --count 3 portbank 1000 ''", "portbank gyroscope"},
      {"kestrim-mon portbank 1000 portbank 100", "1000 1001"},
      {"kestrim-list --",
       "--help --version --board-dir --broker --username --password-file --cafile --capath --cert "
       "--key --keepalive --json --timeout"},
      {"kestrim-sim portbank --malformed s", "short"},
  };
  for (const auto &[words, expected] : cases) {
    SCOPED_TRACE(words);
    const std::string script =
        "source /usr/share/bash-completion/bash_completion\n"
        "source '" +
        std::string(KESTRIM_SOURCE_DIR) +
        "/packaging/bash-completion/kestrim'\n"
        "COMP_WORDS=(" +
        words +
        ")\n"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=\"${COMP_WORDS[*]}\"\n"
        "COMP_POINT=${#COMP_LINE}; _kestrim; echo \"${COMPREPLY[*]}\"\n";
    kestrim::tooling::ChildOptions options;
    options.searchPath = true;
    options.runtimeDir = runtimeDir();
    const ProgramResult result =
        kestrim::tooling::ChildProcess::run({"bash", "-c", script}, options, 30s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected + "\n");
  }
}

// Each mistake is one line on standard error that names the tool and shows
// its usage, and status 2; nothing is started.
TEST_F(BoardToolsTest, BadArgumentsGiveStatusTwoAndAUsageLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"kestrim-get"},
      {"kestrim-get", "portbank", "1"},
      {"kestrim-get", "thermometer", "1", "input"},
      {"kestrim-get", "portbank", "-1", "input"},
      {"kestrim-get", "portbank", "x", "input"},
      {"kestrim-get", "portbank", "1", "rate"},
      {"kestrim-get", "gyroscope", "1", "output"},
      {"kestrim-get", "portbank", "1", "input", "-2"},
      {"kestrim-get", "portbank", "1", "input", "0", "extra"},
      {"kestrim-get", "portbank", "1", "info", "0"},
      {"kestrim-get", "--timeout", "soon", "portbank", "1", "input"},
      {"kestrim-get", "--timeout=-1", "portbank", "1", "input"},
      {"kestrim-get", "--timeout"},
      {"kestrim-get", "--json=yes", "portbank", "1", "input"},
      {"kestrim-get", "--bogus", "portbank", "1", "input"},
      {"kestrim-get", "--broker", "localhost", "portbank", "1", "input"},
      {"kestrim-get", "--broker=localhost:0", "portbank", "1", "input"},
      {"kestrim-get", "--username", "u", "portbank", "1", "input"},
      {"kestrim-get", "--broker", "127.0.0.1:1", "--password-file", "f", "portbank", "1", "input"},
      {"kestrim-get", "--board-dir=", "portbank", "1", "input"},
      {"kestrim-get", "--cafile", "ca.pem", "portbank", "1", "input"},
      {"kestrim-get", "--broker", "127.0.0.1:1", "--cert", "c.pem", "--cafile", "ca.pem",
       "portbank", "1", "input"},
      {"kestrim-get", "--broker", "127.0.0.1:1", "--cert", "c.pem", "--key", "k.pem", "portbank",
       "1", "input"},
      {"kestrim-mon", "--broker", "127.0.0.1:1", "--keepalive", "4"},
      {"kestrim-list", "--cafile", "ca.pem"},
      {"kestrim-set", "portbank", "1", "output", "0"},
      {"kestrim-set", "portbank", "1", "output", "0", "2"},
      {"kestrim-set", "portbank", "1", "output", "0", "on"},
      {"kestrim-set", "portbank", "1", "input", "0", "1"},
      {"kestrim-set", "gyroscope", "1", "trigger", "0", "-0.5"},
      {"kestrim-set", "gyroscope", "1", "trigger", "0", "nan"},
      {"kestrim-set", "gyroscope", "1", "rate", "0", "1"},
      {"kestrim-set", "gyroscope", "1", "trigger", "x", "1"},
      {"kestrim-mon", "portbank"},
      {"kestrim-mon", "portbank", "1", "gyroscope"},
      {"kestrim-mon", "lamp", "1"},
      {"kestrim-mon", "--count", "0"},
      {"kestrim-mon", "--count=many"},
      {"kestrim-mon", "--format", "%t %z"},
      {"kestrim-mon", "--format", "%"},
      {"kestrim-mon", "--json", "--format", "%t"},
      {"kestrim-list", "extra"},
      {"kestrim-list", "--json=1"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(joined(args));
    const ProgramResult result = run(args, 10s);
    EXPECT_EQ(result.status, 2);
    const std::vector<std::string> err = lines(result.err);
    ASSERT_EQ(err.size(), 1u) << result.err;
    EXPECT_EQ(err[0].rfind(args[0] + ": ", 0), 0u) << err[0];
    EXPECT_NE(err[0].find("usage: " + args[0]), std::string::npos) << err[0];
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
}

// --name=value and --name value mean the same, for the new tools and the
// simulator alike.
TEST_F(BoardToolsTest, OptionsTakeTheirValueEitherWay) {
  startSim({"portbank", "--serial=7", "--inputs=3"});
  // The same option once as a single argument and once as two.
  for (const auto &form :
       {std::vector<std::string>{"--timeout=5"}, std::vector<std::string>{"--timeout", "5"}}) {
    std::vector<std::string> args = {"kestrim-get"};
    args.insert(args.end(), form.begin(), form.end());
    args.insert(args.end(), {"--json", "portbank", "7", "info"});
    const ProgramResult result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    // The 3 also proves that the simulator understood --inputs=3, the joined form.
    EXPECT_EQ(json::parse(result.out)["inputs"], 3);
  }
}

TEST_F(BoardToolsTest, GetFailsWithAMessageWhenTheBoardIsNotThere) {
  // The timeout is given in seconds and may have a fraction: 0.3 comes back in the message as 300
  // ms.
  const ProgramResult result = run({"kestrim-get", "--timeout", "0.3", "portbank", "5", "input"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "kestrim-get: portbank 5 is not there (waited 300 ms)\n");
  EXPECT_TRUE(result.out.empty());
  // An index past the board's values is a failure too, not a usage mistake.
  startSim({"portbank", "--serial", "5", "--inputs", "4"});
  // Four inputs have the indexes 0 to 3, so 4 is the first one past the end. The command line
  // alone is valid and the count is known once the board is attached, hence status 1 and not 2.
  const ProgramResult past = run({"kestrim-get", "portbank", "5", "input", "4"});
  EXPECT_EQ(past.status, 1);
  EXPECT_NE(past.err.find("has 4 inputs"), std::string::npos) << past.err;
}

TEST_F(BoardToolsTest, GetShowsWhatTheBoardIs) {
  // The three counts differ from each other, so a count shown under the wrong name would be
  // noticed.
  startSim({"portbank", "--serial", "1000", "--inputs", "4", "--outputs", "2", "--sensors", "1",
            "--device-version", "123"});
  const ProgramResult plain = run({"kestrim-get", "portbank", "1000", "info"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "class portbank\ntype KestrimPortBank\nserial 1000\nversion 123\n"
            "inputs 4\noutputs 2\nsensors 1\n");
  // Without an index all the values are given, as an array even when there is just one.
  const ProgramResult sensors = run({"kestrim-get", "--json", "portbank", "1000", "sensor"});
  ASSERT_EQ(sensors.status, 0) << sensors.err;
  const json object = json::parse(sensors.out);
  EXPECT_EQ(object["type"], "KestrimPortBank");
  EXPECT_EQ(object["what"], "sensor");
  ASSERT_EQ(object["values"].size(), 1u);
  EXPECT_TRUE(object["values"][0].is_number_integer());
}

// What kestrim-set sets, kestrim-get reads back: every output, one by one.
TEST_F(BoardToolsTest, SetThenGetReadsTheOutputsBackLocally) {
  startSim({"portbank", "--serial", "1000", "--outputs", "4", "--change-ms", "0"});
  // Each row is an index, the value to set and all four outputs afterwards. The board keeps its
  // state between rows, so their order matters: 2=1 gives 0 0 1 0, and 0=1 then gives 1 0 1 0. The
  // last row sets an output to the value it already has, which must succeed although nothing
  // changes.
  for (const auto &[index, value, expected] : {std::tuple{"2", "1", "0 0 1 0"},
                                               {"0", "1", "1 0 1 0"},
                                               {"2", "0", "1 0 0 0"},
                                               {"0", "0", "0 0 0 0"},
                                               {"0", "0", "0 0 0 0"}}) {
    SCOPED_TRACE(std::string(index) + "=" + value);
    // Setting and reading are separate processes with nothing shared but the board. The set must
    // therefore have taken effect by the time the tool exits, or the read that follows at once
    // would show the old value.
    const ProgramResult set = run({"kestrim-set", "portbank", "1000", "output", index, value});
    ASSERT_EQ(set.status, 0) << set.err;
    // A set that succeeds prints nothing on either stream.
    EXPECT_TRUE(set.out.empty() && set.err.empty()) << set.out << set.err;
    EXPECT_EQ(run({"kestrim-get", "portbank", "1000", "output"}).out, std::string(expected) + "\n");
    // With an index just that value is printed, without its neighbours.
    EXPECT_EQ(run({"kestrim-get", "portbank", "1000", "output", index}).out,
              std::string(value) + "\n");
  }
  // The outputs are numbered 0 to 3; 4 is a failure found at the board, like the input index in
  // the get test.
  const ProgramResult past = run({"kestrim-set", "portbank", "1000", "output", "4", "1"});
  EXPECT_EQ(past.status, 1);
  EXPECT_NE(past.err.find("has 4 outputs"), std::string::npos) << past.err;
}

// kestrim-mon --json: every line is one JSON object, and the rates are the
// ones the simulator's packets carry, axis by axis, in order.
TEST_F(BoardToolsTest, MonJsonLinesMatchTheSimulatorsPackets) {
  const std::vector<std::vector<int>> raws = {{32768 + 1966, 32768, 32768 - 100},
                                              {32768 + 3932, 32768 + 7, 32768 - 100},
                                              {32768 - 19660, 32768 + 7, 65535},
                                              {0, 32768, 65535}};
  const std::string file = runtimeDir() + "/packets.txt";
  {
    std::ofstream out(file);
    for (const auto &axes : raws) {
      char text[16];
      std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", axes[0] & 0xff, axes[0] >> 8,
                    axes[1] & 0xff, axes[1] >> 8, axes[2] & 0xff, axes[2] >> 8);
      out << text << "\n";
    }
  }
  // The board attaches holding the first packet's rates (its state); the
  // rate events then say each axis's rate whenever it changed.
  const auto rateOf = [&](size_t packet, int axis) {
    return (raws[packet][axis] - GYROSCOPE_RATE_ZERO) / GYROSCOPE_RATE_SCALE;
  };
  std::vector<std::pair<int, double>> expected;
  for (size_t packet = 1; packet < raws.size(); ++packet)
    for (int axis = 0; axis < 3; ++axis)
      if (rateOf(packet, axis) != rateOf(packet - 1, axis))
        expected.emplace_back(axis, rateOf(packet, axis));
  startSim({"gyroscope", "--serial", "42", "--packets", file, "--rate", "50"});
  const int count = 1 + 3 + static_cast<int>(expected.size());  // attach, its state, the rates
  const ProgramResult mon =
      run({"kestrim-mon", "--json", "--count", std::to_string(count), "gyroscope", "42"});
  ASSERT_EQ(mon.status, 0) << mon.err;
  const std::vector<std::string> got = lines(mon.out);
  ASSERT_EQ(got.size(), static_cast<size_t>(count)) << mon.out;
  std::vector<json> events;
  for (const std::string &line : got) {
    json event = json::parse(line);  // throws, failing the test, on a bad line
    EXPECT_EQ(event["type"], "KestrimGyroscope");
    EXPECT_EQ(event["serial"], 42);
    EXPECT_TRUE(event["time"].is_number_integer());
    events.push_back(std::move(event));
  }
  EXPECT_EQ(events[0]["event"], "attach");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(events[i]["event"], "rate");
    EXPECT_EQ(events[i]["index"], i - 1);
    EXPECT_EQ(events[i]["value"].get<double>(), rateOf(0, i - 1));
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    const json &event = events[4 + i];
    SCOPED_TRACE(event.dump());
    EXPECT_EQ(event["event"], "rate");
    EXPECT_EQ(event["index"], expected[i].first);
    EXPECT_EQ(event["value"].get<double>(), expected[i].second);
  }
  // Times and packet numbers never go back; the attach and its state carry 0,
  // the packets' events their numbers from 1.
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_GE(events[i]["time"].get<long long>(), events[i - 1]["time"].get<long long>());
    EXPECT_GE(events[i]["sequence"].get<long long>(), events[i - 1]["sequence"].get<long long>());
  }
  for (size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(events[i]["sequence"].get<long long>() == 0, i < 4) << events[i].dump();
}

// The board's name comes from the board: quotes, backslashes, spaces and
// braces stay inside their JSON string and never add a field to a plain line.
TEST_F(BoardToolsTest, HostileTypeNamesStayInsideTheirField) {
  const std::string hostile = "Evil \"q\" \\\" }{\\u0000 %s";
  startSim({"portbank", "--serial", "66", "--type", hostile, "--inputs", "1", "--outputs", "0",
            "--sensors", "0", "--change-ms", "0"});
  const ProgramResult info = run({"kestrim-get", "--json", "portbank", "66", "info"});
  ASSERT_EQ(info.status, 0) << info.err;
  ASSERT_EQ(lines(info.out).size(), 1u) << info.out;
  // Parsing undoes the escaping, so the name must come back exactly as it was given to the
  // simulator.
  EXPECT_EQ(json::parse(info.out)["type"], hostile);
  const ProgramResult jsonMon = run({"kestrim-mon", "--json", "--count", "2", "portbank", "66"});
  ASSERT_EQ(jsonMon.status, 0) << jsonMon.err;
  for (const std::string &line : lines(jsonMon.out)) {
    EXPECT_EQ(json::parse(line)["type"], hostile) << line;
    EXPECT_EQ(json::parse(line)["serial"], 66) << line;
  }
  const ProgramResult plain = run({"kestrim-mon", "--count", "2", "portbank", "66"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::vector<std::string> got = lines(plain.out);
  ASSERT_EQ(got.size(), 2u) << plain.out;
  // In plain output a space becomes \x20 and a backslash \x5c, while quotes, braces and the
  // percent sign stay. The name "a b" would show as "a\x20b", so it remains one field between
  // spaces, and escaping the backslash keeps a name that itself contains \x20 distinguishable.
  const std::string shown = "Evil\\x20\"q\"\\x20\\x5c\"\\x20}{\\x5cu0000\\x20%s";
  // The first field differs from run to run, so the comparison starts behind the first space.
  EXPECT_EQ(got[0].substr(got[0].find(' ') + 1), shown + " 66 attach");
  // The board has one input and nothing else, so the second event must be that input. Its value is
  // left open and the match ends in front of it.
  EXPECT_EQ(got[1].substr(got[1].find(' ') + 1).rfind(shown + " 66 input 0 ", 0), 0u) << got[1];
}

// Error texts come from a broker that anyone may write to. A refusal with
// terminal controls in it (a screen clear, a line of its own, a C1 control)
// reaches kestrim-set's message and kestrim-mon's error line escaped, each
// one line with no control in it.
TEST_F(BoardToolsTest, ControlsInAnErrorTextNeverReachTheTerminal) {
  ASSERT_TRUE(broker_.start(BrokerConfig{})) << broker_.error();
  MqttProbe fake;
  ASSERT_TRUE(fake.connect(broker_.port()));
  const std::string board = "/KCK/Hostile/5";
  unsigned char header[kestrim::topics::INPUT_HEADER_LENGTH];
  const size_t length = kestrim::topics::encodeInput({0, 0}, nullptr, 0, header, sizeof header);
  for (const auto &[topic, payload] : std::vector<std::pair<std::string, std::string>>{
           {"/KCK/fake-server/Online", "1"},
           {board + "/Descriptor",
            "class=7 id=1 version=1 serial=5 counts=1,1,1,0 input=1 type=Hostile"},
           {board + "/Input", std::string(reinterpret_cast<char *>(header), length)},
           {board + "/Attached", "1 fake-server"}})
    ASSERT_EQ(fake.publish(topic, payload), 0x10) << topic;
  ASSERT_TRUE(fake.subscribe(board + "/Output/0"));

  auto mon = start({"kestrim-mon", "--broker", brokerAddress(), "portbank", "5"});
  ASSERT_NE(mon, nullptr);
  ASSERT_FALSE(mon->waitLine("", 20s).empty()) << "the board never attached";
  ProgramResult set;
  std::thread setter([&] {
    set = run({"kestrim-set", "--broker", brokerAddress(), "--timeout", "5", "portbank", "5",
               "output", "0", "1"});
  });
  // No server applies the set; the forger answers it.
  const bool setSeen = fake.waitFor(board + "/Output/0", "1");
  if (setSeen)
    fake.publish(board + "/Refused/Output/0", "8 1 \x1b[2J\r\nkestrim-set: forged\xc2\x9b", false);
  setter.join();
  ASSERT_TRUE(setSeen);
  const std::string escaped = "\\x1b[2J\\x0d\\x0akestrim-set: forged\\xc2\\x9b";
  const auto oneCleanLine = [&](const std::string &text) {
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find(escaped), std::string::npos) << text;
    for (const char c : text.substr(0, text.size() - 1))
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << text;
  };
  EXPECT_EQ(set.status, 1);
  EXPECT_EQ(set.err.rfind("kestrim-set: portbank 5 did not report output 0 as 1", 0), 0u)
      << set.err;
  oneCleanLine(set.err);
  // The attach and the state's values come first.
  std::string error;
  while (error.find(" error ") == std::string::npos) {
    error = mon->waitLine("", 10s);
    ASSERT_FALSE(error.empty()) << "kestrim-mon showed no error";
  }
  EXPECT_NE(error.find(" Hostile 5 error 8 board " + board), std::string::npos) << error;
  oneCleanLine(error + "\n");
  mon->stop();
}

// With no board named, every board is followed, including one that comes
// later, and one that goes shows its detach.
TEST_F(BoardToolsTest, MonFollowsEveryBoardAsTheyComeAndGo) {
  // A single input keeps the output down to a few lines.
  startSim({"portbank", "--serial", "1", "--inputs", "1", "--outputs", "0", "--sensors", "0",
            "--change-ms", "0"});
  // The format gives class, serial, event and index, for example "portbank-1 attach". sees()
  // compares the beginning of the line, so whatever %i adds to an attach does not matter.
  auto mon = start({"kestrim-mon", "--format", "%c-%s %e%i"});
  ASSERT_NE(mon, nullptr);
  // Waiting for this line before the second board is started ensures that the gyroscope really
  // arrives while kestrim-mon is already following.
  EXPECT_TRUE(sees(*mon, "portbank-1 attach"));
  SimProcess *gyro = startSim({"gyroscope", "--serial", "2", "--axes", "1", "--rate", "1"});
  ASSERT_NE(gyro, nullptr);
  EXPECT_TRUE(sees(*mon, "gyroscope-2 attach"));
  gyro->stop();
  EXPECT_TRUE(sees(*mon, "gyroscope-2 detach"));
  // An interrupt is the normal way to end kestrim-mon: it has to exit with status 0 and not die
  // from the signal.
  mon->signal(SIGINT);
  EXPECT_EQ(mon->wait(10s), 0);
}

// A reader that goes away ends kestrim-mon at once, with status 0, even
// when the board sends nothing more that it would fail to write: the reader
// here takes its line once the attach's lines are all in the pipe.
TEST_F(BoardToolsTest, MonEndsAsSoonAsItsReaderGoes) {
  startSim({"portbank", "--serial", "3", "--change-ms", "0"});
  const ProgramResult piped =
      runProgram({"/bin/bash", "-c",
                  "set -o pipefail; '" + binPath("kestrim-mon") + "' | { sleep 0.5; head -1; }"},
                 runtimeDir(), 10s);
  EXPECT_EQ(piped.status, 0) << "-1: kestrim-mon never ended\n" << piped.err;
  EXPECT_EQ(lines(piped.out).size(), 1u) << piped.out;
}

// A reader that stops reading while a board streams fills kestrim-mon's
// output; SIGINT and SIGTERM still end it at once, with status 0.
TEST_F(BoardToolsTest, MonEndsOnASignalWhileItsReaderStalls) {
  startSim({"gyroscope", "--serial", "6", "--rate", "0"});
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    auto mon = start({"kestrim-mon"});
    ASSERT_NE(mon, nullptr);
    ASSERT_TRUE(sees(*mon, ""));
    // Read no more: at full rate the pipe is full within moments.
    std::this_thread::sleep_for(500ms);
    mon->signal(signal);
    EXPECT_EQ(mon->wait(5s), 0) << "-1: kestrim-mon did not end";
  }
}

// What a tool writes that does not get out (a full disk) fails the tool with
// a message, rather than leaving an empty file behind a status of 0.
TEST_F(BoardToolsTest, OutputThatCannotBeWrittenFailsTheTool) {
  startSim({"portbank", "--serial", "4", "--change-ms", "0"});
  const std::vector<std::vector<std::string>> commands = {
      {"kestrim-get", "portbank", "4", "input"},
      {"kestrim-get", "--json", "portbank", "4", "info"},
      {"kestrim-list"},
      {"kestrim-list", "--json"},
      {"kestrim-mon", "--count", "1"},
      {"kestrim-get", "--help"},
      {"kestrim-list", "--version"},
      {"kestrim-server", "--help"},
      {"kestrim-sim", "--version"},
  };
  for (const std::vector<std::string> &command : commands) {
    SCOPED_TRACE(joined(command));
    std::string shell = "exec '" + binPath(command[0]) + "'";
    for (size_t i = 1; i < command.size(); ++i) shell += " " + command[i];
    const ProgramResult full =
        runProgram({"/bin/sh", "-c", shell + " >/dev/full"}, runtimeDir(), 10s);
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_EQ(full.err.rfind(command[0] + ": ", 0), 0u) << full.err;
  }
}

// An output set while kestrim-mon watches shows as an output event.
TEST_F(BoardToolsTest, MonShowsTheOutputThatSetChanged) {
  startSim({"portbank", "--serial", "9", "--change-ms", "0"});
  auto mon = start({"kestrim-mon", "--format", "%e %i %v", "portbank", "9"});
  ASSERT_NE(mon, nullptr);
  // The attach shows that kestrim-mon now holds the board. Without waiting for it, kestrim-set
  // could get there first and succeed.
  ASSERT_TRUE(sees(*mon, "attach"));
  // The board is mon's: a set goes through a server, or fails as busy.
  const ProgramResult busy =
      run({"kestrim-set", "--timeout", "0.5", "portbank", "9", "output", "5", "1"});
  // A second local process cannot share the board, so the set fails once its half second is over.
  EXPECT_EQ(busy.status, 1);
  const ProgramResult list = run({"kestrim-list"});
  // A board held by another process is still listed in full, with the holder's process number and
  // name. The counts of 8 are what the simulator uses when none are given.
  EXPECT_EQ(list.out,
            "portbank-9: busy, held by process " + std::to_string(mon->pid()) +
                " (kestrim-mon): class 7 portbank, type KestrimPortBank, serial 9, version 100, "
                "8 inputs, 8 outputs, 8 sensors\n");
  mon->stop();
}

TEST_F(BoardToolsTest, ListJsonNamesTheHolderOfABusyBoard) {
  startSim({"portbank", "--serial", "1000", "--inputs", "4", "--outputs", "2", "--sensors", "1"});
  startSim({"gyroscope", "--serial", "42"});
  CKestrimPortBankHandle bank = nullptr;
  ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
  ASSERT_EQ(CKestrim_open(asHandle(bank), 1000), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank), 5000), RESULT_OK);
  // A process names itself as it likes: a control character, a quote and a
  // byte that is not UTF-8 in the holder's name stay inside its string.
  char ownName[32] = {};
  ::prctl(PR_GET_NAME, ownName);
  ::prctl(PR_SET_NAME, "x\x01\"\xff");
  const ProgramResult result = run({"kestrim-list", "--json"});
  const ProgramResult plain = run({"kestrim-list"});
  ::prctl(PR_SET_NAME, ownName);
  CKestrim_delete(asHandle(bank));
  EXPECT_NE(plain.out.find("portbank-1000: busy, held by process " + std::to_string(::getpid()) +
                           " (x\\x01\"\\xff): class 7 portbank"),
            std::string::npos)
      << plain.out;
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> got = lines(result.out);
  ASSERT_EQ(got.size(), 2u) << result.out;
  const json gyro = json::parse(got[0]);
  EXPECT_EQ(gyro["name"], "gyroscope-42");
  EXPECT_EQ(gyro["state"], "free");
  EXPECT_EQ(gyro["class"], "gyroscope");
  EXPECT_EQ(gyro["serial"], 42);
  EXPECT_EQ(gyro["counts"]["axes"], 3);
  const json bankLine = json::parse(got[1]);
  EXPECT_EQ(bankLine["name"], "portbank-1000");
  EXPECT_EQ(bankLine["state"], "busy");
  ASSERT_EQ(bankLine["holders"].size(), 1u) << got[1];
  EXPECT_EQ(bankLine["holders"][0]["pid"], ::getpid());
  EXPECT_EQ(bankLine["holders"][0]["command"], "x\x01\"\xef\xbf\xbd");
}

// Through a broker: kestrim-set changes an output of a board kestrim-server
// publishes, kestrim-get reads it back, and kestrim-mon shows it.
TEST_F(BoardToolsTest, SetThenGetReadsTheOutputBackThroughABroker) {
  startSim({"portbank", "--serial", "31", "--outputs", "3", "--change-ms", "0"});
  startSim({"gyroscope", "--serial", "32"});
  startServer();
  const std::string broker = "--broker=" + brokerAddress();
  // Over the broker kestrim-mon watches what the server publishes and does not hold the board, so
  // sets can go on beside it, unlike in the local case.
  auto mon = start({"kestrim-mon", broker, "--format", "%T %s %e %i %v", "portbank", "31"});
  ASSERT_NE(mon, nullptr);
  ASSERT_TRUE(sees(*mon, "KestrimPortBank 31 attach", 20s));
  // As in the local test the state carries over from row to row: 0 1 0, then 0 1 1, then 0 0 1.
  for (const auto &[index, value, expected] :
       {std::tuple{"1", "1", "0 1 0"}, {"2", "1", "0 1 1"}, {"1", "0", "0 0 1"}}) {
    SCOPED_TRACE(std::string(index) + "=" + value);
    const ProgramResult set =
        run({"kestrim-set", "--timeout", "10", broker, "portbank", "31", "output", index, value});
    ASSERT_EQ(set.status, 0) << set.err;
    // kestrim-get connects anew and reads at once, so the set must not return before the change
    // can be seen through the broker.
    EXPECT_EQ(run({"kestrim-get", "--timeout", "10", broker, "portbank", "31", "output"}).out,
              std::string(expected) + "\n");
    const std::string event = std::string("KestrimPortBank 31 output ") + index + " " + value;
    // The event reaches kestrim-mon on its own connection and may arrive after kestrim-set has
    // ended, so it is waited for.
    EXPECT_TRUE(sees(*mon, event));
  }
  // A trigger is set once the server has applied it.
  const ProgramResult trigger =
      run({"kestrim-set", "--timeout", "10", broker, "gyroscope", "32", "trigger", "1", "2.25"});
  ASSERT_EQ(trigger.status, 0) << trigger.err;
  // The two axes that were not set keep a trigger of 0. 2.25 has an exact binary form, so it
  // prints without rounding.
  EXPECT_EQ(run({"kestrim-get", "--timeout", "10", broker, "gyroscope", "32", "trigger"}).out,
            "0 2.25 0\n");
  // Over a broker the message also names the address that was asked; 0.5 seconds reads 500 ms.
  const ProgramResult absent =
      run({"kestrim-get", "--timeout", "0.5", broker, "portbank", "77", "info"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err,
            "kestrim-get: portbank 77 is not there at " + brokerAddress() + " (waited 500 ms)\n");
  // SIGTERM has to end it as cleanly as SIGINT does in the local test.
  mon->signal(SIGTERM);
  EXPECT_EQ(mon->wait(10s), 0);
}

// kestrim-server keeps a readable State document beside each board: JSON
// with the identity, the counts and every value, at most every 100 ms, the
// latest always sent, and a last one when the board goes.
TEST_F(BoardToolsTest, ServerPublishesAReadableStateOfEachBoard) {
  startSim({"portbank", "--serial", "51", "--inputs", "2", "--outputs", "3", "--sensors", "1",
            "--change-ms", "0", "--type", "Bank \"A\""});
  SimProcess *gyro = startSim({"gyroscope", "--serial", "52", "--rate", "200"});
  ASSERT_NE(gyro, nullptr);
  // A gyroscope that sends no state and no packets.
  const std::string noPackets = runtimeDir() + "/no-packets.txt";
  std::ofstream(noPackets).close();
  startSim({"gyroscope", "--serial", "53", "--no-state", "--packets", noPackets});
  startServer();
  MqttProbe probe;
  ASSERT_TRUE(probe.connect(broker_.port()));
  ASSERT_TRUE(probe.subscribe("/KCK/+/+/State"));
  const std::string bankTopic = "/KCK/Bank \"A\"/51/State";
  const std::string gyroTopic = "/KCK/KestrimGyroscope/52/State";
  ASSERT_TRUE(probe.waitFor(bankTopic));
  ASSERT_TRUE(probe.waitFor(gyroTopic));
  const auto documents = [&](const std::string &topic) {
    std::vector<json> found;
    for (const MqttProbe::Message &message : probe.messages())
      if (message.topic == topic) found.push_back(json::parse(message.payload));
    return found;
  };
  const json bank = documents(bankTopic).back();
  EXPECT_EQ(bank["type"], "Bank \"A\"");
  EXPECT_EQ(bank["serial"], 51);
  EXPECT_EQ(bank["class"], "portbank");
  EXPECT_EQ(bank["attached"], true);
  EXPECT_EQ(bank["counts"], json::parse(R"({"inputs":2,"outputs":3,"sensors":1})"));
  EXPECT_EQ(bank["inputs"].size(), 2u);
  EXPECT_EQ(bank["sensors"].size(), 1u);
  EXPECT_TRUE(bank["time"].is_string());
  // A board that sent no state has none in its document, not zeros.
  const std::string quietTopic = "/KCK/KestrimGyroscope/53/State";
  ASSERT_TRUE(probe.waitFor(quietTopic));
  const json quiet = documents(quietTopic).back();
  EXPECT_EQ(quiet["counts"]["axes"], 3);
  EXPECT_FALSE(quiet.contains("rates")) << quiet.dump();
  EXPECT_EQ(quiet["triggers"].size(), 3u) << quiet.dump();

  // A set output shows in a later document.
  const ProgramResult set = run({"kestrim-set", "--timeout", "10", "--broker", brokerAddress(),
                                 "portbank", "51", "output", "1", "1"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_TRUE(pollUntil(
      [&] {
        return documents(bankTopic).back()["outputs"] == json({0, 1, 0});
      },
      10000));

  // The gyroscope changes 200 times a second; its documents come no closer
  // than 100 ms apart, by the times they carry (to the millisecond).
  probe.clear();
  ASSERT_TRUE(pollUntil([&] { return documents(gyroTopic).size() >= 6; }, 20000));
  const std::vector<json> rates = documents(gyroTopic);
  const auto millisecond = [](const json &document) {
    const std::string time = document["time"];  // ...THH:MM:SS.mmmZ
    return std::stoll(time.substr(11, 2)) * 3600000 + std::stoll(time.substr(14, 2)) * 60000 +
           std::stoll(time.substr(17, 2)) * 1000 + std::stoll(time.substr(20, 3));
  };
  for (size_t i = 1; i < rates.size(); ++i) {
    long long gap = millisecond(rates[i]) - millisecond(rates[i - 1]);
    if (gap < 0) gap += 24 * 3600000;  // past midnight
    EXPECT_GE(gap, 100) << rates[i - 1].dump() << "\n" << rates[i].dump();
    EXPECT_EQ(rates[i]["rates"].size(), 3u);
  }
  // The board goes: its last document says so.
  gyro->stop();
  EXPECT_TRUE(pollUntil([&] { return documents(gyroTopic).back()["attached"] == false; }, 10000));
}

// A board whose packets arrive with gaps in their numbers, as a server
// publishes them: kestrim-mon says how many were lost, and kestrim-list
// --broker shows the board.
TEST_F(BoardToolsTest, MonReportsLostPacketsAndListShowsRemoteBoards) {
  ASSERT_TRUE(broker_.start(BrokerConfig{})) << broker_.error();
  MqttProbe fake;
  ASSERT_TRUE(fake.connect(broker_.port()));
  ASSERT_EQ(fake.publish("/KCK/fake-server/Online", "1"), 0x10);
  ASSERT_EQ(fake.publish("/KCK/Fake/9/Attached", "1 fake-server"), 0x10);
  ASSERT_EQ(fake.publish("/KCK/Fake/9/Descriptor",
                         "class=20 id=40 version=100 serial=9 counts=3,0,0,0 input=1 type=Fake"),
            0x10);
  const ProgramResult list = run({"kestrim-list", "--broker", brokerAddress()});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "Fake/9: class 20 gyroscope, type Fake, serial 9, version 100\n");
  const ProgramResult listJson = run({"kestrim-list", "--json", "--broker=" + brokerAddress()});
  ASSERT_EQ(listJson.status, 0) << listJson.err;
  EXPECT_EQ(json::parse(listJson.out)["name"], "Fake/9");

  // Axis 0 moves with each packet, so each raises an event.
  const auto publishPacket = [&](uint64_t sequence) {
    const unsigned char packet[6] = {static_cast<unsigned char>(sequence), 0x81, 0, 0x80, 0, 0x80};
    unsigned char bytes[64];
    const size_t length = kestrim::topics::encodeInput({sequence, 0}, packet, 6, bytes, 64);
    fake.publish("/KCK/Fake/9/Input", std::string(reinterpret_cast<char *>(bytes), length));
  };
  // The first packet is there, retained, before kestrim-mon subscribes, so
  // that the later ones cannot come before its subscription.
  publishPacket(1);
  auto mon = start({"kestrim-mon", "--json", "--broker", brokerAddress(), "gyroscope", "9"});
  ASSERT_NE(mon, nullptr);
  const std::string first =
      json(((1 | 0x8100) - GYROSCOPE_RATE_ZERO) / GYROSCOPE_RATE_SCALE).dump();
  for (std::string line;;) {
    line = mon->waitLine("{", 20s);
    ASSERT_FALSE(line.empty()) << "packet 1 never shown";
    if (json::parse(line)["value"].dump() == first) break;
  }
  for (const uint64_t sequence : {2, 5, 6}) publishPacket(sequence);
  std::vector<json> events;
  while (events.size() < 4) {
    const std::string line = mon->waitLine("{", 20s);
    ASSERT_FALSE(line.empty()) << "after " << events.size() << " events";
    json event = json::parse(line);
    if ((event["event"] == "rate" && event["index"] == 0) || event["event"] == "error")
      events.push_back(std::move(event));
  }
  EXPECT_EQ(events[0]["sequence"], 2);
  EXPECT_EQ(events[1]["event"], "error");
  EXPECT_EQ(events[1]["lost"], 2);
  EXPECT_EQ(events[1]["error"], "2 packets lost");
  EXPECT_EQ(events[1]["sequence"], 5);
  EXPECT_EQ(events[2]["sequence"], 5);
  EXPECT_EQ(events[3]["sequence"], 6);

  // A number at the top of the range (a gap like any other), then numbers
  // from below again, as a hostile publisher sends them: the count past the
  // top does not wrap round into a loss for each later packet.
  for (const uint64_t sequence : {UINT64_MAX, uint64_t{7}, uint64_t{8}}) publishPacket(sequence);
  for (json event; event["sequence"] != 8 || event["event"] == "error";) {
    const std::string line = mon->waitLine("{", 20s);
    ASSERT_FALSE(line.empty()) << "packet 8 never shown";
    event = json::parse(line);
    if (event["sequence"] != UINT64_MAX) {
      EXPECT_NE(event["event"], "error") << line;
    }
  }
  mon->stop();
}

// A broker whose keys are garbage: a State and an Input that are not what a
// server writes, descriptors with counts out of range or no fields at all, an
// attach state that names nothing. Beside them a good board still shows;
// each fault is reported once, on a line that parses, with the hostile topic
// level inside its string; the tools that name a bad board fail with why.
TEST_F(BoardToolsTest, ToolsShowTheGoodBoardsOfAHostileBroker) {
  ASSERT_TRUE(broker_.start(BrokerConfig{})) << broker_.error();
  MqttProbe fake;
  ASSERT_TRUE(fake.connect(broker_.port()));
  const std::string evil = "/KCK/Ev\"il }{/8";
  for (const auto &[topic, payload] : std::vector<std::pair<std::string, std::string>>{
           {"/KCK/fake-server/Online", "1"},
           {evil + "/Descriptor",
            "class=7 id=1 version=1 serial=8 counts=65535,65535,65535,0 input=1 type=Ev\"il }{"},
           {evil + "/Attached", "1 fake-server"},
           {evil + "/State", "{\"inputs\": [1, 2"},
           {evil + "/Input", std::string(300, '\xff')},
           {"/KCK/Junk/3/Descriptor", "counts=999999999999999999999"},
           {"/KCK/Junk/3/Attached", "\x01\x02"},
           {"/KCK/Good/4/Attached", "1 fake-server"},
           {"/KCK/Good/4/Descriptor",
            "class=20 id=40 version=100 serial=4 counts=3,0,0,0 input=1 type=Good"}})
    ASSERT_EQ(fake.publish(topic, payload), 0x10) << topic;
  const unsigned char packet[6] = {0, 0x81, 0, 0x80, 0, 0x80};
  unsigned char bytes[64];
  const size_t length = kestrim::topics::encodeInput({1, 0}, packet, 6, bytes, 64);
  fake.publish("/KCK/Good/4/Input", std::string(reinterpret_cast<char *>(bytes), length));

  const ProgramResult list = run({"kestrim-list", "--json", "--broker", brokerAddress()});
  ASSERT_EQ(list.status, 0) << list.err;
  ASSERT_EQ(lines(list.out).size(), 1u) << list.out;
  EXPECT_EQ(json::parse(list.out)["name"], "Good/4");

  auto mon = start({"kestrim-mon", "--json", "--broker", brokerAddress()});
  ASSERT_NE(mon, nullptr);
  std::vector<json> events;
  const auto take = [&](const std::string &text) {
    for (const std::string &line : lines(text)) {
      SCOPED_TRACE(line);
      ASSERT_NO_THROW(events.push_back(json::parse(line)));
    }
  };
  for (bool attached = false; !attached;) {
    const std::string line = mon->waitLine("{", 20s);
    ASSERT_FALSE(line.empty()) << "the good board never attached";
    take(line);
    attached = events.back()["event"] == "attach" && events.back()["type"] == "Good";
  }
  mon->stop();
  take(mon->readOutput(5s));
  std::map<std::string, int> errors;
  for (const json &event : events)
    if (event["event"] == "error") ++errors[event["error"].get<std::string>()];
  bool evilNamed = false;
  for (const auto &[text, times] : errors) {
    EXPECT_EQ(times, 1) << text;
    evilNamed = evilNamed || text.find("Ev\"il }{/8") != std::string::npos;
  }
  EXPECT_TRUE(evilNamed) << "no error names the hostile board";
  // In plain lines a fault of no board keeps the type and serial columns.
  const ProgramResult plain = run({"kestrim-mon", "--count", "3", "--broker", brokerAddress()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const std::string &line : lines(plain.out)) {
    const std::string rest = line.substr(line.find(' ') + 1);
    EXPECT_TRUE(rest.rfind("- - error 8 board ", 0) == 0 || rest.rfind("Good 4 ", 0) == 0) << line;
  }

  const ProgramResult get =
      run({"kestrim-get", "--timeout", "1", "--broker", brokerAddress(), "portbank", "8", "input"});
  EXPECT_EQ(get.status, 1);
  EXPECT_NE(get.err.find("at most 32"), std::string::npos) << get.err;
  const ProgramResult good =
      run({"kestrim-get", "--json", "--broker", brokerAddress(), "gyroscope", "4", "info"});
  ASSERT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(json::parse(good.out)["axes"], 3);
}

// Through a broker that wants a login: the password comes from a file or
// from $KESTRIM_PASSWORD, and a wrong one is refused without being shown.
TEST_F(BoardToolsTest, BrokerCredentialsComeFromAFileOrTheEnvironment) {
  // Nobody gets in without a login. The server's user may read and write everything below /KCK/;
  // the client may read all of it but write only to Output topics, which is enough for kestrim-set
  // to change an output.
  BrokerConfig config;
  config.allowAnonymous = false;
  config.anonymousRules = {};
  config.users = {{"server", "server-pw", {"readwrite /KCK/#"}},
                  {"client", "client-pw", {"read /KCK/#", "write /KCK/+/+/Output/+"}}};
  ASSERT_TRUE(broker_.start(config)) << broker_.error();
  startSim({"portbank", "--serial", "61", "--change-ms", "0"});
  const std::string serverPassword = runtimeDir() + "/server-pw";
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // process reads it. It ends in a newline, which must not be taken as part of the password.
  std::ofstream(serverPassword) << "server-pw\n";
  std::string error;
  // startServer() is not used, as it starts both the broker and the server without credentials.
  server_ = SimProcess::start({binPath("kestrim-server"), "--broker", brokerAddress(), "--username",
                               "server", "--password-file", serverPassword},
                              runtimeDir(), "ready", &error);
  ASSERT_NE(server_, nullptr) << error;

  const std::string right = runtimeDir() + "/right", wrong = runtimeDir() + "/wrong";
  std::ofstream(right) << "client-pw\n";
  std::ofstream(wrong) << "not-the-password\n";
  const std::vector<std::string> get = {"kestrim-get",   "--timeout",  "10",    "--broker",
                                        brokerAddress(), "--username", "client"};
  // head is taken by value, so the shared beginning in get stays the same for each command built
  // from it.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const ProgramResult fromFile =
      run(with(get, {"--password-file", right, "portbank", "61", "info"}));
  EXPECT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_NE(fromFile.out.find("serial 61"), std::string::npos) << fromFile.out;
  const ProgramResult set =
      run({"kestrim-set", "--timeout", "10", "--broker", brokerAddress(), "--username", "client",
           "--password-file", right, "portbank", "61", "output", "2", "1"});
  EXPECT_EQ(set.status, 0) << set.err;

  ::setenv("KESTRIM_PASSWORD", "client-pw", 1);
  // The child inherits the variable from this process, so it has to be set before the run. It is
  // removed again before the runs with password files, so those cannot succeed or fail because of
  // it.
  const ProgramResult fromEnvironment = run(with(get, {"portbank", "61", "info"}));
  ::setenv("KESTRIM_PASSWORD", "not-the-password", 1);
  const ProgramResult refused = run(
      with({"kestrim-get", "--timeout", "2", "--broker", brokerAddress(), "--username", "client"},
           {"portbank", "61", "info"}));
  ::unsetenv("KESTRIM_PASSWORD");
  EXPECT_EQ(fromEnvironment.status, 0) << fromEnvironment.err;
  EXPECT_EQ(refused.status, 1);
  // The message has to give both the outcome and its cause; otherwise a wrong password would look
  // just like an absent board.
  EXPECT_NE(refused.err.find("is not there"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("refused the connection"), std::string::npos) << refused.err;
  const ProgramResult wrongFile =
      run(with(get, {"--timeout", "2", "--password-file", wrong, "portbank", "61", "info"}));
  EXPECT_EQ(wrongFile.status, 1);
  // The wrong password, whether it came from the environment or from a file, must not be repeated
  // on either stream.
  for (const ProgramResult *result : {&refused, &wrongFile}) {
    EXPECT_EQ(result->err.find("not-the-password"), std::string::npos) << result->err;
    EXPECT_EQ(result->out.find("not-the-password"), std::string::npos) << result->out;
  }
  const ProgramResult missing =
      run(with(get, {"--password-file", runtimeDir() + "/none", "portbank", "61", "info"}));
  // An unreadable password file is a failure while running, status 1, and not a usage mistake,
  // since the command line itself is in order.
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot read the password file"), std::string::npos) << missing.err;
}

// A password file that holds no password the broker could be sent ends the
// tool at once with the reason: a directory, a device that never ends its
// first line (read no further than a password's length), a NUL that would
// cut the password short. Nothing is connected, so no broker is needed.
TEST_F(BoardToolsTest, PasswordFilesThatHoldNoPasswordAreRefused) {
  const std::string directory = runtimeDir() + "/password-dir";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  const std::string withNul = runtimeDir() + "/password-nul";
  std::ofstream(withNul) << std::string("pass\0word\n", 10);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {directory, "cannot be read: Is a directory"},
      {"/dev/zero", "has a first line longer than 4096 bytes"},
      {withNul, "holds a NUL byte"},
  };
  for (const auto &[file, why] : cases) {
    SCOPED_TRACE(file);
    const ProgramResult result = run({"kestrim-get", "--broker", "127.0.0.1:1", "--username", "u",
                                      "--password-file", file, "portbank", "1", "info"},
                                     10s);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("kestrim-get: the password file " + file + " " + why),
              std::string::npos)
        << result.err;
  }
}

// Over TLS: with the broker's CA the tools read and drive a board; with
// another CA the handshake fails and they say why.
TEST_F(BoardToolsTest, ToolsTakeTheServersTlsOptions) {
  TestCertificates certs;
  ASSERT_TRUE(certs.make()) << certs.error();
  BrokerConfig config;
  config.tlsCertFile = certs.cert("server");
  config.tlsKeyFile = certs.key("server");
  ASSERT_TRUE(broker_.start(config)) << broker_.error();
  startSim({"portbank", "--serial", "71", "--change-ms", "0"});
  std::string error;
  server_ = SimProcess::start(
      {binPath("kestrim-server"), "--broker", brokerAddress(), "--cafile", certs.caFile()},
      runtimeDir(), "ready", &error);
  ASSERT_NE(server_, nullptr) << error;
  const std::vector<std::string> tls = {"--broker", brokerAddress(), "--cafile", certs.caFile()};
  auto command = [&](const char *tool, std::vector<std::string> tail) {
    std::vector<std::string> args = {tool};
    args.insert(args.end(), tls.begin(), tls.end());
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  const ProgramResult set =
      run(command("kestrim-set", {"--timeout", "10", "portbank", "71", "output", "4", "1"}));
  EXPECT_EQ(set.status, 0) << set.err;
  const ProgramResult get =
      run(command("kestrim-get", {"--timeout", "10", "portbank", "71", "info"}));
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_NE(get.out.find("serial 71\n"), std::string::npos) << get.out;
  const ProgramResult mon = run(command("kestrim-mon", {"--count", "1", "portbank", "71"}));
  EXPECT_EQ(mon.status, 0) << mon.err;
  EXPECT_NE(mon.out.find(" KestrimPortBank 71 attach"), std::string::npos) << mon.out;
  const ProgramResult list = run(command("kestrim-list", {"--timeout", "10"}));
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("KestrimPortBank/71:"), std::string::npos) << list.out;

  const ProgramResult untrusted =
      run({"kestrim-get", "--broker", brokerAddress(), "--cafile", certs.otherCaFile(), "--timeout",
           "3", "portbank", "71", "info"});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("certificate"), std::string::npos) << untrusted.err;
  const ProgramResult untrustedList = run({"kestrim-list", "--broker", brokerAddress(), "--cafile",
                                           certs.otherCaFile(), "--timeout", "3"});
  EXPECT_EQ(untrustedList.status, 1);
  EXPECT_NE(untrustedList.err.find("cannot list the boards"), std::string::npos)
      << untrustedList.err;
  // Without --cafile the tool speaks clear text, which a TLS listener never answers.
  const ProgramResult plain =
      run({"kestrim-get", "--broker", brokerAddress(), "--timeout", "1", "portbank", "71", "info"});
  EXPECT_EQ(plain.status, 1);
}

}  // namespace
