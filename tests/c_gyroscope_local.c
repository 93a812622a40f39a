// SPDX-License-Identifier: MIT
/* A C program that knows only kestrim21.h: it starts kestrim-sim with one
 * gyroscope on a private board directory, opens serial number 42, waits for
 * it, reads three axes and receives rate-change events. Exit 0 on success. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kestrim21.h"

// Drives the library's C interface against a simulator run as a child process, in one pass from
// creating the handle to reading rates. The library's callback counts events per axis while main
// polls those counts, and both sides touch them under the same lock. A failed CHECK jumps to the
// teardown at the end of main, which success reaches too. A simulator that exits badly or leaves
// files behind also turns the result into a failure.
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int events[3];

static int onRateChange(CKestrimGyroscopeHandle device, void *context, int axis, double rate) {
  (void)device;
  (void)context;
  (void)rate;
  pthread_mutex_lock(&lock);
  if (axis >= 0 && axis < 3) events[axis]++;
  pthread_mutex_unlock(&lock);
  return 0;
}

// All three counters are compared under one lock, so the answer describes a single moment. One
// axis that lags is enough for 0: counts of 7, 5 and 4 with atLeast 5 give 0.
static int eventsOnEveryAxis(int atLeast) {
  int axis, ok = 1;
  pthread_mutex_lock(&lock);
  for (axis = 0; axis < 3; ++axis) ok = ok && events[axis] >= atLeast;
  pthread_mutex_unlock(&lock);
  return ok;
}

static pid_t startSimulator(void) {
  int fds[2];
  char line[64];
  size_t used = 0;
  pid_t pid, parent = getpid();
  if (pipe(fds) != 0) return -1;
  pid = fork();
  if (pid == 0) {
    /* The simulator ends with this program, even when it is killed or aborts
     * (a sanitizer's abort, say), so that nothing holds the test's output
     * open and the test runner does not wait for it. */
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(KESTRIM_BIN_DIR "/kestrim-sim", "kestrim-sim", "gyroscope", "--serial", "42",
          (char *)NULL);
    _exit(127);
  }
  close(fds[1]);
  /* The simulator prints "ready" once its board is listed. */
  while (pid > 0 && used + 1 < sizeof line) {
    char c;
    if (read(fds[0], &c, 1) != 1) break;
    if (c == '\n') {
      line[used] = '\0';
      if (strcmp(line, "ready") == 0) {
        close(fds[0]);
        return pid;
      }
      used = 0;
    } else {
      line[used++] = c;
    }
  }
  close(fds[0]);
  return -1;
}

#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      failed = 1;                                                                   \
      goto done;                                                                    \
    }                                                                               \
  } while (0)

int main(void) {
  char runtime[] = "/tmp/kestrim-c-XXXXXX";
  char path[256];
  CKestrimGyroscopeHandle gyro = NULL;
  pid_t sim;
  int failed = 0, numAxis = 0, axis, status = 0, tries;
  int seen[3];
  double rate;
  const struct timespec pause = {0, 10 * 1000 * 1000};

  if (mkdtemp(runtime) == NULL) return 1;
  // Set before the fork, so that the simulator inherits the same directory this process uses.
  setenv("XDG_RUNTIME_DIR", runtime, 1);
  sim = startSimulator();
  CHECK(sim > 0);

  CHECK(CKestrimGyroscope_create(&gyro) == RESULT_OK);
  CHECK(CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, onRateChange, NULL) == RESULT_OK);
  CHECK(CKestrim_open((CKestrimHandle)gyro, 42) == RESULT_OK);
  CHECK(CKestrim_waitForAttachment((CKestrimHandle)gyro, 5000) == RESULT_OK);
  CHECK(CKestrimGyroscope_getNumAxis(gyro, &numAxis) == RESULT_OK);
  CHECK(numAxis == 3);
  // Polls for at least 5 seconds (500 times 10 ms) and stops early once each axis has 5 events.
  for (tries = 0; tries < 500 && !eventsOnEveryAxis(5); ++tries) nanosleep(&pause, NULL);
  CHECK(eventsOnEveryAxis(5));
  for (axis = 0; axis < 3; ++axis) {
    CHECK(CKestrimGyroscope_getAngularRate(gyro, axis, &rate) == RESULT_OK);
    CHECK(rate > -170.0 && rate < 170.0);
  }
  // Valid axes are 0 to 2, so 3 is the first index out of range.
  CHECK(CKestrimGyroscope_getAngularRate(gyro, 3, &rate) == RESULT_INVALID_ARGUMENT);
  /* The I/O thread is still counting: the counts are copied under its lock. */
  pthread_mutex_lock(&lock);
  memcpy(seen, events, sizeof seen);
  pthread_mutex_unlock(&lock);
  printf("attached to serial 42 with %d axes; events per axis %d %d %d\n", numAxis, seen[0],
         seen[1], seen[2]);

done:
  if (gyro != NULL) CKestrim_delete((CKestrimHandle)gyro);
  if (sim > 0) {
    kill(sim, SIGTERM);
    waitpid(sim, &status, 0);
    // The simulator has to handle SIGTERM and exit with 0; being killed by the signal fails
    // WIFEXITED.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
  }
  // rmdir removes only empty directories, hence the order from the innermost outwards. The first
  // two results can be ignored, because anything left inside makes the last rmdir fail.
  snprintf(path, sizeof path, "%s/kestrim21/boards", runtime);
  rmdir(path);
  snprintf(path, sizeof path, "%s/kestrim21", runtime);
  rmdir(path);
  if (rmdir(runtime) != 0) {
    fprintf(stderr, "the simulator left files in %s\n", runtime);
    failed = 1;
  }
  return failed;
}
