// SPDX-License-Identifier: MIT
#include "soak_options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/parse_number.h"

namespace {

using kestrim::tooling::parseInt;

// Turns the command line into a SoakOptions in one pass, taking arguments as name and value pairs
// and checking each number against its range as it comes. The first bad argument ends the pass,
// and values stored before it stay in the struct. The default warm-up is worked out last, because
// it depends on the run length and --seconds may stand anywhere on the line.
const char HELP[] =
    "Usage: kestrim-soak [--boards 256] [--per-remote 16] [--rate 250] [--seconds 600]\n"
    "                    [--warmup S] [--sim-processes 4] [--bin DIR] [--mosquitto PATH]\n"
    "                    [--board-dir DIR]\n"
    "\n"
    "Streams numbered packets from simulated gyroscope boards into this process for\n"
    "the given time: --boards local boards, and one more board per --per-remote\n"
    "local ones that kestrim-server publishes through a private mosquitto broker\n"
    "and this process reads as a remote client. Every packet is accounted for by\n"
    "its number. The local boards are served in --board-dir, or else in a private\n"
    "directory of their own. Memory and descriptors are measured after the warm-up and at the\n"
    "end. The last line of standard output is the summary:\n"
    "  soak: <packets> packets, lost=<n>, rss_start=<KiB> rss_end=<KiB>, fds_start=<n> "
    "fds_end=<n>\n"
    "Exit status 0 when nothing was lost, no handle reported an error or a\n"
    "detach, descriptors ended where they started and memory grew by no more than\n"
    "8 MiB or a tenth; 1 otherwise; 2 for a bad command line.\n";

// Returns -1 in every case, so a caller can report the value and pass on the failure in one
// expression.
int fail(const char *what, const char *value) {
  std::fprintf(stderr, "kestrim-soak: invalid value '%s' for %s; see --help\n", value, what);
  return -1;
}

}  // namespace

int parseSoakOptions(int argc, char **argv, SoakOptions *options) {
  for (int i = 1; i < argc; ++i) {
    const char *name = argv[i];
    // Tested before the check for a value, so help works as the last argument. A bad option
    // earlier on the line still ends the pass first.
    if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0) {
      std::fputs(HELP, stdout);
      return 1;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "kestrim-soak: option %s needs a value; see --help\n", name);
      return -1;
    }
    const char *value = argv[++i];
    const auto number = [&](long low, long high, int *out) {
      return parseInt(value, low, high, out) ? 0 : fail(name, value);
    };
    int rc = 0;
    if (std::strcmp(name, "--boards") == 0)
      rc = number(1, 1024, &options->localBoards);
    else if (std::strcmp(name, "--per-remote") == 0)
      rc = number(0, 1024, &options->boardsPerRemote);
    else if (std::strcmp(name, "--rate") == 0)
      rc = number(1, 10000, &options->rate);
    else if (std::strcmp(name, "--seconds") == 0)
      rc = number(1, 7 * 24 * 3600, &options->seconds);
    else if (std::strcmp(name, "--warmup") == 0)
      rc = number(0, 3600, &options->warmupSeconds);
    else if (std::strcmp(name, "--sim-processes") == 0)
      rc = number(1, 64, &options->simProcesses);
    else if (std::strcmp(name, "--bin") == 0)
      options->binDir = value;
    else if (std::strcmp(name, "--mosquitto") == 0)
      options->mosquitto = value;
    else if (std::strcmp(name, "--board-dir") == 0) {
      // An empty boardDir stands for a private directory, so an explicit empty name is refused
      // instead of silently selecting that default.
      if (value[0] == '\0') return fail(name, value);
      options->boardDir = value;
    } else {
      std::fprintf(stderr, "kestrim-soak: unknown option %s; see --help\n", name);
      return -1;
    }
    if (rc != 0) return rc;
  }
  // --warmup accepts nothing below 0, so a negative value here is the untouched default, and an
  // explicit 0 is kept. A run of 600 seconds gives 60, cut to 30; 100 gives 10; 10 gives 1, raised
  // to 2.
  if (options->warmupSeconds < 0) {
    const int tenth = options->seconds / 10;
    options->warmupSeconds = tenth < 2 ? 2 : tenth > 30 ? 30 : tenth;
  }
  return 0;
}
