// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "kestrim21.h"

// Starts programs with fork and exec, reads their output through pipes and sees to it that they
// are reaped. launch does the work for both start, which hands back a running child, and run,
// which collects both outputs until the end. Line reading goes through nextLine, which keeps
// unfinished text in pending_ for the next reader. pid_ is positive only while the child is
// unreaped, and reap is the one place that clears it and stores the final status.
extern char **environ;

namespace kestrim::tooling {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as wait for ever. A passed deadline gives
// 0, which still picks up data that is already there.
int remainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Follows the shell's convention: exit 3 gives 3, and death by SIGKILL (9) gives 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void closePipe(int fds[2]) {
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string> &argv,
                                                  const ChildOptions &options, std::string *error) {
  std::unique_ptr<ChildProcess> child(new ChildProcess);
  if (!child->launch(argv, options, error)) return nullptr;
  return child;
}

bool ChildProcess::launch(const std::vector<std::string> &argv, const ChildOptions &options,
                          std::string *error) {
  stopGrace_ = options.stopGrace;
  // Everything the child needs is built before fork: between fork and exec a
  // child of a threaded process may only make async-signal-safe calls.
  std::vector<char *> args;
  // The array points into argv's strings, which outlive the exec; the const_cast only meets exec's
  // signature. Both arrays must end in a null pointer.
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  const std::string runtimeEntry = "XDG_RUNTIME_DIR=" + options.runtimeDir;
  const std::string boardDirPrefix = std::string(KESTRIM_BOARD_DIR_VARIABLE) + "=";
  std::vector<char *> env;
  // With a runtime directory set, inherited entries for both variables are left out, so the one
  // added below has no rival. 16 is the length of "XDG_RUNTIME_DIR=", and including the '=' spares
  // longer names with the same start.
  for (char **e = environ; *e != nullptr; ++e)
    if (options.runtimeDir.empty() ||
        (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0 &&
         std::strncmp(*e, boardDirPrefix.c_str(), boardDirPrefix.size()) != 0))
      env.push_back(*e);
  if (!options.runtimeDir.empty()) env.push_back(const_cast<char *>(runtimeEntry.c_str()));
  env.push_back(nullptr);
  const std::string cannotRun = "cannot run " + argv[0] + "\n";

  // O_CLOEXEC keeps these descriptors out of this and other started programs; a stray copy of a
  // write end would hold back the end of output. The copies dup2 makes do not carry the flag, so
  // they survive exec.
  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  int errPipe[2] = {-1, -1};
  if (options.captureErrors && ::pipe2(errPipe, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    closePipe(outPipe);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    closePipe(outPipe);
    if (options.captureErrors) closePipe(errPipe);
    return false;
  }
  if (pid == 0) {
    // The setting survives an ordinary exec. It is tied to the thread that forked, so a child
    // started from a short-lived thread gets SIGTERM when that thread ends.
    if (options.endWithStarter) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(outPipe[1], STDOUT_FILENO);
    if (options.captureErrors) {
      ::dup2(errPipe[1], STDERR_FILENO);
    } else if (!options.errorPath.empty()) {
      const int fd =
          ::open(options.errorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    }
    if (options.searchPath)
      ::execvpe(args[0], args.data(), env.data());
    else
      ::execve(args[0], args.data(), env.data());
    // Reached only when exec failed. _exit skips the exit handlers and stream buffers copied from
    // the parent, and the starter sees status 127, as from a shell.
    [[maybe_unused]] const ssize_t ignored =
        ::write(STDERR_FILENO, cannotRun.data(), cannotRun.size());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  // The parent gives up the write ends, or its reads would never see the end of output.
  if (options.captureErrors) {
    ::close(errPipe[1]);
    err_ = errPipe[0];
  }
  pid_ = pid;
  out_ = outPipe[0];
  if (options.readyLine.empty()) return true;

  // One deadline covers all lines, so a chatty child cannot extend the wait. On failure the child
  // may still be running; start then drops the object, and its destructor stops it.
  const Clock::time_point deadline = Clock::now() + options.readyTimeout;
  for (std::string line;;) {
    switch (nextLine(&line, deadline)) {
      case Read::Line:
        if (line == options.readyLine) return true;
        break;
      case Read::Timeout:
        *error = argv[0] + " did not print \"" + options.readyLine + "\" in time";
        return false;
      case Read::Ended:
        *error = argv[0] + " ended before printing \"" + options.readyLine + "\"";
        return false;
    }
  }
}

ChildProcess::~ChildProcess() {
  // Stops the child while the pipes are still open, so output it writes during shutdown does not
  // hit a closed pipe.
  stop();
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

// Buffered lines are handed out before the deadline is looked at. Text without a final newline is
// not returned as a line; it stays in pending_, where readOutput can fetch it.
ChildProcess::Read ChildProcess::nextLine(std::string *line, Clock::time_point deadline) {
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return Read::Line;
    }
    if (out_ < 0) return Read::Ended;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return Read::Timeout;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return Read::Ended;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

// Returns -1 when nothing was reaped, as with WNOHANG on a running child. Clearing pid_ afterwards
// keeps later signals from reaching an unrelated process that was given the same number.
int ChildProcess::reap(int options) {
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, options);
  if (done != pid_) return -1;
  pid_ = -1;
  status_ = decodeStatus(status);
  return status_;
}

bool ChildProcess::alive() {
  if (pid_ > 0) reap(WNOHANG);
  return pid_ > 0;
}

void ChildProcess::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

int ChildProcess::stop() {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  const int status = wait(stopGrace_);
  // A -1 can also be a stored status, so pid_ decides whether the child is still there and needs
  // SIGKILL. The reap that follows blocks, which leaves no zombie.
  if (status != -1 || pid_ <= 0) return status;
  ::kill(pid_, SIGKILL);
  return reap(0);
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(0);
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // Reaping comes before the deadline test, so a timeout of 0 still notices a child that has
    // ended.
    const int status = reap(WNOHANG);
    if (pid_ <= 0) return status;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Lines that do not match are consumed and lost to later readers.
std::string ChildProcess::waitLine(const std::string &prefix, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (std::string line;;) {
    if (nextLine(&line, deadline) != Read::Line) return "";
    if (line.rfind(prefix, 0) == 0) return line;
  }
}

std::string ChildProcess::readOutput(std::chrono::milliseconds timeout) {
  std::string out;
  // Starts with what nextLine had read ahead, which would otherwise be missing from the front of
  // the output.
  out.swap(pending_);
  if (out_ < 0) return out;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return out;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

RunResult ChildProcess::run(const std::vector<std::string> &argv, ChildOptions options,
                            std::chrono::milliseconds timeout) {
  RunResult result;
  // Both pipes are needed below, and a ready line would make launch consume output that belongs in
  // the result.
  options.captureErrors = true;
  options.readyLine.clear();
  ChildProcess child;
  std::string error;
  if (!child.launch(argv, options, &error)) return result;
  const Clock::time_point deadline = Clock::now() + timeout;
  pollfd fds[2] = {{child.out_, POLLIN, 0}, {child.err_, POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open = 2;
  // Both pipes are drained together, because a child blocked on a full error pipe would never
  // finish its standard output.
  while (open > 0) {
    if (::poll(fds, 2, remainingMs(deadline)) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop while the
        // other is still open.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Closed pipes do not prove that the child ended, so it gets what is left of the same timeout.
  // If it is killed, the output so far is kept and status stays -1.
  const int status = child.wait(std::chrono::milliseconds(remainingMs(deadline)));
  if (status == -1 && child.running()) {
    child.kill();
    return result;
  }
  result.status = status;
  return result;
}

}  // namespace kestrim::tooling
