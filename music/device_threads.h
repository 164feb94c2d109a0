// The sound device's threads as the kernel sees them. The device runs on
// threads the media library starts, not the show: on a busy machine one of
// them may wait seconds for a processor while the main loop runs, and a
// device kept from running must not be taken for one that stopped.
#pragma once

#include <cstdint>

// One thread at one moment: its time on a processor and its time waiting
// for one so far (ns, as /proc/self/task/TID/schedstat gives them), and
// whether it is runnable now. A wait still going on is not in waited_ns
// until the thread runs again: runnable and not run since the last look is
// the kernel's sign of it.
struct ThreadLook {
  int tid;
  int64_t ran_ns;
  int64_t waited_ns;
  bool runnable;
};

// The device's threads at one moment. More than this many is more than any
// device starts; the first ones are looked at.
constexpr int most_device_threads = 8;
struct DeviceThreads {
  int count;
  ThreadLook threads[most_device_threads];
};

// Notes the process's threads before the device opens: every thread that
// comes after is taken to be the device's. Main thread, before
// SDL_OpenAudio.
void note_threads_before_device();

// Looks at the device's threads now, in /proc.
DeviceThreads look_at_device_threads_in_proc();
// What the watchdog looks with: the one above, replaceable as the entry
// points are, so that it can be tested on a made-up machine.
extern DeviceThreads (*look_at_device_threads)();

// How much of a pass of the main loop, pass_ms long, the device was kept
// from a processor between two looks: the longest any of its threads waited
// for one, or the whole pass for a thread that is runnable now and has not
// run since the look before; never more than the pass.
uint32_t starved_ms(const DeviceThreads& before, const DeviceThreads& now, uint32_t pass_ms);
