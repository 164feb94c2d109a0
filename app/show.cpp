// The show's life: running, ended, shut down.
#include "app/show.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "binding/media.h"
#include "music/audio_stream.h"
#include "visuals/scene.h"
#include "visuals/step_clock.h"

std::atomic<bool> running{true};

void end_show() {
  running = false;
}

void begin_show() {
  setup_scene();
  // The first frames to draw something are the slow ones (the OpenGL driver
  // compiles what it draws with, the library sets up its copy to the
  // screen). The first frame lights no panel, so the panels are drawn once
  // unseen as well: with both done before the sound starts, neither can hold
  // back the first note's panels.
  warm_up_panels();
  draw_frame();
  if (running) start_audio();
}

void play_pass() {
  update_step();
  draw_frame();
}

void play_show() {
  begin_show();
  while (running) play_pass();
  media::SDL_Quit();
}

void fail_show(const char* format, ...) {
  char message[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  // Shut down first: a text-mode video driver owns the terminal until then,
  // and would wipe a line printed before.
  if (media::initialised) media::SDL_Quit();
  std::fprintf(stderr, "show: %s\n", message);
  std::exit(1);
}
