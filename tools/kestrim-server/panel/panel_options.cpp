// SPDX-License-Identifier: MIT
#include "panel_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "common/parse_number.h"

// Collects the panel's options one at a time into a PanelOptions, then judges them as a set.
// setPanelOption stores any name it does not recognise as the key file, so a name must pass
// isPanelOption first. checkPanelOptions belongs after the last option, because what it demands
// depends on the final host and port.
const char PANEL_HELP[] =
    "  --http [ADDR:]PORT    serve the web panel on ADDR (default 127.0.0.1); an\n"
    "                        address other than loopback needs --http-password-file\n"
    "                        and --http-cert/--http-key\n"
    "  --http-password-file FILE\n"
    "                        the panel asks for the password on FILE's first line\n"
    "                        (HTTP basic authentication, any user name)\n"
    "  --http-cert FILE      serve the panel over TLS with this certificate (PEM)\n"
    "  --http-key FILE       and this private key (PEM)\n";

namespace {

bool parseAddress(const std::string &text, PanelOptions *options, std::string *error) {
  std::string host = options->host, port = text;
  // The last colon splits, so [::1]:8080 gives host [::1] and port 8080.
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // [::1]:8080 names an IPv6 address; ":8080" keeps the default address.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    // The host stored so far stays, which after an earlier --http is that one's address, not the
    // default.
    if (host.empty()) host = options->host;
  }
  int value = 0;
  // Port 0 is refused because it stands for no panel. Nothing is stored until the port has parsed,
  // so a failure leaves options unchanged.
  if (!kestrim::tooling::parseInt(port.c_str(), 1, 65535, &value)) {
    *error = "--http wants [ADDR:]PORT with a port of 1 to 65535, got '" + text + "'";
    return false;
  }
  options->host = host;
  options->port = value;
  return true;
}

}  // namespace

bool isPanelOption(std::string_view name) {
  return name == "--http" || name == "--http-password-file" || name == "--http-cert" ||
         name == "--http-key";
}

bool setPanelOption(std::string_view name, const std::string &value, PanelOptions *options,
                    std::string *error) {
  if (name == "--http") return parseAddress(value, options, error);
  // An empty path would look like an option never given to checkPanelOptions.
  if (value.empty()) {
    *error = std::string(name) + " needs a file";
    return false;
  }
  if (name == "--http-password-file")
    options->passwordFile = value;
  else if (name == "--http-cert")
    options->certFile = value;
  else
    options->keyFile = value;
  return true;
}

// Names are not resolved: any but "localhost" counts as not loopback.
bool isLoopbackHost(const std::string &host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 &&
         std::memcmp(&v6, &in6addr_loopback, 16) == 0;
}

bool checkPanelOptions(const PanelOptions &options, std::string *error) {
  // One file is enough here, so that a lone one is also caught without --http; past the pair check
  // below, tls means both.
  const bool tls = !options.certFile.empty() || !options.keyFile.empty();
  if (!options.enabled()) {
    if (tls || !options.passwordFile.empty()) {
      *error = "--http-password-file, --http-cert and --http-key need --http";
      return false;
    }
    return true;
  }
  if (options.certFile.empty() != options.keyFile.empty()) {
    *error = "--http-cert and --http-key go together";
    return false;
  }
  if (!isLoopbackHost(options.host)) {
    // Anyone who reaches the address could switch outputs, and a password
    // sent in clear over the network is no password.
    if (options.passwordFile.empty()) {
      *error = "--http on " + options.host + ", which is not loopback, needs --http-password-file";
      return false;
    }
    if (!tls) {
      *error = "--http on " + options.host +
               ", which is not loopback, needs --http-cert and --http-key for its password";
      return false;
    }
  }
  return true;
}
