// SPDX-License-Identifier: MIT
// Boards that misbehave and directories that are not ours: each fault is
// reported through the error event (or a result code), nothing crashes, and
// a board that can still be used is.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "device/unique_fd.h"
#include "fake_board.h"
#include "kestrim21.h"
#include "kestrim_sim.h"
#include "local/board_protocol.h"

namespace {

using namespace std::chrono_literals;

// A uid that is not ours: tests run as root or as an ordinary user, so pick
// the other one of "nobody" and root.
uid_t otherUser() {
  return ::geteuid() == 65534 ? 0 : 65534;
}

// Gives path to the other user; a test that needs it skips, saying why, when
// the user running it may not give files away (only root may).
#define GIVE_TO_OTHER_USER(path)                                                      \
  do {                                                                                \
    if (::chown((path).c_str(), otherUser(), otherUser()) != 0) {                     \
      if (errno == EPERM) GTEST_SKIP() << "giving a file to another user needs root"; \
      FAIL() << "chown " << (path) << ": " << std::strerror(errno);                   \
    }                                                                                 \
  } while (0)

int logError(CKestrimHandle, void *context, int code, const char *text) {
  static_cast<EventLog *>(context)->add(std::to_string(code) + " " + text);
  return 0;
}

int countRate(CKestrimGyroscopeHandle, void *context, int, double) {
  static_cast<std::atomic<int> *>(context)->fetch_add(1);
  return 0;
}

bool hasError(const std::vector<std::string> &events, int code, const std::string &part) {
  const std::string prefix = std::to_string(code) + " ";
  for (const std::string &e : events)
    if (e.rfind(prefix, 0) == 0 && e.find(part) != std::string::npos) return true;
  return false;
}

class BoardFaultTest : public KestrimSimTest {
 protected:
  CKestrimGyroscopeHandle openGyroscope(int serial) {
    CKestrimGyroscopeHandle gyro = nullptr;
    EXPECT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
    CKestrim_set_OnError_Handler(asHandle(gyro), logError, &errors_);
    CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, countRate, &rates_);
    EXPECT_EQ(CKestrim_open(asHandle(gyro), serial), RESULT_OK);
    return gyro;
  }

  EventLog errors_;
  std::atomic<int> rates_{0};
};

// Every malformed kind: an error event with a reason, then the board is used
// as if nothing had happened.
TEST_F(BoardFaultTest, MalformedMessagesRaiseTheErrorEventAndAreDropped) {
  struct Case {
    const char *kind;
    const char *reason;
  } const cases[] = {
      {"descriptor", "type name"},
      {"kind", "unknown message kind 0x7f"},
      {"short", "shorter than 6"},
      {"oversized", "longer than 512"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    SimProcess *sim = startSim({"gyroscope", "--serial", "42", "--malformed", c.kind});
    ASSERT_NE(sim, nullptr);
    errors_.clear();
    rates_ = 0;
    CKestrimGyroscopeHandle gyro = openGyroscope(42);
    EXPECT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 5000), RESULT_OK);
    EXPECT_TRUE(errors_.waitFor([&](const auto &e) {
      return hasError(e, RESULT_PROTOCOL, c.reason);
    })) << (errors_.events().empty() ? "no error" : errors_.events().front());
    EXPECT_TRUE(waitUntil([&] { return rates_ > 10; })) << "the board stays usable";
    CKestrim_delete(asHandle(gyro));
    sim->stop();
  }
}

TEST_F(BoardFaultTest, ShortPortBankReportIsRefused) {
  startSim({"portbank", "--serial", "5", "--malformed", "short"});
  CKestrimPortBankHandle bank = nullptr;
  ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
  CKestrim_set_OnError_Handler(asHandle(bank), logError, &errors_);
  ASSERT_EQ(CKestrim_open(asHandle(bank), 5), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(bank), 5000), RESULT_OK);
  EXPECT_TRUE(errors_.waitFor(
      [](const auto &e) { return hasError(e, RESULT_PROTOCOL, "shorter than 40"); }));
  EXPECT_EQ(CKestrimPortBank_setOutputState(bank, 1, 1), RESULT_OK);
  EXPECT_TRUE(waitUntil([&] {
    int state = 0;
    CKestrimPortBank_getOutputState(bank, 1, &state);
    return state == 1;
  }));
  CKestrim_delete(asHandle(bank));
}

// Type names that could not stand in a network key are refused on attach.
TEST_F(BoardFaultTest, BadTypeNamesNeverAttach) {
  for (const char *name : {"a/b", "a+b", "a#b", "tab\there"}) {
    SCOPED_TRACE(name);
    SimProcess *sim = startSim({"gyroscope", "--serial", "42", "--type", name});
    ASSERT_NE(sim, nullptr);
    errors_.clear();
    CKestrimGyroscopeHandle gyro = openGyroscope(42);
    EXPECT_TRUE(
        errors_.waitFor([](const auto &e) { return hasError(e, RESULT_PROTOCOL, "type name"); }));
    EXPECT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 100), RESULT_TIMEOUT);
    CKestrim_delete(asHandle(gyro));
    sim->stop();
  }
}

// A board that never describes itself is reported once its time is up,
// while another board keeps its packets flowing.
TEST_F(BoardFaultTest, SilentBoardTimesOutWithoutStoppingOthers) {
  startSim({"gyroscope", "--serial", "1", "--silent"});
  startSim({"gyroscope", "--serial", "2"});
  CKestrimGyroscopeHandle silent = openGyroscope(1);
  CKestrimGyroscopeHandle talking = nullptr;
  ASSERT_EQ(CKestrimGyroscope_create(&talking), RESULT_OK);
  std::atomic<int> talkingRates{0};
  CKestrimGyroscope_set_OnAngularRateChange_Handler(talking, countRate, &talkingRates);
  ASSERT_EQ(CKestrim_open(asHandle(talking), 2), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(talking), 5000), RESULT_OK);

  EXPECT_TRUE(
      errors_.waitFor([](const auto &e) { return hasError(e, RESULT_TIMEOUT, "no descriptor"); }));
  const int before = talkingRates;
  EXPECT_TRUE(waitUntil([&] { return talkingRates > before + 10; }));
  int status = 1;
  CKestrim_getDeviceStatus(asHandle(silent), &status);
  EXPECT_EQ(status, 0);
  CKestrim_delete(asHandle(silent));
  CKestrim_delete(asHandle(talking));
}

TEST_F(BoardFaultTest, DirectoriesOfAnotherUserAreRefused) {
  const std::string parent = runtimeDir() + "/kestrim21";
  const std::string boards = parent + "/boards";
  struct Case {
    const char *name;
    std::string owned;
  } const cases[] = {{"board directory", boards}, {"its parent", parent}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(boards);
    ::chmod(parent.c_str(), 0700);
    ::chmod(boards.c_str(), 0700);
    GIVE_TO_OTHER_USER(c.owned);
    CKestrimPortBankHandle bank = nullptr;
    ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
    EXPECT_EQ(CKestrim_open(asHandle(bank), -1), RESULT_ACCESS_DENIED);
    EXPECT_EQ(CKestrim_waitForAttachment(asHandle(bank), 10), RESULT_NOT_OPEN);
    CKestrim_delete(asHandle(bank));

    const ProgramResult sim =
        runProgram({binPath("kestrim-sim"), "portbank", "--serial", "1"}, runtimeDir(), 5s);
    EXPECT_EQ(sim.status, 1);
    EXPECT_NE(sim.err.find("belongs to another user"), std::string::npos) << sim.err;
    std::filesystem::remove_all(parent);
  }
}

TEST_F(BoardFaultTest, SocketOfAnotherUserIsRefused) {
  startSim({"gyroscope", "--serial", "42"});
  GIVE_TO_OTHER_USER(boardDirectory() + "/gyroscope-42");
  CKestrimGyroscopeHandle gyro = openGyroscope(42);
  EXPECT_TRUE(errors_.waitFor(
      [](const auto &e) { return hasError(e, RESULT_ACCESS_DENIED, "another user"); }));
  EXPECT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 200), RESULT_TIMEOUT);
  CKestrim_delete(asHandle(gyro));
}

// A socket bound at path and closed without listening: a stale board.
void makeStaleSocket(const std::string &path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
}

// A board socket that cannot serve a library, and the error it gives.
struct DeadBoard {
  const char *name;
  int serial;
  const char *text;
  int code;
};

// Each dead board is reported once to each handle waiting for it, while the
// library goes on trying it (a board that hangs up counts its connections).
TEST_F(BoardFaultTest, DeadBoardsAreReportedOnceToEachWaitingHandle) {
  const DeadBoard cases[] = {
      {"stale socket", 11, "refuses connections", RESULT_IO},
      {"stream socket", 12, "not a sequenced-packet socket", RESULT_PROTOCOL},
      {"hangs up", 13, "hung up before describing itself", RESULT_PROTOCOL},
      {"hangs up after announcing its state", 14, "hung up before sending the state it announced",
       RESULT_PROTOCOL},
  };
  std::filesystem::create_directories(boardDirectory());
  for (const DeadBoard &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = boardDirectory() + "/gyroscope-" + std::to_string(c.serial);
    const std::string hidden = boardDirectory() + "/.setup";
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    UniqueFd listener;
    std::thread acceptor;
    if (c.serial == 11) {
      makeStaleSocket(hidden);
    } else {
      listener.reset(::socket(AF_UNIX, (c.serial == 12 ? SOCK_STREAM : SOCK_SEQPACKET), 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", hidden.c_str());
      ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
      ASSERT_EQ(::listen(listener.get(), 16), 0);
      if (c.serial >= 13)
        acceptor = std::thread([&] {
          unsigned char announcing[kestrim::BOARD_MESSAGE_MAX];
          const size_t length = kestrim::encodeDescriptor(FakeBoard::gyroscope(c.serial),
                                                          announcing, sizeof announcing, true);
          while (!stop) {
            pollfd p{listener.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) == 1) {
              UniqueFd client(::accept(listener.get(), nullptr, nullptr));
              if (!client) continue;
              ++connections;
              if (c.serial == 14) (void)::send(client.get(), announcing, length, MSG_NOSIGNAL);
            }
          }
        });
    }
    ASSERT_EQ(::rename(hidden.c_str(), path.c_str()), 0);

    EventLog first, second;
    CKestrimGyroscopeHandle handles[2] = {};
    EventLog *logs[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(CKestrimGyroscope_create(&handles[i]), RESULT_OK);
      CKestrim_set_OnError_Handler(asHandle(handles[i]), logError, logs[i]);
      ASSERT_EQ(CKestrim_open(asHandle(handles[i]), c.serial), RESULT_OK);
    }
    for (EventLog *log : logs)
      EXPECT_TRUE(log->waitFor([&](const auto &e) { return hasError(e, c.code, c.text); }, 10s));
    // Tries go on at 0.5, 1 and (but for the stale socket) 2 s: none of them
    // is reported again.
    std::this_thread::sleep_for(2500ms);
    if (c.serial >= 13) {
      EXPECT_GE(connections.load(), 3);
    }
    for (EventLog *log : logs) {
      const std::vector<std::string> events = log->events();
      EXPECT_EQ(events.size(), 1u) << (events.empty() ? "" : events.back());
    }
    for (CKestrimGyroscopeHandle gyro : handles) CKestrim_delete(asHandle(gyro));
    stop = true;
    if (acceptor.joinable()) acceptor.join();
    ::unlink(path.c_str());
  }
}

// A socket still refused after its first tries is stale: something that
// listens on it later waits for the long pause, while a board that comes
// back under its name is taken at once.
TEST_F(BoardFaultTest, AStaleSocketIsLeftAloneUntilItsNameIsMadeAgain) {
  std::filesystem::create_directories(boardDirectory());
  const std::string path = boardDirectory() + "/gyroscope-21";
  const std::string hidden = boardDirectory() + "/.stale";
  UniqueFd stale(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", hidden.c_str());
  ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::rename(hidden.c_str(), path.c_str()), 0);
  CKestrimGyroscopeHandle gyro = openGyroscope(21);
  ASSERT_TRUE(errors_.waitFor(
      [](const auto &e) { return hasError(e, RESULT_IO, "refuses connections"); }, 10s));
  // The quick tries, at 0.5 and about 1 s, are over; the next is minutes away.
  std::this_thread::sleep_for(4s);
  ASSERT_EQ(::listen(stale.get(), 16), 0);
  int connections = 0;
  for (const auto end = std::chrono::steady_clock::now() + 3s;
       std::chrono::steady_clock::now() < end;) {
    pollfd p{stale.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) == 1 && UniqueFd(::accept(stale.get(), nullptr, nullptr))) ++connections;
  }
  EXPECT_EQ(connections, 0);
  stale.reset();
  ASSERT_NE(startSim({"gyroscope", "--serial", "21"}), nullptr);
  EXPECT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 5000), RESULT_OK);
  CKestrim_delete(asHandle(gyro));
}

// A board directory whose every board path would be longer than a socket
// address holds: the open fails at once and says why. One where only some
// names fit: the boards whose names do not are reported.
TEST_F(BoardFaultTest, BoardDirectoryTooLongForASocketAddressFailsTheOpen) {
  const std::string saved = runtimeDir();
  const std::string deep = saved + "/" + std::string(100, 'd');
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  CKestrimPortBankHandle bank = nullptr;
  ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
  EXPECT_EQ(CKestrim_open(asHandle(bank), -1), RESULT_PATH_TOO_LONG);
  EXPECT_EQ(CKestrim_waitForAttachment(asHandle(bank), 10), RESULT_NOT_OPEN);
  EXPECT_NE(std::string(CKestrim_getErrorText(RESULT_PATH_TOO_LONG)).find("too long"),
            std::string::npos);
  CKestrim_delete(asHandle(bank));

  // A directory where short names fit and a long one does not: the open
  // succeeds, and a board under the long name (a hard link to a socket made
  // elsewhere) is reported.
  const std::string suffix = "/kestrim21/boards";
  const std::string fits = saved + "/" + std::string(95 - saved.size() - 1 - suffix.size(), 'f');
  ASSERT_TRUE(std::filesystem::create_directories(fits));
  ::setenv("XDG_RUNTIME_DIR", fits.c_str(), 1);
  makeStaleSocket(saved + "/s");
  CKestrimGyroscopeHandle gyro = openGyroscope(-1);
  ASSERT_EQ((fits + suffix).size(), 95u);
  ASSERT_EQ(::link((saved + "/s").c_str(), (fits + suffix + "/gyroscope-123456").c_str()), 0);
  EXPECT_TRUE(errors_.waitFor(
      [](const auto &e) { return hasError(e, RESULT_PATH_TOO_LONG, "gyroscope-123456"); }));
  CKestrim_delete(asHandle(gyro));
  ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
