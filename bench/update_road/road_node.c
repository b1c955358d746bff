// resources/node/node.exe of the benchmark's installation: the real Node.js
// runtime run as a child, with its start and its exit marked on
// CLOCK_MONOTONIC in the benchmark's log. The shell starts it as the backend
// and as the health script, so both are timed from the moment their program
// runs to the moment the runtime has exited, which neither the runtime nor a
// script can see of itself. The log is found from the program's own place,
// <round>/install/resources/node/node.exe -> <round>/road-marks.log, since
// the health script runs with a cleared environment.
//
// Lines: "runtime-start <ns> <script name> <pid>" and
//        "runtime-exit <ns> <script name> <pid> <wait status>".
// The pid is the runtime's, the one the scripts log of themselves.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

int main(int argc, char** argv) {
  const long long started = now_ns();
  char log_path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", log_path, sizeof log_path - 32);
  if (n <= 0) return 126;
  log_path[n] = '\0';
  for (int up = 0; up < 4; ++up) {
    char* slash = strrchr(log_path, '/');
    if (slash == NULL) return 126;
    *slash = '\0';
  }
  strcat(log_path, "/road-marks.log");
  const int log_fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const char* script = argc > 1 ? base_name(argv[1]) : "-";

  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return 126;
  if (child == 0) {
    // Killed with its wrapper: a shell that kills the runtime kills this.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    argv[0] = (char*)"node";
    execv(QOR_NODE_RUNTIME, argv);
    _exit(127);
  }
  // The pipes are the runtime's alone: their ends close when it exits.
  const int null_fd = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) dup2(null_fd, fd);
  if (log_fd >= 0) dprintf(log_fd, "runtime-start %lld %s %d\n", started, script, (int)child);

  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  const long long ended = now_ns();
  if (log_fd >= 0)
    dprintf(log_fd, "runtime-exit %lld %s %d %d\n", ended, script, (int)child, status);
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
