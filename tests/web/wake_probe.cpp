// Measures how late the machine lets a real-time thread run: one thread per
// CPU, pinned to it at SCHED_FIFO 50 (above every thread on the sound's way),
// wakes every millisecond and writes a line "DUE_NS LATE_MS CPU" (the
// monotonic clock) for every wake-up more than 5 ms late, until killed.
// A gap heard beside such a line is the machine's, not the page's: here
// the kernel is not preemptible and the CPUs are virtual.
//
//     wake_probe OUTPUT
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {
constexpr long period_ns = 1000000;
constexpr long reported_late_ns = 5000000;
FILE* output = nullptr;

long long nanoseconds(const timespec& t) {
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

void* watch(void* cpu_pointer) {
  const int cpu = static_cast<int>(reinterpret_cast<intptr_t>(cpu_pointer));
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  sched_param priority{};
  priority.sched_priority = 50;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
  timespec due{};
  clock_gettime(CLOCK_MONOTONIC, &due);
  for (;;) {
    due.tv_nsec += period_ns;
    if (due.tv_nsec >= 1000000000) {
      due.tv_nsec -= 1000000000;
      due.tv_sec++;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long late = nanoseconds(now) - nanoseconds(due);
    if (late > reported_late_ns) {
      std::fprintf(output, "%lld %.1f %d\n", nanoseconds(due), static_cast<double>(late) / 1e6,
                   cpu);
      std::fflush(output);
      due = now;
    }
  }
  return nullptr;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (output = std::fopen(argv[1], "w")) == nullptr) {
    std::fprintf(stderr, "usage: wake_probe OUTPUT\n");
    return 2;
  }
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  std::vector<pthread_t> threads(static_cast<size_t>(cpus));
  for (long cpu = 0; cpu < cpus; cpu++) {
    pthread_create(&threads[static_cast<size_t>(cpu)], nullptr, watch,
                   reinterpret_cast<void*>(cpu));
  }
  pthread_join(threads[0], nullptr);
  return 0;
}
