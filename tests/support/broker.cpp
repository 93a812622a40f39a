// SPDX-License-Identifier: MIT
// Starting and stopping a private Mosquitto broker for a test.
#include "broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char **environ;

namespace {

int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Runs a program to completion with its output sent to the log file.
bool run(const std::vector<std::string> &argv, const std::string &logPath) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

Broker::~Broker() {
  stop();
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

bool Broker::writeFiles(const BrokerConfig &config) {
  char pattern[] = "/tmp/kestrim-broker-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error_ = "mkdtemp failed";
    return false;
  }
  directory_ = pattern;
  const std::string log = directory_ + "/tool.log";

  bool firstUser = true;
  for (const BrokerUser &user : config.users) {
    std::vector<std::string> argv = {"mosquitto_passwd", "-b"};
    if (firstUser) argv.push_back("-c");
    argv.insert(argv.end(), {directory_ + "/passwd", user.name, user.password});
    if (!run(argv, log)) {
      error_ = "mosquitto_passwd failed for " + user.name;
      return false;
    }
    firstUser = false;
  }

  std::ofstream acl(directory_ + "/acl");
  for (const std::string &rule : config.anonymousRules) acl << "topic " << rule << "\n";
  for (const BrokerUser &user : config.users) {
    acl << "user " << user.name << "\n";
    for (const std::string &rule : user.rules) acl << "topic " << rule << "\n";
  }
  acl.close();

  std::ofstream conf(directory_ + "/mosquitto.conf");
  // Listener settings first: they follow the listener line launch() adds.
  if (!config.tlsCertFile.empty()) {
    tls_ = true;
    conf << "certfile " << config.tlsCertFile << "\nkeyfile " << config.tlsKeyFile << "\n";
    if (!config.tlsCaFile.empty()) conf << "cafile " << config.tlsCaFile << "\n";
    if (config.requireCertificate) conf << "require_certificate true\n";
  }
  conf << "per_listener_settings false\n"
       << "allow_anonymous " << (config.allowAnonymous ? "true" : "false") << "\n"
       << "acl_file " << directory_ << "/acl\n";
  if (!config.users.empty()) conf << "password_file " << directory_ << "/passwd\n";
  // Run as whoever runs the test, so the broker can read the private files.
  if (geteuid() == 0) conf << "user root\n";
  conf << "persistence false\n"
       << "log_dest file " << directory_ << "/mosquitto.log\n"
       << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
       << "connection_messages true\n";
  conf.close();
  return static_cast<bool>(conf);
}

bool Broker::start(const BrokerConfig &config) {
  if (running()) return true;
  if (directory_.empty() && !writeFiles(config)) return false;
  // Another process may take the port between the probe and the bind: retry.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freeLoopbackPort();
    if (port_ != 0 && launch()) return true;
  }
  return false;
}

bool Broker::restart() {
  if (running()) return true;
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The old listening socket may linger for a moment after a kill.
    if (launch()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool Broker::launch() {
  std::string conf;
  {
    std::ifstream in(directory_ + "/mosquitto.conf");
    std::stringstream all;
    all << "listener " << port_ << " " << host_ << "\n" << in.rdbuf();
    conf = all.str();
  }
  const std::string runConf = directory_ + "/run.conf";
  std::ofstream(runConf) << conf;

  const std::string stderrPath = directory_ + "/stderr.log";
  std::string program = "mosquitto";
  for (const char *candidate : {"/usr/sbin/mosquitto", "/usr/local/sbin/mosquitto"})
    if (access(candidate, X_OK) == 0) program = candidate;
  std::string dashC = "-c";
  char *argv[] = {program.data(), dashC.data(), const_cast<char *>(runConf.c_str()), nullptr};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The broker goes with the test process, even one that aborts.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    // A group of its own: in the test's group, a paused broker would get
    // SIGHUP and SIGCONT from the kernel whenever that group is orphaned (a
    // process leaving it whose parent is elsewhere), and stall no more.
    setpgid(0, 0);
    const int fd = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execvp(argv[0], argv);
    _exit(127);
  }
  if (pid < 0) {
    error_ = "cannot start mosquitto: " + std::string(std::strerror(errno));
    return false;
  }
  pid_ = pid;
  const bool up = pollUntil(
      [&] {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          return true;
        }
        return accepts(port_);
      },
      20000);
  // Whoever answered, the port is ours only if our broker is still there: one
  // that lost the port to another process exits at once.
  if (up && pid_ > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_)
      pid_ = -1;
    else
      return true;
  }
  error_ = "mosquitto did not come up on port " + std::to_string(port_) + ":\n" + log();
  if (pid_ > 0) stop();
  return false;
}

void Broker::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);  // a paused broker takes its SIGTERM too
  ::kill(pid_, SIGTERM);
  const pid_t pid = pid_;
  const bool ended = pollUntil(
      [&] {
        int status;
        return waitpid(pid, &status, WNOHANG) == pid;
      },
      10000);
  if (!ended) {
    ::kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
  }
  pid_ = -1;
}

void Broker::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void Broker::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void Broker::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string Broker::log() const {
  std::stringstream all;
  for (const char *name : {"/stderr.log", "/mosquitto.log"}) {
    std::ifstream in(directory_ + name);
    // Streaming an empty file sets failbit, which would swallow every later
    // file: append only what there is.
    if (in && in.peek() != std::ifstream::traits_type::eof()) all << in.rdbuf();
  }
  return all.str();
}
