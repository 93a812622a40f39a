#include "kestrim_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string binPath(const std::string &name) {
  return std::string(KESTRIM_BIN_DIR) + "/" + name;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/kestrim-test-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::unique_ptr<SimProcess> SimProcess::start(const std::vector<std::string> &argv,
                                              const std::string &runtimeDir,
                                              const std::string &readyLine, std::string *error,
                                              std::chrono::milliseconds timeout) {
  // Everything the child needs is built before fork: between fork and exec a
  // child of a threaded process may only make async-signal-safe calls.
  std::vector<char *> args;
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  const std::string runtimeEntry = "XDG_RUNTIME_DIR=" + runtimeDir;
  std::vector<char *> env;
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env.push_back(*e);
  env.push_back(const_cast<char *>(runtimeEntry.c_str()));
  env.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    *error = "pipe: " + std::string(std::strerror(errno));
    return nullptr;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = "fork: " + std::string(std::strerror(errno));
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return nullptr;
  }
  if (pid == 0) {
    // A test killed on timeout takes its programs with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::unique_ptr<SimProcess> process(new SimProcess);
  process->pid_ = pid;
  process->stdoutFd_ = pipeFds[0];
  if (readyLine.empty()) return process;

  const Clock::time_point deadline = Clock::now() + timeout;
  std::string line;
  for (;;) {
    pollfd p{process->stdoutFd_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) {
      *error = argv[0] + " did not print \"" + readyLine + "\" in time";
      return nullptr;
    }
    char c;
    if (::read(process->stdoutFd_, &c, 1) != 1) {
      *error = argv[0] + " ended before printing \"" + readyLine + "\"";
      return nullptr;
    }
    if (c != '\n') {
      line += c;
    } else if (line == readyLine) {
      return process;
    } else {
      line.clear();
    }
  }
}

SimProcess::~SimProcess() {
  stop();
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

int SimProcess::reap(int options) {
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, options);
  if (done != pid_) return -1;
  pid_ = -1;
  status_ = decodeStatus(status);
  return status_;
}

int SimProcess::stop() {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  const int status = wait(std::chrono::seconds(2));
  if (status != -1 || pid_ <= 0) return status;
  ::kill(pid_, SIGKILL);
  return reap(0);
}

void SimProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(0);
}

int SimProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const int status = reap(WNOHANG);
    if (pid_ <= 0) return status;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string SimProcess::readOutput(std::chrono::milliseconds timeout) {
  std::string out;
  if (stdoutFd_ < 0) return out;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{stdoutFd_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return out;
    char buffer[4096];
    const ssize_t n = ::read(stdoutFd_, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

void KestrimSimTest::SetUp() {
  runtime_ = std::make_unique<TempDir>();
  ASSERT_FALSE(runtime_->path().empty()) << "mkdtemp failed";
  const char *saved = std::getenv("XDG_RUNTIME_DIR");
  hadRuntime_ = saved != nullptr;
  if (saved != nullptr) savedRuntime_ = saved;
  ::setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
}

void KestrimSimTest::TearDown() {
  sims_.clear();
  if (hadRuntime_)
    ::setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  runtime_.reset();
}

SimProcess *KestrimSimTest::startSim(const std::vector<std::string> &args) {
  std::vector<std::string> argv{binPath("kestrim-sim")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  std::unique_ptr<SimProcess> sim = SimProcess::start(argv, runtimeDir(), "ready", &error);
  if (!sim) {
    ADD_FAILURE() << "kestrim-sim: " << error;
    return nullptr;
  }
  sims_.push_back(std::move(sim));
  return sims_.back().get();
}

std::string KestrimSimTest::boardDirectory() const {
  return runtime_->path() + "/kestrim21/boards";
}

void EventLog::add(std::string event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

std::vector<std::string> EventLog::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t EventLog::count(const std::string &event) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const std::string &e : events_) n += e == event;
  return n;
}

bool EventLog::waitFor(const std::function<bool(const std::vector<std::string> &)> &predicate,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return predicate(events_); });
}

bool EventLog::waitForCount(const std::string &event, size_t count,
                            std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<std::string> &events) {
        size_t n = 0;
        for (const std::string &e : events) n += e == event;
        return n >= count;
      },
      timeout);
}

void EventLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

ProgramResult runProgram(const std::vector<std::string> &argv, const std::string &runtimeDir,
                         std::chrono::milliseconds timeout) {
  std::vector<char *> args;
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  const std::string runtimeEntry = "XDG_RUNTIME_DIR=" + runtimeDir;
  std::vector<char *> env;
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env.push_back(*e);
  env.push_back(const_cast<char *>(runtimeEntry.c_str()));
  env.push_back(nullptr);

  ProgramResult result;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  const Clock::time_point deadline = Clock::now() + timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open = pid > 0 ? 2 : 0;
  while (open > 0) {
    if (::poll(fds, 2, remainingMs(deadline)) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  if (pid < 0) return result;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.status = decodeStatus(status);
  return result;
}

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
