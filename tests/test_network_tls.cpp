// SPDX-License-Identifier: MIT
// TLS to the broker: certificates made here with openssl, a Mosquitto
// listener that speaks TLS only, and what a connection makes of each
// certificate it is shown.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker.h"
#include "kestrim21.hpp"
#include "kestrim_sim.h"
#include "network/mqtt_client.h"
#include "server_process.h"
#include "test_certificates.h"

namespace {

using namespace std::chrono_literals;

// Keeps what a connection reports so that a test can look at it later. The counter is atomic and
// the list sits behind a mutex, so a test may poll both while callbacks arrive on another thread.
class Faults : public MqttClient::Listener {
 public:
  std::atomic<int> connects{0};
  void onConnected() override { ++connects; }
  // A refusal comes without a changed flag, so it is stored as changed. Only onUnreachable can add
  // an entry that counts as a repeat.
  void onRefused(int result, const char *text) override { add(result, text, true); }
  void onUnreachable(int result, const char *text, bool changed) override {
    add(result, text, changed);
  }
  void onDisconnected() override {}
  void onMessage(const char *, const void *, size_t, bool) override {}
  void onPublished(int, int) override {}

  struct Fault {
    int result;
    std::string text;
    // False when the attempt failed for the same cause as the one before it.
    bool changed;
  };
  // Returns a copy made under the lock, so a test can index the result while further attempts
  // append to the list.
  std::vector<Fault> faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
  }

 private:
  void add(int result, const char *text, bool changed) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back({result, text, changed});
  }
  std::mutex mutex_;
  std::vector<Fault> faults_;
};

class TlsTest : public KestrimSimTest {
 protected:
  void SetUp() override {
    KestrimSimTest::SetUp();
    ASSERT_TRUE(certs_.make()) << certs_.error();
  }

  // The one name picks both the certificate and its key, so the pair always matches. The function
  // must return void because ASSERT_TRUE expands to a plain return.
  void startTlsBroker(const std::string &serverCert, bool requireCertificate = false) {
    BrokerConfig config;
    config.tlsCertFile = certs_.cert(serverCert);
    config.tlsKeyFile = certs_.key(serverCert);
    config.tlsCaFile = certs_.caFile();
    config.requireCertificate = requireCertificate;
    broker_ = std::make_unique<Broker>();
    ASSERT_TRUE(broker_->start(config)) << broker_->error();
  }

  // Valid only after startTlsBroker, since broker_ is null until then.
  std::string brokerAddress() const { return "127.0.0.1:" + std::to_string(broker_->port()); }

  // A server that verifies the broker and shows it the client certificate.
  std::unique_ptr<ServerProcess> startVerifyingServer() {
    // The broker has to be started first, because its port goes into the arguments.
    return std::make_unique<ServerProcess>(
        runtimeDir(),
        std::vector<std::string>{"--broker", brokerAddress(), "--cafile", certs_.caFile(), "--cert",
                                 certs_.cert("client"), "--key", certs_.key("client")},
        "ready");
  }

  // The client gets the listener as a bare pointer. Tests declare their Faults before the client,
  // so the client is destroyed first.
  std::unique_ptr<MqttClient> connect(const MqttTlsOptions &tls, Faults *listener) {
    MqttOptions options;
    options.host = "127.0.0.1";
    options.port = broker_->port();
    options.tls = tls;
    // Starts as a failure code, so the message below does not read as success if create leaves it
    // untouched.
    int rc = RESULT_UNEXPECTED;
    std::string why;
    std::unique_ptr<MqttClient> client(MqttClient::create(options, listener, &rc, &why));
    // This is EXPECT and not ASSERT because the function returns a value. A caller can therefore
    // receive null, with the failure already recorded.
    EXPECT_NE(client, nullptr) << rc << " " << why;
    return client;
  }

  // Declared before broker_, so the broker is destroyed first, while the object that supplied its
  // certificate files still exists.
  TestCertificates certs_;
  std::unique_ptr<Broker> broker_;
};

TEST_F(TlsTest, AVerifiedBrokerConnects) {
  startTlsBroker("server");
  Faults good;
  auto client = connect({certs_.caFile(), "", "", ""}, &good);
  ASSERT_TRUE(pollUntil([&] { return good.connects.load() == 1; }, 10000));
  EXPECT_TRUE(good.faults().empty());
}

// Each handshake that must fail, with the words that name its cause; the
// connection keeps trying and says it once per cause.
TEST_F(TlsTest, FailedHandshakesNameTheirCauseOnce) {
  struct Case {
    const char *name;
    const char *brokerCert;
    bool clientTls;
    // Has a meaning only when clientTls is true; the clear text case sets no CA at all.
    bool otherCa;
    int result;
    const char *cause;
  };
  // Each case breaks one thing. The first has a good broker certificate but the wrong CA, the next
  // two have the right CA but a bad broker certificate, and the last never gets as far as a
  // certificate, so it expects a lost connection and not a denial.
  const Case cases[] = {
      {"unknown CA", "server", true, true, RESULT_ACCESS_DENIED, "self-signed"},
      {"wrong host name", "elsewhere", true, false, RESULT_ACCESS_DENIED, "mismatch"},
      {"expired", "expired", true, false, RESULT_ACCESS_DENIED, "expired"},
      {"clear text to a TLS listener", "server", false, false, RESULT_NOT_CONNECTED,
       "closed the connection"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    startTlsBroker(c.brokerCert);
    Faults faults;
    MqttTlsOptions tls;
    // Without clientTls the options keep their defaults, and a client with no TLS files set speaks
    // clear text.
    if (c.clientTls) tls.caFile = c.otherCa ? certs_.otherCaFile() : certs_.caFile();
    auto client = connect(tls, &faults);
    // A second try comes a second after the first.
    ASSERT_TRUE(pollUntil([&] { return faults.faults().size() >= 2; }, 10000));
    // The client goes before the broker. Stopping the broker under a live client could add a
    // failure with another cause to the list.
    client.reset();
    broker_.reset();
    EXPECT_EQ(faults.connects.load(), 0);
    const auto seen = faults.faults();
    // The wait above guarantees two entries, so both indexes are valid. The first must be marked
    // as changed and the second, with the same cause, must not.
    EXPECT_EQ(seen[0].result, c.result);
    EXPECT_NE(seen[0].text.find(c.cause), std::string::npos) << seen[0].text;
    // The port differs from run to run, so only the host and the colon are matched.
    EXPECT_NE(seen[0].text.find("127.0.0.1:"), std::string::npos) << seen[0].text;
    EXPECT_TRUE(seen[0].changed);
    EXPECT_FALSE(seen[1].changed) << seen[1].text;
  }
}

TEST_F(TlsTest, UnusableTlsFilesAreRefusedWithAReason) {
  Faults faults;
  MqttOptions options;
  options.host = "127.0.0.1";
  options.port = 1;
  // Nothing listens for this test: the files have to be refused while the client is being created,
  // before any connection is tried.
  options.startNow = false;
  // In order: a CA file that does not exist, a certificate without its key, and a key that exists
  // but belongs to another certificate. The last can only be found by comparing the pair.
  const MqttTlsOptions cases[] = {
      {"/nonexistent/ca.pem", "", "", ""},
      {certs_.caFile(), "", certs_.cert("client"), ""},
      {certs_.caFile(), "", certs_.cert("client"), certs_.key("server")},
  };
  for (const MqttTlsOptions &tls : cases) {
    SCOPED_TRACE(tls.caFile + " " + tls.certFile + " " + tls.keyFile);
    options.tls = tls;
    // Starts as success, so the check below proves that create set the code.
    int rc = RESULT_OK;
    std::string why;
    EXPECT_EQ(MqttClient::create(options, &faults, &rc, &why), nullptr);
    EXPECT_EQ(rc, RESULT_INVALID_ARGUMENT);
    EXPECT_FALSE(why.empty());
  }
}

// Stores each error as the code, a space and the text, so a test can match the code as a prefix
// and take the number of entries as the number of reports. The context must be an EventLog that
// outlives the handler.
int countErrors(CKestrimHandle, void *context, int code, const char *text) {
  static_cast<EventLog *>(context)->add(std::to_string(code) + " " + text);
  return 0;
}

// A deployment: the server and the application both verify the broker and
// show client certificates to a broker that asks for them.
TEST_F(TlsTest, ServerAndRemoteHandleWorkOverTlsWithClientCertificates) {
  startTlsBroker("server", true);
  startSim({"gyroscope", "--serial", "77"});
  const auto server = startVerifyingServer();
  ASSERT_TRUE(server->started());

  CKestrimGyroscopeHandle gyro = nullptr;
  ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
  EventLog errors;
  CKestrim_set_OnError_Handler(asHandle(gyro), countErrors, &errors);
  // The options struct holds bare pointers, so the strings are named locals that live through the
  // call.
  const std::string ca = certs_.caFile(), cert = certs_.cert("client"), key = certs_.key("client");
  CKestrimRemoteOptions options{sizeof options, ca.c_str(), nullptr, cert.c_str(), key.c_str(), 0};
  ASSERT_EQ(CKestrim_setRemoteOptions(asHandle(gyro), &options), RESULT_OK);
  ASSERT_EQ(CKestrim_openRemote(asHandle(gyro), 77, "127.0.0.1", broker_->port(), nullptr, nullptr),
            RESULT_OK);
  // A successful openRemote does not mean that the board was reached; it returns RESULT_OK even
  // when the handshake later fails. Only this wait shows the attachment.
  EXPECT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 20000), RESULT_OK);
  // The streamed message is evaluated only when the check fails, so index 0 is never read from an
  // empty list.
  EXPECT_TRUE(errors.events().empty()) << errors.events()[0];
  CKestrim_delete(asHandle(gyro));
}

TEST_F(TlsTest, RemoteHandleHearsOfAFailedHandshakeOnce) {
  startTlsBroker("server");
  CKestrimGyroscopeHandle gyro = nullptr;
  ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
  EventLog errors;
  CKestrim_set_OnError_Handler(asHandle(gyro), countErrors, &errors);
  const std::string ca = certs_.otherCaFile();
  CKestrimRemoteOptions options{sizeof options, ca.c_str(), nullptr, nullptr, nullptr, 0};
  ASSERT_EQ(CKestrim_setRemoteOptions(asHandle(gyro), &options), RESULT_OK);
  // No board is simulated here. The handshake fails before serial number 1 could matter.
  ASSERT_EQ(CKestrim_openRemote(asHandle(gyro), 1, "127.0.0.1", broker_->port(), nullptr, nullptr),
            RESULT_OK);
  ASSERT_TRUE(errors.waitFor([](const auto &events) { return !events.empty(); }, 5s));
  // Through the first retries (after 1 s and 2 s), still one report.
  std::this_thread::sleep_for(3500ms);
  // With retries about 1 s and 3 s after the first try, the sleep covers three failed handshakes,
  // yet the log must hold one entry.
  const auto seen = errors.events();
  ASSERT_EQ(seen.size(), 1u);
  // Searching backwards from position 0 makes this a prefix test. The trailing space stops a code
  // such as 12 from matching an entry that begins with 123.
  EXPECT_EQ(seen[0].rfind(std::to_string(RESULT_ACCESS_DENIED) + " ", 0), 0u) << seen[0];
  EXPECT_NE(seen[0].find("certificate"), std::string::npos) << seen[0];
  CKestrim_delete(asHandle(gyro));
}

TEST_F(TlsTest, RemoteOptionsAreChecked) {
  CKestrimGyroscopeHandle gyro = nullptr;
  ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
  CKestrimHandle handle = asHandle(gyro);
  const std::string ca = certs_.caFile(), cert = certs_.cert("client"), key = certs_.key("client");
  struct Case {
    const char *name;
    CKestrimRemoteOptions options;
    int result;
  };
  const unsigned size = sizeof(CKestrimRemoteOptions);
  // A size that is too small and one that is too large give different results. A keep-alive of 0
  // is accepted as the default while 4 is refused. A missing CA file is RESULT_NOT_FOUND here,
  // although MqttClient::create answers RESULT_INVALID_ARGUMENT for the same path.
  const Case cases[] = {
      {"defaults", {size, nullptr, nullptr, nullptr, nullptr, 0}, RESULT_OK},
      {"everything", {size, ca.c_str(), nullptr, cert.c_str(), key.c_str(), 30}, RESULT_OK},
      {"size too small",
       {size - 1, ca.c_str(), nullptr, nullptr, nullptr, 0},
       RESULT_INVALID_ARGUMENT},
      {"size from a newer header",
       {size + 8, ca.c_str(), nullptr, nullptr, nullptr, 0},
       RESULT_UNSUPPORTED},
      {"certificate without key",
       {size, ca.c_str(), nullptr, cert.c_str(), nullptr, 0},
       RESULT_INVALID_ARGUMENT},
      {"certificate without CA",
       {size, nullptr, nullptr, cert.c_str(), key.c_str(), 0},
       RESULT_INVALID_ARGUMENT},
      {"keep-alive too short",
       {size, nullptr, nullptr, nullptr, nullptr, 4},
       RESULT_INVALID_ARGUMENT},
      {"missing CA file",
       {size, "/nonexistent/ca.pem", nullptr, nullptr, nullptr, 0},
       RESULT_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CKestrim_setRemoteOptions(handle, &c.options), c.result);
  }
  EXPECT_EQ(CKestrim_setRemoteOptions(nullptr, nullptr), RESULT_INVALID_ARGUMENT);
  // Null options are accepted on a valid handle; only the null handle above is an error.
  EXPECT_EQ(CKestrim_setRemoteOptions(handle, nullptr), RESULT_OK);
  CKestrim_delete(handle);
}

TEST_F(TlsTest, ServerSaysWhyTheHandshakeFailsAndKeepsTrying) {
  startTlsBroker("server");
  ServerProcess server(runtimeDir(),
                       {"--broker", brokerAddress(), "--cafile", certs_.otherCaFile()});
  ASSERT_TRUE(server.started());
  // Through the retries after 1 s and 2 s.
  std::this_thread::sleep_for(4s);
  // A failed handshake must not end the process, so it is still running after the retries and then
  // stops with status 0.
  EXPECT_TRUE(server.process->alive());
  EXPECT_EQ(server.process->stop(), 0);
  // Read after the stop, so the count covers the whole run.
  const std::string err = server.errors();
  EXPECT_NE(err.find("TLS handshake"), std::string::npos) << err;
  EXPECT_NE(err.find("self-signed"), std::string::npos) << err;
  size_t lines = 0;
  // The comparison adds 1 for each newline. Three failed tries must leave a single line, and any
  // other error output would fail the test as well.
  for (char c : err) lines += c == '\n';
  EXPECT_EQ(lines, 1u) << err;
}

// The C++ layer takes TLS in its one options struct: a handle opened with it
// attaches through a broker that speaks TLS only and asks for a client
// certificate, and a listing with the same options finds the board.
TEST_F(TlsTest, CxxRemoteHandleAndListingOverTls) {
  startTlsBroker("server", true);
  startSim({"gyroscope", "--serial", "78"});
  const auto server = startVerifyingServer();
  ASSERT_TRUE(server->started());

  kestrim::RemoteOptions options;
  options.port = broker_->port();
  options.caFile = certs_.caFile();
  options.certFile = certs_.cert("client");
  options.keyFile = certs_.key("client");
  options.keepAlive = std::chrono::seconds(20);
  EventLog errors;  // outlives the handle, whose handlers add to it
  kestrim::Gyroscope gyro;
  gyro.onError([&](int code, const char *text) { errors.add(std::to_string(code) + " " + text); });
  gyro.openRemote(options, 78);
  gyro.waitForAttachment(20s);
  EXPECT_EQ(gyro.serialNumber(), 78);
  EXPECT_TRUE(errors.events().empty()) << errors.events()[0];

  const std::vector<kestrim::BoardInfo> boards = kestrim::listRemoteBoards(options, 10s);
  // Fatal, because the next checks index the first entry.
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].serialNumber, 78);
  EXPECT_EQ(boards[0].deviceClass, GYROSCOPE_DEVICE_CLASS);
}

// A CA that does not vouch for the broker: the listing ends at once with
// RESULT_ACCESS_DENIED (it never retries in clear text), the handle reports
// it to its error handler, and options are checked as the setter checks them.
TEST_F(TlsTest, ListingAndCxxHandleRefuseABrokerTheCaDoesNotVouchFor) {
  startTlsBroker("server");
  const std::string otherCa = certs_.otherCaFile();
  CKestrimRemoteOptions wrong{sizeof wrong, otherCa.c_str(), nullptr, nullptr, nullptr, 0};
  CKestrimBoardInfo boards[4];
  // Starts at -1, so the 0 expected below proves that the call writes the count even when it
  // fails.
  int count = -1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CKestrim_listRemoteBoardsWithOptions("127.0.0.1", broker_->port(), nullptr, nullptr,
                                                 &wrong, 10000, boards, 4, &count),
            RESULT_ACCESS_DENIED);
  // The call was allowed 10 s. Ending in under 5 s shows that it stopped on the refusal and did
  // not run into its timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(count, 0);

  const std::string cert = certs_.cert("client");
  // The CA is still the wrong one, so getting RESULT_INVALID_ARGUMENT and not RESULT_ACCESS_DENIED
  // shows that the options are judged before the handshake.
  CKestrimRemoteOptions noKey{sizeof noKey, otherCa.c_str(), nullptr, cert.c_str(), nullptr, 0};
  EXPECT_EQ(CKestrim_listRemoteBoardsWithOptions("127.0.0.1", broker_->port(), nullptr, nullptr,
                                                 &noKey, 1000, boards, 4, &count),
            RESULT_INVALID_ARGUMENT);
  CKestrimRemoteOptions newer{sizeof newer + 8, otherCa.c_str(), nullptr, nullptr, nullptr, 0};
  EXPECT_EQ(CKestrim_listRemoteBoardsWithOptions("127.0.0.1", broker_->port(), nullptr, nullptr,
                                                 &newer, 1000, boards, 4, &count),
            RESULT_UNSUPPORTED);

  kestrim::RemoteOptions options;
  options.port = broker_->port();
  options.caFile = otherCa;
  // Keeps -1 if the listing returns without throwing.
  int code = -1;
  try {
    kestrim::listRemoteBoards(options, 10s);
  } catch (const kestrim::Error &error) {
    code = error.code().value();
  }
  EXPECT_EQ(code, RESULT_ACCESS_DENIED);

  EventLog errors;  // outlives the handle, whose handlers add to it
  kestrim::Gyroscope gyro;
  // Logs the bare code without the text, so the entry can be compared as a whole below.
  gyro.onError([&](int c, const char *) { errors.add(std::to_string(c)); });
  // The refusal does not come out of this call; it arrives later through the error handler, which
  // is why the test waits.
  gyro.openRemote(options, 1);
  ASSERT_TRUE(errors.waitFor([](const auto &events) { return !events.empty(); }, 5s));
  EXPECT_EQ(errors.events()[0], std::to_string(RESULT_ACCESS_DENIED));
  EXPECT_FALSE(gyro.attached());
}

}  // namespace
