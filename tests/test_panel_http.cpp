// SPDX-License-Identifier: MIT
// kestrim-server's panel over HTTP, as its worst users would reach it: the
// command lines it refuses, requests without the password or from another
// site, malformed sets, too many pages, a hostile board, and TLS.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "common/loopback.h"
#include "kestrim_sim.h"
#include "panel.h"

namespace {

using namespace std::chrono_literals;

// Runs kestrim-server as a child process beside a broker and simulated boards, and checks what its
// panel answers to good and bad requests. The fixture starts the broker and writes the password
// file; a test then starts its boards, calls startServer and talks to port_ through client(). Sets
// are posted as forms to /set, and their effect is read back from the /events stream with
// firstState, since the answer to a set does not show the board's new state. The command-line
// tests need no fixture: they run the server to its end and check exit status and stderr.
const char PASSWORD[] = "pan:el pw";
const char BANK[] = "KestrimPortBank";

class PanelHttpTest : public KestrimSimTest {
 protected:
  void SetUp() override {
    KestrimSimTest::SetUp();
    ASSERT_TRUE(broker_.start(BrokerConfig{})) << broker_.error();
    passwordFile_ = broker_.directory() + "/panel-password";
    // The line end is not part of the password: requests send PASSWORD without it and must still
    // be accepted.
    std::ofstream(passwordFile_) << PASSWORD << "\n";
  }

  // Starts the server with the panel on a free port and extra arguments.
  void startServer(std::vector<std::string> extra) {
    port_ = kestrim::tooling::freeLoopbackPort();
    ASSERT_NE(port_, 0);
    std::vector<std::string> argv = {binPath("kestrim-server"), "--broker",
                                     "127.0.0.1:" + std::to_string(broker_.port()), "--http",
                                     "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string error;
    server_ = SimProcess::start(argv, runtimeDir(), "ready", &error);
    ASSERT_NE(server_, nullptr) << error;
    // "ready" comes once the panel listens, so a page may connect at once.
    ASSERT_TRUE(kestrim::tooling::acceptsConnections(port_));
  }

  std::unique_ptr<httplib::Client> client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_connection_timeout(10, 0);
    c->set_read_timeout(10, 0);
    return c;
  }

  // The first state the event stream sends of the board of that type (as
  // JSON text) and serial number that holds the text wanted; empty if none
  // comes within 10 s. A wait for a change reads one stream to its end, not
  // one stream after another: each stream closed keeps its page's place
  // until the server's writes to it fail.
  std::string firstState(httplib::Client &c, const std::string &type, int serial,
                         const httplib::Headers &headers = {}, const std::string &wanted = "") {
    const std::string key =
        "data: {\"type\":\"" + type + "\",\"serial\":" + std::to_string(serial) + ",";
    std::string seen, found;
    size_t from = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    c.Get("/events", headers, [&](const char *data, size_t length) {
      seen.append(data, length);
      for (size_t start; (start = seen.find(key, from)) != std::string::npos;) {
        const size_t end = seen.find("\n", start);
        if (end == std::string::npos) break;
        from = end;
        const std::string state = seen.substr(start + 6, end - start - 6);
        if (state.find(wanted) != std::string::npos) {
          found = state;
          return false;
        }
      }
      return std::chrono::steady_clock::now() < deadline;
    });
    return found;
  }

  Broker broker_;
  std::string passwordFile_;
  int port_ = 0;
  // Being the last member it is destroyed first, before the broker it is connected to.
  std::unique_ptr<SimProcess> server_;
};

// Pages that each hold an event stream, as open browser tabs do. A page
// turned away tries again: a stream the test closed keeps its place until
// the server's writes to it fail. Every page ends with the object, however
// the test ends.
class OpenPages {
 public:
  OpenPages(size_t count, const std::function<std::unique_ptr<httplib::Client>()> &client) {
    for (size_t i = 0; i < count; ++i) {
      clients_.push_back(client());
      threads_.emplace_back([this, page = clients_.back().get()] { hold(*page); });
    }
  }
  ~OpenPages() {
    leaving_ = true;
    for (auto &c : clients_) c->stop();
    for (auto &t : threads_) t.join();
  }
  OpenPages(const OpenPages &) = delete;
  OpenPages &operator=(const OpenPages &) = delete;

  // How many pages hold a stream now.
  int holding() const { return holding_; }

 private:
  void hold(httplib::Client &page) {
    while (!leaving_) {
      bool held = false;
      page.Get(
          "/events",
          [&](const httplib::Response &response) {
            held = response.status == 200;
            if (held) ++holding_;
            return held;
          },
          [&](const char *, size_t) { return !leaving_; });
      if (held) --holding_;
      if (!leaving_) std::this_thread::sleep_for(50ms);
    }
  }

  std::atomic<bool> leaving_{false};
  std::atomic<int> holding_{0};
  std::vector<std::unique_ptr<httplib::Client>> clients_;
  std::vector<std::thread> threads_;
};

// The user name is arbitrary, as only the password counts. With PASSWORD the encoded text is
// "anyone:pan:el pw", so the server has to split at the first colon and keep the second in the
// password.
httplib::Headers basic(const std::string &password) {
  return {httplib::make_basic_authentication_header("anyone", password)};
}

// All four fields are text so that tests can send numbers that do not parse, such as "1e3" or an
// empty value.
httplib::Params set(const std::string &type, const std::string &serial, const std::string &key,
                    const std::string &value) {
  return {{"type", type}, {"serial", serial}, {"key", key}, {"value", value}};
}

// Tied to serial 1000, so a test using it starts its portbank with that number. setOutput("1",
// "1") posts the key Output/1 with value 1.
httplib::Params setOutput(const std::string &index, const std::string &value) {
  return set(BANK, "1000", "Output/" + index, value);
}

// The panel alone, with no boards behind it.
class NoBoards : public PanelBoards {
 public:
  bool boardState(const std::string &, PanelBoard *) override { return false; }
  bool requestSet(const std::string &, const std::string &, const std::string &,
                  std::string *why) override {
    *why = "no boards";
    return false;
  }
};

TEST(PanelLifetime, StopsRightAfterItStarts) {
  // A stop that comes as the listener begins must still end it; starting
  // and stopping in a row makes that moment likely. The loop runs on a
  // thread of its own so that a stop that hangs fails the test here; the
  // bound is far over what the loop takes on a loaded machine.
  struct Run {
    NoBoards boards;
    std::promise<void> ended;
  };
  auto run = std::make_shared<Run>();
  std::future<void> ended = run->ended.get_future();
  std::thread loop([run] {
    for (int i = 0; i < 200; ++i) {
      PanelOptions options;
      options.port = kestrim::tooling::freeLoopbackPort();
      std::string error;
      std::unique_ptr<Panel> panel = Panel::start(options, "", &run->boards, &error);
      if (panel == nullptr) {
        ADD_FAILURE() << error;
        break;
      }
      panel->stop();
    }
    run->ended.set_value();
  });
  if (ended.wait_for(240s) == std::future_status::ready) {
    loop.join();
  } else {
    ADD_FAILURE() << "a stop of the panel did not end";
    loop.detach();
  }
}

// Bad options end with status 2, unlike the status 1 of a panel that was asked for correctly but
// cannot start. The cases cover an address beyond loopback lacking a password, TLS or both, a
// certificate without its key, a password without a panel, and ports that are no number or zero.
TEST(PanelCommandLine, RefusesAnOpenPanelAndHalfOptions) {
  const std::vector<std::vector<std::string>> cases = {
      {"--http", "0.0.0.0:8080"},
      {"--http", "0.0.0.0:8080", "--http-password-file", "pw"},
      {"--http", "[::]:8080", "--http-cert", "c.pem", "--http-key", "k.pem"},
      {"--http", "8080", "--http-cert", "c.pem"},
      {"--http-password-file", "pw"},
      {"--http", "80a"},
      {"--http", "127.0.0.1:0"},
  };
  for (const auto &extra : cases) {
    std::vector<std::string> argv = {binPath("kestrim-server"), "--broker", "127.0.0.1:1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const ProgramResult result = runProgram(argv, "", 20s);
    EXPECT_EQ(result.status, 2) << extra[0] << " " << extra[1];
    EXPECT_EQ(result.err.rfind("kestrim-server: ", 0), 0u) << result.err;
    // Exactly one line end means one message and no usage text after it.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
}

TEST(PanelCommandLine, FailsWithOneLineWhenThePanelCannotStart) {
  const int taken = kestrim::tooling::freeLoopbackPort();
  ASSERT_NE(taken, 0);
  // Holds the port until the test ends, so the first case meets an address already in use. The
  // second has a free port but certificate files that cannot be loaded.
  httplib::Server holder;
  ASSERT_TRUE(holder.bind_to_port("127.0.0.1", taken));
  const std::vector<std::vector<std::string>> cases = {
      {"--http", "127.0.0.1:" + std::to_string(taken)},
      {"--http", std::to_string(kestrim::tooling::freeLoopbackPort()), "--http-cert", "none.pem",
       "--http-key", "none.pem"},
  };
  for (const auto &extra : cases) {
    std::vector<std::string> argv = {binPath("kestrim-server"), "--broker", "127.0.0.1:1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const ProgramResult result = runProgram(argv, "", 20s);
    EXPECT_EQ(result.status, 1) << extra[1];
    // The broker address is not served either, so the message must name the panel to show which
    // part failed.
    EXPECT_NE(result.err.find("panel"), std::string::npos) << result.err;
  }
}

TEST_F(PanelHttpTest, WithAPasswordNothingIsShownOrSetWithoutIt) {
  ASSERT_NE(startSim({"portbank", "--serial", "1000", "--outputs", "4", "--change-ms", "0"}),
            nullptr);
  ASSERT_NO_FATAL_FAILURE(startServer({"--http-password-file", passwordFile_}));
  auto c = client();
  const httplib::Headers right = basic(PASSWORD);
  const httplib::Headers mark = {{"X-Kestrim-Panel", "1"}};

  for (const std::string path : {"/", "/panel.js", "/events"}) {
    auto refused = c->Get(path.c_str());
    ASSERT_TRUE(refused) << path;
    EXPECT_EQ(refused->status, 401) << path;
    EXPECT_NE(refused->get_header_value("WWW-Authenticate").find("Basic"), std::string::npos);
  }
  auto wrong = c->Get("/", basic("pan:el p"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  auto page = c->Get("/", right);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>kestrim-server</title>"), std::string::npos);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);

  ASSERT_NE(firstState(*c, BANK, 1000, right).find("\"outputs\":[0,0,0,0]"), std::string::npos);
  // A set without the password, or without the page's own header (as a
  // form of another site would post it), changes nothing.
  httplib::Headers unmarked = right;
  const struct {
    httplib::Headers headers;
    int status;
  } refusals[] = {{mark, 401}, {basic("wrong"), 401}, {unmarked, 403}};
  for (const auto &r : refusals) {
    httplib::Headers headers = r.headers;
    if (&r != &refusals[2]) headers.emplace("X-Kestrim-Panel", "1");
    auto result = c->Post("/set", headers, setOutput("1", "1"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, r.status);
  }
  std::this_thread::sleep_for(300ms);  // time for a wrongly taken set to show
  EXPECT_NE(firstState(*c, BANK, 1000, right).find("\"outputs\":[0,0,0,0]"), std::string::npos);

  httplib::Headers allowed = right;
  allowed.emplace("X-Kestrim-Panel", "1");
  auto set = c->Post("/set", allowed, setOutput("1", "1"));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 202) << set->body;
  EXPECT_FALSE(firstState(*c, BANK, 1000, right, "\"outputs\":[0,1,0,0]").empty());
  // The password is nowhere in what the server says.
  server_->stop();
  const std::string said = server_->readOutput(1s);
  EXPECT_EQ(said.find(PASSWORD), std::string::npos);
}

TEST_F(PanelHttpTest, MalformedAndForeignRequestsAreRefused) {
  ASSERT_NE(startSim({"portbank", "--serial", "1000", "--outputs", "2", "--change-ms", "0"}),
            nullptr);
  ASSERT_NE(startSim({"gyroscope", "--serial", "2000", "--axes", "2"}), nullptr);
  ASSERT_NO_FATAL_FAILURE(startServer({}));
  auto c = client();
  const httplib::Headers mark = {{"X-Kestrim-Panel", "1"}};
  ASSERT_FALSE(firstState(*c, BANK, 1000).empty());
  ASSERT_FALSE(firstState(*c, "KestrimGyroscope", 2000).empty());

  const struct {
    httplib::Params params;
    int status;
  } cases[] = {
      {set(BANK, "999", "Output/0", "1"), 404},
      {set("KestrimGyroscope", "1000", "Output/0", "1"), 404},
      {set("", "1000", "Output/0", "1"), 400},
      {set(BANK, "1e3", "Output/0", "1"), 400},
      {setOutput("2", "1"), 400},  // past the outputs
      {setOutput("-1", "1"), 400},
      {setOutput("0", "2"), 400},
      {setOutput("0", ""), 400},
      {set(BANK, "1000", "Trigger/0", "1"), 400},  // not a gyroscope's
      {set(BANK, "1000", "Output", "1"), 400},
      {set("KestrimGyroscope", "2000", "Trigger/2", "1"), 400},
      {set("KestrimGyroscope", "2000", "Trigger/0", "nan"), 400},
      {set("KestrimGyroscope", "2000", "Trigger/0", "-1"), 400},
      {set("KestrimGyroscope", "2000", "Trigger/1", "0.5"), 202},
  };
  for (const auto &one : cases) {
    auto result = c->Post("/set", mark, one.params);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, one.status)
        << one.params.find("type")->second << " " << one.params.find("serial")->second << " "
        << one.params.find("key")->second << "=" << one.params.find("value")->second;
  }
  EXPECT_FALSE(firstState(*c, "KestrimGyroscope", 2000, {}, "\"triggers\":[0,0.5]").empty());

  // A body far over what a set needs, and a name that points elsewhere.
  auto huge = c->Post("/set", mark, std::string(1 << 20, 'a'), "application/x-www-form-urlencoded");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
  auto rebound = c->Get("/", {{"Host", "panel.attacker.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  auto other = c->Get("/../../etc/passwd");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST_F(PanelHttpTest, AHostileTypeNameIsEscapedAndTooManyPagesAreTurnedAway) {
  // Markup and quotes, but no '/', which no type name may hold.
  ASSERT_NE(startSim({"portbank", "--serial", "7", "--type", "<b onclick=alert(1)>\"x\"&"}),
            nullptr);
  ASSERT_NO_FATAL_FAILURE(startServer({}));
  auto c = client();
  const std::string escaped = "\\u003cb onclick=alert(1)\\u003e\\\"x\\\"\\u0026";
  const std::string state = firstState(*c, escaped, 7);
  EXPECT_NE(state.find("\"type\":\"" + escaped + "\""), std::string::npos) << state;
  EXPECT_EQ(state.find('<'), std::string::npos);

  // Every page holds a stream; one past the limit gets 503, and the page
  // itself is still served meanwhile.
  OpenPages pages(Panel::MAX_PAGES, [this] { return client(); });
  ASSERT_TRUE(
      waitUntil([&] { return pages.holding() == static_cast<int>(Panel::MAX_PAGES); }, 20s));
  // Only the status is read: a stream given by mistake would never end.
  int status = 0;
  c->Get(
      "/events",
      [&](const httplib::Response &response) {
        status = response.status;
        return false;
      },
      [](const char *, size_t) { return false; });
  EXPECT_EQ(status, 503);
  auto page = c->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST_F(PanelHttpTest, ServesOverTlsWithAPassword) {
  const std::string cert = broker_.directory() + "/panel-cert.pem";
  const std::string key = broker_.directory() + "/panel-key.pem";
  kestrim::tooling::ChildOptions options;
  // Lets openssl be found by its bare name through the search path.
  options.searchPath = true;
  const ProgramResult made = kestrim::tooling::ChildProcess::run(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
       "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
      options, 60s);
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_NO_FATAL_FAILURE(
      startServer({"--http-password-file", passwordFile_, "--http-cert", cert, "--http-key", key}));
  httplib::SSLClient tls("127.0.0.1", port_);
  // The certificate is self-signed, so it serves as its own authority. Verification can then stay
  // on, with the address matched against the subjectAltName given above.
  tls.set_ca_cert_path(cert.c_str());
  tls.enable_server_certificate_verification(true);
  auto refused = tls.Get("/");
  ASSERT_TRUE(refused) << httplib::to_string(refused.error());
  EXPECT_EQ(refused->status, 401);
  auto page = tls.Get("/", basic(PASSWORD));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // Plain HTTP gets no page from it.
  auto plain = client()->Get("/", basic(PASSWORD));
  // Either outcome will do: no HTTP answer at all, or an answer other than the page.
  EXPECT_TRUE(!plain || plain->status != 200);
}

}  // namespace
