// The show in a web page. The page creates the program, which opens its
// display at once; a click on the page starts the show (browsers let sound
// start only after a gesture); from then on the browser calls one frame per
// animation frame, since nothing may loop on its main thread. The sound
// plays in the audio worklet, on a thread of its own. A key, or the tune
// played out, ends the show, and the page is told.
#include <emscripten/emscripten.h>

#include "app/show.h"
#include "binding/media.h"
#include "music/device_clock.h"
#include "web/binding.h"
#include "web/browser.h"

namespace {
bool finished = false;

void finish() {
  if (finished) return;
  finished = true;
  emscripten_cancel_main_loop();
  media::SDL_Quit();
  browser_show_ended(key_or_quit_handed_over() ? 1 : 0);
}

void frame() {
  if (!running) {
    finish();
    return;
  }
  browser_begin_frame();
  play_pass();
  // As the step clock reads it: the tune's time as heard.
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

// Called by the page once the worklet has played the tune out, as a desktop
// device that has asked for the silence after the tune ends the show. A
// hidden page is given no frames, so the show ends here, not in a frame.
extern "C" EMSCRIPTEN_KEEPALIVE void sound_played_out() {
  end_show();
  finish();
}
