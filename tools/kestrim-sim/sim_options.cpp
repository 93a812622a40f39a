// SPDX-License-Identifier: MIT
#include "sim_options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "common/command_line.h"
#include "common/parse_number.h"
#include "kestrim21.h"

namespace {

using kestrim::tooling::parseInt;

const char HELP[] =
    "Usage: kestrim-sim portbank --serial N [--inputs 8] [--outputs 8] [--sensors 8]\n"
    "                            [--device-version V] [--count K] [--change-ms 300]\n"
    "                            [--inputs-fixed BITS] [--board-dir DIR]\n"
    "       kestrim-sim gyroscope --serial N [--device-version V] [--device-id ID]\n"
    "                             [--axes 3]\n"
    "                             [--packets FILE|-] [--rate HZ] [--count K]\n"
    "                             [--board-dir DIR]\n"
    "\n"
    "Serves virtual boards in the board directory (--board-dir, else\n"
    "$KESTRIM_BOARD_DIR, else $XDG_RUNTIME_DIR/kestrim21/boards, else\n"
    "/tmp/kestrim21-<uid>/boards) until SIGINT or SIGTERM, then removes them.\n"
    "Prints \"ready\" once every board is listed. On SIGUSR1 it stops sending\n"
    "input of its own to the connected clients and prints \"sent N\", the input\n"
    "packets they were sent since they connected.\n"
    "\n"
    "  --serial N        serial number of the first board\n"
    "  --count K         serve K boards, serial numbers N to N+K-1 (default 1)\n"
    "  --device-version V  device version (default 100); --version V says the same\n"
    "  --device-id ID    device id (default 40 for a gyroscope, 1 for a PortBank)\n"
    "  --type NAME       type name (default KestrimGyroscope or KestrimPortBank)\n"
    "  --board-dir DIR   serve the boards in DIR; one shared with a group (mode\n"
    "                    0770) gets sockets that the group may open\n"
    "  --inputs, --outputs, --sensors  PortBank counts (at most 32, 32, 16)\n"
    "  --change-ms MS    a PortBank input and sensor change every MS ms; 0 never\n"
    "  --inputs-fixed BITS  PortBank inputs held at BITS, input 0 first, as 1010;\n"
    "                    inputs past the pattern are 0; sensors still change\n"
    "  --axes A          gyroscope axes, 0 to 3 (default 3)\n"
    "  --rate HZ         gyroscope packets a second (default 125); 0 as fast as read\n"
    "  --packets FILE    replay FILE's packets (twelve hex digits a line) to each\n"
    "                    client, then stay attached and quiet; - reads standard input\n"
    "\n"
    "Test options, to make a board misbehave:\n"
    "  --malformed KIND  once per client: descriptor (a bad descriptor before the\n"
    "                    good one), kind (an unknown message kind), short (a short\n"
    "                    input packet) or oversized (a message over 512 bytes)\n"
    "  --silent          accept clients but never describe the board\n"
    "  --no-state        describe the board but send no state after the descriptor\n"
    "  --help            show this help\n"
    "  --version         show the library's version (with no value after it)\n"
    "\n"
    "Every option takes its value as --name VALUE or --name=VALUE.\n";

int fail(const std::string &message) {
  std::fprintf(stderr, "kestrim-sim: %s\n", message.c_str());
  return -1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // tolower() is undefined for negative values other than EOF, so a char that may be signed goes
  // through unsigned char first.
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Appends to the packets already there, so a second --packets option continues the replay of the
// first. Blank lines and lines starting with # are skipped but still counted, which keeps the line
// number in an error message true to the file. A file without packets is accepted and gives a
// replay that sends nothing.
int readPackets(const std::string &file, SimOptions *options) {
  std::ifstream stream;
  std::istream *in = &std::cin;
  if (file != "-") {
    stream.open(file);
    if (!stream) return fail("cannot read " + file + ": " + std::strerror(errno));
    in = &stream;
  }
  std::string line;
  for (int number = 1; std::getline(*in, line); ++number) {
    // Trimming \r as well lets files with Windows line endings through.
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const size_t last = line.find_last_not_of(" \t\r");
    const std::string digits = line.substr(first, last - first + 1);
    std::vector<unsigned char> packet;
    for (size_t i = 0; digits.size() == 12 && i < 12; i += 2) {
      const int high = hexValue(digits[i]);
      const int low = hexValue(digits[i + 1]);
      if (high < 0 || low < 0) break;
      packet.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    if (packet.size() != 6)
      return fail(file + ":" + std::to_string(number) + ": expected twelve hexadecimal digits");
    options->packets.push_back(packet);
  }
  // Set apart from the packet list, because an empty replay must stay quiet and not fall back to
  // the synthetic stream.
  options->replay = true;
  return 0;
}

}  // namespace

int parseSimOptions(int argc, char **argv, SimOptions *options) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(HELP, stdout);
      return 1;
    }
    // --version followed by a value is the board's version (--device-version).
    const bool valueFollows = i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0;
    if ((std::strcmp(argv[i], "--version") == 0 && !valueFollows) ||
        std::strcmp(argv[i], "-V") == 0) {
      kestrim::tooling::printVersion("kestrim-sim");
      return 1;
    }
  }
  if (argc < 2) return fail("missing board class (portbank or gyroscope); see --help");
  const std::string kind = argv[1];
  if (kind == "portbank")
    options->deviceClass = PORTBANK_DEVICE_CLASS;
  else if (kind == "gyroscope")
    options->deviceClass = GYROSCOPE_DEVICE_CLASS;
  else
    return fail("unknown board class '" + kind + "'; expected portbank or gyroscope");
  const bool gyroscope = options->deviceClass == GYROSCOPE_DEVICE_CLASS;

  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--silent") {
      options->silent = true;
      continue;
    }
    if (name == "--no-state") {
      options->noState = true;
      continue;
    }
    if (i + 1 >= argc) return fail("option " + name + " needs a value");
    const char *value = argv[++i];
    const auto number = [&](long low, long high, int *out) {
      if (parseInt(value, low, high, out)) return 0;
      return fail("invalid value '" + std::string(value) + "' for " + name + "; expected " +
                  std::to_string(low) + " to " + std::to_string(high));
    };
    int rc = 0;
    if (name == "--serial")
      rc = number(0, INT_MAX, &options->serial);
    else if (name == "--count")
      rc = number(1, 1024, &options->count);
    else if (name == "--device-version" || name == "--version")
      rc = number(INT_MIN, INT_MAX, &options->version);
    else if (name == "--device-id")
      rc = number(0, 65535, &options->deviceId);
    else if (name == "--type")
      options->typeName = value;
    else if (name == "--board-dir") {
      options->boardDir = value;
      if (options->boardDir.empty()) return fail("--board-dir needs a directory");
    } else if (name == "--malformed") {
      options->malformed = value;
      if (options->malformed != "descriptor" && options->malformed != "kind" &&
          options->malformed != "short" && options->malformed != "oversized")
        return fail("invalid value '" + options->malformed +
                    "' for --malformed; expected descriptor, kind, short or oversized");
    } else if (!gyroscope && name == "--inputs")
      rc = number(0, 32, &options->inputs);
    else if (!gyroscope && name == "--outputs")
      rc = number(0, 32, &options->outputs);
    else if (!gyroscope && name == "--sensors")
      rc = number(0, 16, &options->sensors);
    else if (!gyroscope && name == "--inputs-fixed") {
      const std::string bits = value;
      if (bits.empty() || bits.size() > 32 || bits.find_first_not_of("01") != std::string::npos)
        return fail("invalid value '" + bits + "' for --inputs-fixed; expected 1 to 32 of 0 and 1");
      options->inputsFixed = true;
      options->fixedInputs = 0;
      for (size_t bit = 0; bit < bits.size(); ++bit)
        if (bits[bit] == '1') options->fixedInputs |= 1u << bit;
    } else if (!gyroscope && name == "--change-ms")
      rc = number(0, 3600000, &options->changeMs);
    else if (gyroscope && name == "--axes")
      rc = number(0, 3, &options->axes);
    else if (gyroscope && name == "--rate")
      rc = number(0, 100000, &options->rate);
    else if (gyroscope && name == "--packets")
      rc = readPackets(value, options);
    else
      return fail("unknown option " + name + " for " + kind + "; see --help");
    if (rc != 0) return rc;
  }
  if (options->serial < 0) return fail("--serial is required");
  if (static_cast<long long>(options->serial) + options->count - 1 > INT_MAX)
    return fail("serial numbers past " + std::to_string(INT_MAX));
  if (options->deviceId < 0) options->deviceId = gyroscope ? 40 : 1;
  if (options->typeName.empty())
    options->typeName = gyroscope ? "KestrimGyroscope" : "KestrimPortBank";
  if (options->typeName.size() > 63) return fail("--type is longer than 63 bytes");
  return 0;
}
