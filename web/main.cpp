// The show in a web page. The page creates the program, which opens its
// display at once; a click on the page starts the show (browsers let sound
// start only after a gesture); from then on the browser calls one frame per
// animation frame, since nothing may loop on its main thread, which also
// runs the audio callback. A key, or the tune heard to its end, ends the
// show, and the page is told.
#include <emscripten/emscripten.h>

#include "app/show.h"
#include "binding/media.h"
#include "music/audio_stream.h"
#include "music/device_clock.h"
#include "web/binding.h"
#include "web/browser.h"

namespace {
void finish() {
  emscripten_cancel_main_loop();
  media::SDL_Quit();
  browser_show_ended(key_or_quit_handed_over() ? 1 : 0);
}

// The tune has been written out when the callback meets its end marker, a
// little before the queued sound has been heard. On the desktop the show
// then shuts down, cutting that last sound short; here it goes on drawing
// until the tune has been heard to its end, unless a key ends it first.
bool sound_still_to_hear() {
  return tune_handed_over() && !key_or_quit_handed_over() &&
         browser_heard_frames() < tune_frames_handed;
}

void frame() {
  if (!running && !sound_still_to_hear()) {
    finish();
    return;
  }
  browser_begin_frame();
  play_pass();
  // As the step clock reads it: the tune's time as played.
  browser_frame_presented(sound_clock_ms());
  browser_end_frame();
}
}  // namespace

int main() {
  media::initialised = true;
  media::SDL_Init(SDL_INIT_EVERYTHING);
  media::SDL_SetVideoMode(640, 480, 32, SDL_FULLSCREEN_OPENGL);
  return 0;
}

// Called by the page in its click handler, so that the browser lets the
// sound start; the click itself is no key for the show.
extern "C" EMSCRIPTEN_KEEPALIVE void start_show() {
  discard_pending_events();
  begin_show();
  emscripten_set_main_loop(frame, 0, 0);
}
