// SPDX-License-Identifier: MIT
#include "test_certificates.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

// Builds a small certificate authority in a temporary directory by running openssl there, and
// removes the directory at the end. make writes the CA's files and creates the two CAs, then sign
// makes a key and a request for each name and has the first CA sign it. The first command that
// fails ends the chain, with its arguments and the log kept for error.
TestCertificates::~TestCertificates() {
  if (directory_.empty()) return;
  // The overload taking an error code reports a failed removal without throwing, which a
  // destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

bool TestCertificates::openssl(const std::string &arguments) {
  const std::string command =
      "cd '" + directory_ + "' && openssl " + arguments + " >>openssl.log 2>&1";
  if (std::system(command.c_str()) == 0) return true;
  std::ifstream log(directory_ + "/openssl.log");
  error_ = "openssl " + arguments + " failed:\n" +
           std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
  return false;
}

// dates: openssl ca's -startdate/-enddate arguments, or -days.
bool TestCertificates::sign(const std::string &name, const std::string &altNames,
                            const std::string &dates) {
  // The temporary stream closes at the end of the statement, so the file is complete before
  // openssl reads it.
  std::ofstream(directory_ + "/" + name + ".ext")
      << "basicConstraints=CA:FALSE\n"
      << (altNames.empty() ? "" : "subjectAltName=" + altNames + "\n");
  // The host names come from the .ext file, since the CA's configuration copies no extensions from
  // a request.
  return openssl("req -newkey rsa:2048 -nodes -keyout " + name + ".key -subj /CN=" + name +
                 " -out " + name + ".csr") &&
         openssl("ca -batch -config ca.cnf -notext " + dates + " -extfile " + name + ".ext -in " +
                 name + ".csr -out " + name + ".pem");
}

bool TestCertificates::make() {
  char pattern[] = "/tmp/kestrim-certs-XXXXXX";
  // mkdtemp writes the chosen name into its argument, hence an array and not a string literal.
  if (mkdtemp(pattern) == nullptr) {
    error_ = "mkdtemp failed";
    return false;
  }
  directory_ = pattern;
  // A minimal CA, so that certificates can be given any validity dates.
  std::ofstream(directory_ + "/ca.cnf")
      << "[ca]\ndefault_ca=test\n[test]\ndir=.\ndatabase=index.txt\nnew_certs_dir=.\n"
      << "serial=serial\ncertificate=ca.pem\nprivate_key=ca.key\ndefault_md=sha256\n"
      << "policy=any\ncopy_extensions=none\nunique_subject=no\n[any]\ncommonName=supplied\n";
  // Creates an empty database, which openssl ca needs to find before its first signature.
  std::ofstream(directory_ + "/index.txt");
  std::ofstream(directory_ + "/serial") << "1000\n";
  return openssl(
             "req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kestrim-test-ca "
             "-keyout ca.key -out ca.pem") &&
         openssl(
             "req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kestrim-other-ca "
             "-keyout other-ca.key -out other-ca.pem") &&
         sign("server", "IP:127.0.0.1,DNS:localhost", "-days 2") &&
         sign("elsewhere", "DNS:elsewhere.invalid", "-days 2") &&
         sign("expired", "IP:127.0.0.1,DNS:localhost",
              "-startdate 20200101000000Z -enddate 20200102000000Z") &&
         sign("client", "", "-days 2");
}
