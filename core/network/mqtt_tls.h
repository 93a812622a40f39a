// SPDX-License-Identifier: MIT
// The TLS settings of one MQTT connection, and the OpenSSL context that
// libmosquitto runs its TLS with.
//
// The context verifies the broker's certificate chain against the CA file or
// directory, checks that the certificate names the host the connection dials
// (a DNS name, or an IP address given as one), and presents a client
// certificate when one is set. A verification failure is written, as a
// sentence, to the text the context was made with, so that the connection can
// say why its handshake failed (libmosquitto itself only says that one did).
#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

struct MqttTlsOptions {
  std::string caFile;    // PEM file of trusted CA certificates
  std::string caPath;    // directory of hashed CA certificates (c_rehash)
  std::string certFile;  // client certificate chain (PEM), with keyFile
  std::string keyFile;   // its private key (PEM, unencrypted)

  // TLS is on once a CA is given: a connection never runs TLS unverified.
  bool enabled() const { return !caFile.empty() || !caPath.empty(); }
  bool operator==(const MqttTlsOptions &) const = default;
};

// A new context for connections to host, or null with a sentence in *why
// (a file that cannot be read, a key that does not fit its certificate).
// *failure receives the reason of each failed verification and must outlive
// the context. The caller frees the context with SSL_CTX_free.
SSL_CTX *makeTlsContext(const MqttTlsOptions &options, const std::string &host,
                        std::string *failure, std::string *why);
