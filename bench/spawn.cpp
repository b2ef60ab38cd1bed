// Runs one command line as a child process and reports how long it ran and its peak resident
// memory, for the command-line benchmarks:
//
//   qvmail_bench_spawn PROGRAM [ARG...]
//
// The child's standard input and output are /dev/null, its standard error is ours. Once it has
// exited, one line goes to standard output: "NANOSECONDS MAXRSS_KB EXIT_STATUS".
//
// Why a process of its own: Linux keeps a process's memory high-water mark across exec, and a
// child starts from a copy of its parent's address space, so a command started straight from
// the Python driver is reported with at least the interpreter's resident size (about 11 MB).
// Started from this small program, every command is measured from a floor of about 1 MB.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

long long NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qvmail_bench_spawn PROGRAM [ARG...]\n");
    return 2;
  }
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    std::perror("qvmail_bench_spawn: /dev/null");
    return 2;
  }
  const long long start = NowNs();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("qvmail_bench_spawn: fork");
    return 2;
  }
  if (pid == 0) {
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "qvmail_bench_spawn: %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("qvmail_bench_spawn: wait4");
      return 2;
    }
  }
  const long long elapsed = NowNs() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%lld %ld %d\n", elapsed, usage.ru_maxrss, code);
  return 0;
}
