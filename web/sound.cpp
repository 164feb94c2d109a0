// The page's side of the show's sound, in place of music/audio_stream.cpp:
// in a browser the tune is not played through an SDL device on the page's
// thread but by the audio worklet (web/synth.cpp), on the audio rendering
// thread, where a busy or hidden page cannot hold it up. Here the page only
// starts it and hands the step clock over to the sound as heard.
#include "binding/media.h"
#include "music/audio_stream.h"
#include "music/device_clock.h"
#include "web/browser.h"

bool sound_device_open = false;

// The sound is asked for in the click that starts the show; it starts a
// little later, once the worklet has been made. From here the clock
// (browser_ticks) stands still until the tune is heard and then follows it,
// so the step clock counts from now, unbounded; should the sound not start
// in time, the same clock runs on by itself.
void start_audio() {
  sound_device_open = browser_start_sound(frames_per_second);
  publish_device_clock(media::SDL_GetTicks(), no_bound);
  audio_started.store(true, std::memory_order_release);
}

// The page watches the sound itself (browser.js). A show that gave up on its
// sound is silent from then on, and the step clock ends it, as on a desktop
// with no sound device; otherwise the tune played out ends it
// (sound_played_out in web/main.cpp).
void check_sound_device() {
  if (sound_device_open && browser_sound_silent()) sound_device_open = false;
}
