// SPDX-License-Identifier: MIT
#include "server_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "common/broker_options.h"

// Turns the arguments into a ServerOptions in one pass from left to right, then checks the
// combinations that only the finished command line can settle. The first mistake ends the parse
// with a reason in *error, and the fields set before it keep their new values. The panel's options
// go through the same loop, but their names, values and combinations are judged by isPanelOption,
// setPanelOption and checkPanelOptions. SERVER_HELP ends on the heading of those options and lists
// none of them itself.
const char SERVER_HELP[] =
    "Usage: kestrim-server --broker HOST:PORT [--username USER] [--password-file FILE]\n"
    "                      [--cafile FILE | --capath DIR] [--cert FILE --key FILE]\n"
    "                      [--keepalive SECONDS] [--board-dir DIR]\n"
    "                      [--http [ADDR:]PORT [--http-password-file FILE]\n"
    "                       [--http-cert FILE --http-key FILE]]\n"
    "\n"
    "Opens every local board of every class, as boards come and go, and publishes\n"
    "each to the MQTT broker under /KCK/<type>/<serial>/ for remote applications.\n"
    "Applies the triggers and outputs they set. Runs until SIGINT or SIGTERM, and\n"
    "prints \"ready\" once it is connected to the broker (and the panel, with\n"
    "--http, listens).\n"
    "\n"
    "  --broker HOST:PORT    the broker (MQTT 5)\n"
    "  --username USER       log in as USER\n"
    "  --password-file FILE  the password, on the first line of FILE\n"
    "  --cafile FILE         connect with TLS, verifying the broker with these CAs\n"
    "  --capath DIR          connect with TLS, verifying with this directory of CAs\n"
    "  --cert FILE           client certificate (PEM), with --key\n"
    "  --key FILE            its private key (PEM, not encrypted)\n"
    "  --keepalive SECONDS   notice a broker that stops answering within this time\n"
    "                        (5 to 65535, default 10)\n"
    "  --board-dir DIR       the local boards' directory, in place of $KESTRIM_BOARD_DIR\n"
    "                        or $XDG_RUNTIME_DIR/kestrim21/boards\n"
    "  --help                show this help\n"
    "  --version             show the library's version\n"
    "\n"
    "The web panel shows every board live and switches outputs and triggers:\n";

namespace {

bool parseBroker(const std::string &text, ServerOptions *options, std::string *error) {
  return kestrim::tooling::parseHostPort(text, &options->host, &options->port, error);
}

}  // namespace

// Help and version return at once, so they work without --broker; a mistake further left is still
// reported first. An option given twice keeps its last value, as each branch simply assigns.
bool parseServerOptions(int argc, char **argv, ServerOptions *options, std::string *error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options->help = true;
      return true;
    }
    if (arg == "--version" || arg == "-V") {
      options->version = true;
      return true;
    }
    std::string name = arg, value;
    bool hasValue = false;
    const size_t equals = arg.find('=');
    // Splits at the first '=' only, so "--username=a=b" gives the value "a=b". hasValue is kept
    // apart from the text because "--cafile=" has a value, an empty one, and must not swallow the
    // next argument.
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      hasValue = true;
    }
    static const char *const known[] = {"--broker", "--username",  "--password-file",
                                        "--cafile", "--capath",    "--cert",
                                        "--key",    "--keepalive", "--board-dir"};
    // Checked before a value is fetched, so an unknown name is reported as such even at the end of
    // the line. The last else below relies on this list too: a name added here without its own
    // branch would be parsed as --keepalive.
    if (std::none_of(std::begin(known), std::end(known),
                     [&](const char *k) { return name == k; }) &&
        !isPanelOption(name)) {
      *error = "unknown option '" + arg + "' (see --help)";
      return false;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        *error = name + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like: "--username --help" logs in as
      // "--help".
      value = argv[++i];
    }
    if (isPanelOption(name)) {
      if (!setPanelOption(name, value, &options->panel, error)) return false;
    } else if (name == "--broker") {
      if (!parseBroker(value, options, error)) return false;
    } else if (name == "--username") {
      options->username = value;
    } else if (name == "--board-dir") {
      // An empty boardDir means the library's own lookup, so an empty value would pass for the
      // option not being given.
      if (value.empty()) {
        *error = "--board-dir needs a directory";
        return false;
      }
      options->boardDir = value;
    } else if (name == "--password-file") {
      options->passwordFile = value;
    } else if (name == "--cafile") {
      options->caFile = value;
    } else if (name == "--capath") {
      options->caPath = value;
    } else if (name == "--cert") {
      options->certFile = value;
    } else if (name == "--key") {
      options->keyFile = value;
    } else {
      // strtol reports overflow only through errno, which it never clears. The test of *end
      // refuses trailing text such as "10s", and the range fits an int.
      errno = 0;
      char *end = nullptr;
      const long seconds = std::strtol(value.c_str(), &end, 10);
      if (errno != 0 || value.empty() || *end != '\0' || seconds < 5 || seconds > 65535) {
        *error = "--keepalive must be 5 to 65535 seconds, got '" + value + "'";
        return false;
      }
      options->keepAliveSeconds = static_cast<int>(seconds);
    }
  }
  // The checks from here on wait for the end of the loop because options may come in any order.
  if (options->host.empty()) {
    *error = "--broker HOST:PORT is required (see --help)";
    return false;
  }
  // True when exactly one of the two is given; after it, testing certFile alone covers both.
  if (options->certFile.empty() != options->keyFile.empty()) {
    *error = "--cert and --key go together";
    return false;
  }
  if (!options->certFile.empty() && options->caFile.empty() && options->caPath.empty()) {
    *error = "--cert needs --cafile or --capath";
    return false;
  }
  if (!checkPanelOptions(options->panel, error)) return false;
  if (!options->passwordFile.empty() && options->username.empty()) {
    *error = "--password-file needs --username";
    return false;
  }
  return true;
}
