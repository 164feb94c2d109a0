// show_launch TRACE PROGRAM [ARGUMENTS...]
//
// Runs PROGRAM as a child and appends to TRACE, in CLOCK_MONOTONIC
// nanoseconds, the moment just before the exec ("exec NS") and, once the
// child has been reaped, its end with its exit status, peak resident memory
// and the processor time it used, in and out of the kernel ("exit NS STATUS
// PEAK_RSS_KB USER_US SYSTEM_US"). The bench measures the program from
// outside, so the program itself needs no options.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {
long long now_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The descriptor does not outlive an exec.
int open_trace(const char* trace) {
  const int file = open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (file < 0) {
    std::perror(trace);
    _exit(125);
  }
  return file;
}

long long microseconds(const timeval& time) {
  return static_cast<long long>(time.tv_sec) * 1000000 + time.tv_usec;
}

void append(int file, const char* line, int length) {
  if (length <= 0 || write(file, line, static_cast<size_t>(length)) != length) _exit(125);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: show_launch TRACE PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  const char* trace = argv[1];
  char line[128];
  const pid_t child = fork();
  if (child < 0) return 125;
  if (child == 0) {
    const int file = open_trace(trace);
    append(file, line, std::snprintf(line, sizeof line, "exec %lld\n", now_ns()));
    execv(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) < 0) return 125;
  const long long ended = now_ns();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  append(
      open_trace(trace), line,
      std::snprintf(line, sizeof line, "exit %lld %d %ld %lld %lld\n", ended, code, usage.ru_maxrss,
                    microseconds(usage.ru_utime), microseconds(usage.ru_stime)));
  return code;
}
