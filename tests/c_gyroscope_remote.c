// SPDX-License-Identifier: MIT
/*
 * A C program that knows only kestrim21.h uses a gyroscope served through the
 * network: it starts a broker, kestrim-sim and kestrim-server on a private
 * board directory, opens serial 42 with CKestrim_openRemote, receives
 * rate-change events, sets a trigger that mosquitto_sub sees as
 * /KCK/<type>/42/Trigger/0, and reads it back once the server has applied it.
 * Exit status 0 means all of that happened.
 */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kestrim21.h"

// Runs a broker, a simulator, a server and finally a subscriber as child processes, and takes one
// gyroscope handle through them from remote open to a trigger read back. Each started child is
// recorded in a shared table, which the cleanup walks backwards before it deletes the private
// directory. Failures print the logs and go through the same cleanup, so main has no exit that
// bypasses it. The event handler shares just a counter with main, and most waits poll in 10 ms
// steps up to a limit.
static char directory[] = "/tmp/kestrim-c-remote-XXXXXX";
static pid_t children[8];
static int childCount = 0;
// Handler and main reach this through the __atomic builtins. Relaxed order is enough, since the
// count publishes no other data.
static volatile int rateEvents = 0;

static int onRate(CKestrimGyroscopeHandle device, void *context, int axis, double rate) {
  (void)device;
  (void)context;
  (void)axis;
  (void)rate;
  __atomic_add_fetch(&rateEvents, 1, __ATOMIC_RELAXED);
  return 0;
}

static void pause10ms(void) {
  struct timespec delay = {0, 10 * 1000 * 1000};
  nanosleep(&delay, NULL);
}

// Stops children in reverse order of starting, so the broker goes last, and waits for each so that
// none is still writing when the directory is removed. A child that has already ended, such as the
// subscriber, keeps its pid until waitpid collects it, so kill cannot hit an unrelated process.
static void cleanUp(void) {
  char command[256];
  int i;
  for (i = childCount - 1; i >= 0; --i) {
    kill(children[i], SIGTERM);
    waitpid(children[i], NULL, 0);
  }
  snprintf(command, sizeof command, "rm -rf %s", directory);
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", directory);
}

/* What kestrim-server and the broker printed, shown when the program fails. */
static void showLog(const char *name) {
  char path[512], line[512];
  FILE *file;
  snprintf(path, sizeof path, "%s/%s", directory, name);
  file = fopen(path, "r");
  if (file == NULL) return;
  fprintf(stderr, "--- %s\n", name);
  while (fgets(line, sizeof line, file) != NULL) fputs(line, stderr);
  fclose(file);
}

// The logs lie in the directory that cleanUp deletes, so they are shown first. The constant result
// 1 lets main write return fail(...).
static int fail(const char *what) {
  fprintf(stderr, "c_gyroscope_remote: %s\n", what);
  showLog("server.log");
  showLog("broker.log");
  cleanUp();
  return 1;
}

/* Starts argv with its output to outPath (or inherited when null). */
static pid_t start(char *const argv[], const char *outPath) {
  // Taken before the fork, so the child has a value to compare with getppid.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    /* Children end with this program, even when it is killed or aborts. */
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that case.
    if (getppid() != parent) _exit(1);
    if (outPath != NULL) {
      int fd = open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) dup2(fd, 1);
      if (fd >= 0) dup2(fd, 2);
    }
    // execvp searches PATH for a bare name such as mosquitto_sub and uses a name with a slash as
    // it is.
    execvp(argv[0], argv);
    _exit(127);
  }
  if (pid > 0 && childCount < (int)(sizeof children / sizeof children[0]))
    children[childCount++] = pid;
  return pid;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. Closing
// the socket releases the port again, so the number is a candidate and not a reservation. Returns
// 0 when either call fails.
static int freePort(void) {
  struct sockaddr_in address;
  socklen_t length = sizeof address;
  int port = 0;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr *)&address, sizeof address) == 0 &&
      getsockname(fd, (struct sockaddr *)&address, &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// Tells whether anything listens on the loopback port, not which process it is; the connection is
// dropped at once.
static int accepts(int port) {
  struct sockaddr_in address;
  int ok;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((unsigned short)port);
  ok = connect(fd, (struct sockaddr *)&address, sizeof address) == 0;
  close(fd);
  return ok;
}

// Looks at no more than the first 4095 bytes. A file that does not exist yet counts as not holding
// the text, so callers can poll before it is created.
static int fileHolds(const char *path, const char *text) {
  char buffer[4096];
  size_t length;
  FILE *file = fopen(path, "r");
  if (file == NULL) return 0;
  length = fread(buffer, 1, sizeof buffer - 1, file);
  fclose(file);
  buffer[length] = '\0';
  return strstr(buffer, text) != NULL;
}

int main(void) {
  char path[512], portText[16], broker[64], expected[128];
  char simPath[512], serverPath[512];
  CKestrimGyroscopeHandle gyro = NULL;
  const char *type = NULL;
  double trigger = 0.0;
  int port = 0, i, attempt, up, exited;
  FILE *conf;

  if (mkdtemp(directory) == NULL) return fail("mkdtemp failed");
  snprintf(path, sizeof path, "%s/runtime", directory);
  if (mkdir(path, 0700) != 0) return fail("cannot make the runtime directory");
  setenv("XDG_RUNTIME_DIR", path, 1);
  // A write to a closed connection then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  /* Another process may take the port between the probe and the broker's
   * bind; the broker then exits, and the next port is tried. */
  for (attempt = 0, up = 0; attempt < 5 && !up; ++attempt) {
    // The array keeps a pointer to path, so mosquitto gets the configuration name written into
    // path further down, before start is called.
    char *argv[] = {"mosquitto", "-c", path, NULL};
    char log[512];
    pid_t pid;
    port = freePort();
    snprintf(portText, sizeof portText, "%d", port);
    snprintf(broker, sizeof broker, "127.0.0.1:%d", port);
    snprintf(path, sizeof path, "%s/mosquitto.conf", directory);
    conf = fopen(path, "w");
    if (conf == NULL) return fail("cannot write the broker's configuration");
    // Mosquitto started as root normally switches to an unprivileged account; the user line keeps
    // it root.
    fprintf(conf, "listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n%s", port,
            geteuid() == 0 ? "user root\n" : "");
    fclose(conf);
    snprintf(log, sizeof log, "%s/broker.log", directory);
    if (access("/usr/sbin/mosquitto", X_OK) == 0) argv[0] = "/usr/sbin/mosquitto";
    pid = start(argv, log);
    if (pid < 0) return fail("cannot start mosquitto");
    exited = 0;
    // Waits at least 20 seconds (2000 times 10 ms), but leaves as soon as the broker exits or the
    // port answers.
    for (i = 0; i < 2000 && !exited && !accepts(port); ++i) {
      exited = waitpid(pid, NULL, WNOHANG) == pid;
      pause10ms();
    }
    /* Whoever answered, the port is ours only if our broker is still there. */
    for (i = 0; i < 20 && !exited; ++i) {
      exited = waitpid(pid, NULL, WNOHANG) == pid;
      pause10ms();
    }
    up = !exited && accepts(port);
    // By the end of this block the broker has been reaped, here or by a WNOHANG call above. It is
    // the newest entry in children, so lowering the count removes it and cleanUp never signals a
    // reaped pid.
    if (!up) {
      if (!exited) kill(pid, SIGTERM);
      if (!exited) waitpid(pid, NULL, 0);
      --childCount;
    }
  }
  if (!up) return fail("the broker did not come up");

  snprintf(simPath, sizeof simPath, "%s/kestrim-sim", KESTRIM_BIN_DIR);
  snprintf(serverPath, sizeof serverPath, "%s/kestrim-server", KESTRIM_BIN_DIR);
  {
    char *sim[] = {simPath, "gyroscope", "--serial", "42", NULL};
    char *server[] = {serverPath, "--broker", broker, NULL};
    char log[512];
    snprintf(log, sizeof log, "%s/server.log", directory);
    if (start(sim, "/dev/null") < 0 || start(server, log) < 0)
      return fail("cannot start kestrim-sim or kestrim-server");
  }

  if (CKestrimGyroscope_create(&gyro) != RESULT_OK) return fail("create failed");
  CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, onRate, NULL);
  if (CKestrim_openRemote((CKestrimHandle)gyro, 42, "127.0.0.1", port, NULL, NULL) != RESULT_OK)
    return fail("CKestrim_openRemote failed");
  if (CKestrim_waitForAttachment((CKestrimHandle)gyro, 30000) != RESULT_OK)
    return fail("serial 42 did not attach");
  for (i = 0; i < 3000 && __atomic_load_n(&rateEvents, __ATOMIC_RELAXED) == 0; ++i) pause10ms();
  if (__atomic_load_n(&rateEvents, __ATOMIC_RELAXED) == 0)
    return fail("no rate-change event arrived");

  if (CKestrimGyroscope_setAngularRateChangeTrigger(gyro, 0, 1.5) != RESULT_OK)
    return fail("setting the trigger failed");
  CKestrim_getDeviceType((CKestrimHandle)gyro, &type);
  // mosquitto_sub -v prints the topic, a space and the payload, and 1.5 is expected with six
  // decimals. The subscription has + in place of the type, so this comparison is what checks it.
  snprintf(expected, sizeof expected, "/KCK/%s/42/Trigger/0 1.500000", type);
  snprintf(path, sizeof path, "%s/sub.out", directory);
  {
    /* The set is retained, so a subscriber that comes after it sees it. */
    char *sub[] = {"mosquitto_sub",
                   "-h",
                   "127.0.0.1",
                   "-p",
                   portText,
                   "-t",
                   "/KCK/+/42/Trigger/0",
                   "-v",
                   "-C",
                   "1",
                   "-W",
                   "30",
                   NULL};
    // The subscriber ends by itself after one message (-C 1) or after 30 seconds (-W 30).
    if (start(sub, path) < 0) return fail("cannot start mosquitto_sub");
  }
  for (i = 0; i < 3000 && !fileHolds(path, expected); ++i) pause10ms();
  if (!fileHolds(path, expected)) return fail("mosquitto_sub did not see the trigger key");

  for (i = 0; i < 3000; ++i) {
    CKestrimGyroscope_getAngularRateChangeTrigger(gyro, 0, &trigger);
    // An exact comparison works because 1.5 has an exact binary form, which the decimal text
    // 1.500000 converts back to.
    if (trigger == 1.5) break;
    pause10ms();
  }
  if (trigger != 1.5) return fail("the trigger did not come back once applied");

  // The handle is released while the broker and server are still running; cleanUp stops them
  // afterwards.
  CKestrim_close((CKestrimHandle)gyro);
  CKestrim_delete((CKestrimHandle)gyro);
  cleanUp();
  printf("remote gyroscope: %d rate events, trigger 0 = %f\n",
         __atomic_load_n(&rateEvents, __ATOMIC_RELAXED), trigger);
  return 0;
}
