/*
 * Measures how long threads that appeared after a noted moment have waited for a processor.
 * note_threads_before_device records the thread ids present; each later look walks /proc/self/task
 * afresh, skips those ids and reads run time, wait time and state for the others. starved_ms then
 * matches two such looks by thread id and reads nothing from /proc itself. The note has to come
 * first: with an empty list every thread of the process counts as the device's.
 */
#include "music/device_threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// The threads there were before the device opened.
constexpr int most_threads_before = 256;
int threads_before[most_threads_before];
int threads_before_count = 0;

// A small file of /proc read whole into `text`; false when it is gone (the
// thread ended).
bool read_proc(const char* path, char* text, size_t size) {
  int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  ssize_t length = read(file, text, size - 1);
  close(file);
  if (length <= 0) return false;
  text[length] = '\0';
  return true;
}

// Moves the caller's pointer past the figure, so successive calls read successive fields; where no
// digit follows the spaces it gives 0.
int64_t number_at(const char*& at) {
  int64_t figure = 0;
  while (*at == ' ') ++at;
  for (; *at >= '0' && *at <= '9'; ++at) figure = figure * 10 + (*at - '0');
  return figure;
}

bool look_at(int tid, ThreadLook& look) {
  char path[64];
  char text[512];
  look.tid = tid;
  std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
  if (!read_proc(path, text, sizeof text)) return false;
  // "RUN_NS WAIT_NS SLICES"
  const char* at = text;
  look.ran_ns = number_at(at);
  look.waited_ns = number_at(at);
  // "TID (NAME) STATE ...": the name may hold anything, a parenthesis too.
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  if (!read_proc(path, text, sizeof text)) return false;
  // The last parenthesis ends the name: in "7 (a) b) R 1" the first one would have 'b' read as the
  // state. The tests run left to right, so a text ending early stops them at its terminator.
  const char* name_end = std::strrchr(text, ')');
  look.runnable = name_end != nullptr && name_end[1] == ' ' && name_end[2] == 'R';
  return true;
}

template <typename Each>
void each_thread(Each each) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') each(std::atoi(entry->d_name));
  }
  closedir(tasks);
}

bool was_there_before(int tid) {
  return std::find(threads_before, threads_before + threads_before_count, tid) !=
         threads_before + threads_before_count;
}

}  // namespace

DeviceThreads look_at_device_threads_in_proc() {
  DeviceThreads now{};
  each_thread([&now](int tid) {
    // The count is checked first because it picks the slot look_at fills. A thread that ends
    // midway leaves its slot uncounted, and the next one overwrites it.
    if (now.count < most_device_threads && !was_there_before(tid) &&
        look_at(tid, now.threads[now.count])) {
      ++now.count;
    }
  });
  return now;
}

namespace {
uint32_t whole_ms(int64_t ns) {
  return ns <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(ns / 1000000, UINT32_MAX));
}
}  // namespace

DeviceThreads (*look_at_device_threads)() = look_at_device_threads_in_proc;

void note_threads_before_device() {
  threads_before_count = 0;
  each_thread([](int tid) {
    if (threads_before_count < most_threads_before) threads_before[threads_before_count++] = tid;
  });
}

uint32_t starved_ms(const DeviceThreads& before, const DeviceThreads& now, uint32_t pass_ms) {
  uint32_t starved = 0;
  for (int i = 0; i < now.count; ++i) {
    const ThreadLook& thread = now.threads[i];
    for (int j = 0; j < before.count; ++j) {
      const ThreadLook& earlier = before.threads[j];
      // A thread missing from the earlier look adds nothing, having no figures to subtract.
      if (earlier.tid != thread.tid) continue;
      // With pass_ms 500, waited_ns going from 20000000 to 320000000 gives 300; a runnable thread
      // whose ran_ns has not changed gives 500.
      const bool waiting_still = thread.runnable && thread.ran_ns == earlier.ran_ns;
      starved = std::max(starved,
                         waiting_still ? pass_ms : whole_ms(thread.waited_ns - earlier.waited_ns));
    }
  }
  return std::min(starved, pass_ms);
}
