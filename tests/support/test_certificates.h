// SPDX-License-Identifier: MIT
// Certificates for TLS tests, made with the openssl command in a private
// directory: two unrelated CAs, and certificates the first one signs.
//
//   TestCertificates certs;
//   ASSERT_TRUE(certs.make()) << certs.error();
//   certs.serverCert("127.0.0.1")   // signed for that host, with its key
#pragma once

#include <string>

class TestCertificates {
 public:
  TestCertificates() = default;
  ~TestCertificates();
  TestCertificates(const TestCertificates &) = delete;
  TestCertificates &operator=(const TestCertificates &) = delete;

  // The CAs, a server certificate for 127.0.0.1 and localhost, one for
  // another host, one out of date, and a client certificate.
  bool make();
  const std::string &error() const { return error_; }

  std::string caFile() const { return directory_ + "/ca.pem"; }
  std::string otherCaFile() const { return directory_ + "/other-ca.pem"; }
  // name: "server" (127.0.0.1, localhost), "elsewhere" (another host only),
  // "expired" (127.0.0.1, out of date), "client".
  std::string cert(const std::string &name) const { return directory_ + "/" + name + ".pem"; }
  std::string key(const std::string &name) const { return directory_ + "/" + name + ".key"; }
  const std::string &directory() const { return directory_; }

 private:
  bool sign(const std::string &name, const std::string &altNames, const std::string &dates);
  bool openssl(const std::string &arguments);
  std::string directory_;
  std::string error_;
};
