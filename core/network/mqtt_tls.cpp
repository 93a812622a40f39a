// SPDX-License-Identifier: MIT
// Building the OpenSSL context of a TLS connection to the broker. Chain and
// host name are checked by OpenSSL itself (X509_VERIFY_PARAM), so the
// callback only records why a check failed.
#include "network/mqtt_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace {

// The slot number is process-wide, so call_once reserves it a single time, and makeTlsContext and
// recordFailure use the same one even when several threads build contexts at once.
int failureIndex() {
  static int index = -1;
  static std::once_flag once;
  std::call_once(once,
                 [] { index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
  return index;
}

// Takes the newest entry of this thread's OpenSSL error queue, then empties the queue so that a
// leftover does not describe a later failure.
std::string lastOpenSslError() {
  char text[256] = "unknown reason";
  const unsigned long code = ERR_peek_last_error();
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

bool isIpAddress(const std::string &host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// A failed check arrives with ok at 0. The store context leads to its SSL, that to the SSL_CTX,
// and the slot there to the string makeTlsContext was given.
int recordFailure(int ok, X509_STORE_CTX *store) {
  if (ok) return ok;
  auto *ssl =
      static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto *failure =
      static_cast<std::string *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), failureIndex()));
  // The first failure is kept; later ones change nothing until the string is emptied.
  if (failure != nullptr && failure->empty()) {
    const int error = X509_STORE_CTX_get_error(store);
    *failure = "the broker's certificate was not accepted: ";
    *failure += X509_verify_cert_error_string(error);
  }
  // Still 0 here, which ends the handshake; returning 1 would accept the certificate despite the
  // error.
  return ok;
}

}  // namespace

SSL_CTX *makeTlsContext(const MqttTlsOptions &options, const std::string &host,
                        std::string *failure, std::string *why) {
  SSL_CTX *context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    *why = "cannot make a TLS context: " + lastOpenSslError();
    return nullptr;
  }
  // Each failure from here on frees the context, so the caller owns one only when the result is
  // not null.
  const auto fail = [&](std::string text) {
    *why = std::move(text);
    SSL_CTX_free(context);
    return nullptr;
  };
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // An empty setting is passed as null, meaning "not given"; with both null OpenSSL fails the
  // call.
  if (SSL_CTX_load_verify_locations(context,
                                    options.caFile.empty() ? nullptr : options.caFile.c_str(),
                                    options.caPath.empty() ? nullptr : options.caPath.c_str()) != 1)
    return fail("cannot load the CA certificates: " + lastOpenSslError());
  // True when exactly one of the two is set.
  if (options.certFile.empty() != options.keyFile.empty())
    return fail("a client certificate needs its key, and a key its certificate");
  if (!options.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(context, options.certFile.c_str()) != 1)
      return fail("cannot load the client certificate " + options.certFile + ": " +
                  lastOpenSslError());
    if (SSL_CTX_use_PrivateKey_file(context, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return fail("cannot load the client key " + options.keyFile + ": " + lastOpenSslError());
    if (SSL_CTX_check_private_key(context) != 1)
      return fail("the client key does not belong to the client certificate");
  }
  X509_VERIFY_PARAM *param = SSL_CTX_get0_param(context);
  // A certificate for *.example.org still matches a host under it, but one for b*.example.org does
  // not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // OpenSSL compares an IP address with the certificate's address entries, not its DNS names, so
  // each kind needs its own setter.
  const int named = isIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                      : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  if (named != 1) return fail("cannot check the broker's host name " + host);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, recordFailure);
  SSL_CTX_set_ex_data(context, failureIndex(), failure);
  return context;
}
