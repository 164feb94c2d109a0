// The two entry-point tables of the web build, filled when the program is
// linked rather than looked up at run time: from Emscripten's own SDL 1.2 and
// OpenGL emulation where they do what the show asks, and from the small
// functions below where a browser needs something else.
#include "web/binding.h"

#include <GL/gl.h>

#include "binding/graphics.h"
#include "binding/media.h"
#include "web/browser.h"
#include "web/emscripten_sdl.h"

namespace {
bool handed_key_or_quit = false;
}  // namespace

// One function per slot of the media table, named after it, with its type.
namespace web_media {
using ::SDL_GetError;
using ::SDL_GL_SwapBuffers;
using ::SDL_Init;

// Emscripten's SDL_Quit only logs that it is ignored; the show's end must
// silence it and hand the keyboard back to the page.
void SDL_Quit() {
  browser_close_audio();
}

// A page cannot take the screen by itself, so the display is the page's
// canvas, always OpenGL, and the page scales it to the window.
void* SDL_SetVideoMode(int width, int height, int depth, uint32_t /*flags*/) {
  return emscripten_sdl::open_gl_display(width, height, depth);
}

// Emscripten's events carry SDL 2's type numbers in a record of another
// shape; the show reads only a type byte with SDL 1.2's numbers.
int SDL_PollEvent(SDL_Event* event) {
  switch (emscripten_sdl::next_input()) {
    case emscripten_sdl::Input::none:
      return 0;
    case emscripten_sdl::Input::key_down:
      event->type = SDL_KEYDOWN;
      handed_key_or_quit = true;
      return 1;
    case emscripten_sdl::Input::quit:
      event->type = SDL_QUIT;
      handed_key_or_quit = true;
      return 1;
    case emscripten_sdl::Input::other:
      break;
  }
  event->type = 0;  // no event type the show acts on
  return 1;
}

// The desktop asks for small buffers, so that its device holds little ahead
// of what is heard. Emscripten's SDL refills its queue from timers, which a
// browser may delay by tens of milliseconds, and here the clock follows the
// sound as heard anyway: buffers of 186 ms keep the queue from running dry.
constexpr uint16_t browser_buffer_frames = 8192;

int SDL_OpenAudio(SDL_AudioSpec* requested, SDL_AudioSpec* granted) {
  browser_before_open_audio();
  const emscripten_sdl::AudioFormat wanted{requested->freq, requested->format, requested->channels,
                                           browser_buffer_frames};
  emscripten_sdl::AudioFormat obtained{};
  const int result =
      emscripten_sdl::open_audio(wanted, requested->callback, requested->userdata, &obtained);
  if (result == 0) browser_audio_opened();
  if (granted != nullptr) {
    *granted = *requested;
    granted->freq = obtained.frequency;
    granted->format = obtained.format;
    granted->channels = obtained.channels;
    granted->samples = obtained.frames;
  }
  return result;
}

// Emscripten's SDL asks for the first buffer only from a timer, while the
// show waits for that buffer before it goes on; on the browser's main thread,
// where the callback runs too, that wait would never end. So the first
// buffers are asked for here and now, and the wait ends as soon as it
// begins.
void SDL_PauseAudio(int pause_on) {
  ::SDL_PauseAudio(pause_on);
  if (pause_on == 0) browser_fill_audio_queue();
}

// The step clock counts from the moment the first buffer was filled. A
// desktop device plays it at once; a browser schedules it 50 ms ahead, its
// output adds latency, and Emscripten's queue runs further ahead still. So
// this clock stands still until the tune is heard and then follows it (see
// browser_ticks): the panels light when their notes are heard, and the step
// clock itself is unchanged.
uint32_t SDL_GetTicks() {
  return browser_ticks();
}

char* SDL_VideoDriverName(char* name, int length) {
  return ::SDL_VideoDriverName(name, length) != nullptr ? name : nullptr;
}
}  // namespace web_media

// One function per slot of the graphics table, named after it, with its type.
namespace web_graphics {
using ::glClear;
using ::glClearColor;
using ::glEnable;
using ::glFrustum;
using ::glLoadIdentity;
using ::glMatrixMode;
using ::glRotatef;
using ::glTranslatef;
using ::glViewport;

// Emscripten's immediate mode writes a colour given between glBegin and glEnd
// into the vertex stream and takes the stream's layout from the first
// vertex, so a colour that two vertices share breaks the layout and the
// primitive is not drawn. The panels do just that. Here every vertex is
// given the current colour again, which is what OpenGL would give it.
float colour[3] = {1, 1, 1};
bool between_begin_and_end = false;

void glBegin(unsigned mode) {
  between_begin_and_end = true;
  ::glBegin(mode);
}

void glEnd() {
  ::glEnd();
  between_begin_and_end = false;
}

void glColor3f(float red, float green, float blue) {
  colour[0] = red;
  colour[1] = green;
  colour[2] = blue;
  if (!between_begin_and_end) ::glColor3f(red, green, blue);
}

void glVertex3f(float x, float y, float z) {
  ::glColor3f(colour[0], colour[1], colour[2]);
  ::glVertex3f(x, y, z);
}
}  // namespace web_graphics

#define BIND_WEB_MEDIA(result, name, parameters) result(*name) parameters = web_media::name;
#define BIND_WEB_GRAPHICS(result, name, parameters) result(*name) parameters = web_graphics::name;

namespace media {
MEDIA_ENTRY_POINTS(BIND_WEB_MEDIA)
void* library = nullptr;
bool initialised = false;
}  // namespace media

namespace gl {
GRAPHICS_ENTRY_POINTS(BIND_WEB_GRAPHICS)
void* library = nullptr;
}  // namespace gl

bool key_or_quit_handed_over() {
  return handed_key_or_quit;
}

void discard_pending_events() {
  while (emscripten_sdl::next_input() != emscripten_sdl::Input::none) {
  }
}
