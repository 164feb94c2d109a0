// The two entry-point tables of the web build, filled when the program is
// linked rather than looked up at run time: from Emscripten's own SDL 1.2 and
// OpenGL emulation where they do what the show asks, and from the small
// functions below where a browser needs something else.
#include "web/binding.h"

#include <GL/gl.h>

#include "binding/graphics.h"
#include "binding/media.h"
#include "web/browser.h"

// The calls of Emscripten's SDL 1.2 that take no record, declared with the
// show's plain types. Emscripten's header is not included: its records
// share their names with the show's own (binding/sdl_records.h). Those that
// take records are reached from browser.js.
extern "C" {
int SDL_Init(uint32_t flags);
void SDL_GL_SwapBuffers(void);
const char* SDL_GetError(void);
const char* SDL_VideoDriverName(char* name, int length);
}

namespace {
bool handed_key_or_quit = false;

enum Input { no_input = 0, key_down = 1, quit = 2 };
}  // namespace

// One function per slot of the media table, named after it, with its type.
namespace web_media {
using ::SDL_GetError;
using ::SDL_GL_SwapBuffers;
using ::SDL_Init;

// Emscripten's SDL_Quit only logs that it is ignored; the show's end must
// silence it and hand the keyboard back to the page.
void SDL_Quit() {
  browser_close_sound();
}

// A page cannot take the screen by itself, so the display is the page's
// canvas, always OpenGL, and the page scales it to the window.
void* SDL_SetVideoMode(int width, int height, int depth, uint32_t /*flags*/) {
  return browser_open_display(width, height, depth);
}

// Emscripten's events carry SDL 2's type numbers in a record of another
// shape; the show reads only a type byte with SDL 1.2's numbers.
int SDL_PollEvent(SDL_Event* event) {
  switch (browser_next_input()) {
    case no_input:
      return 0;
    case key_down:
      event->type = SDL_KEYDOWN;
      handed_key_or_quit = true;
      return 1;
    case quit:
      event->type = SDL_QUIT;
      handed_key_or_quit = true;
      return 1;
    default:
      break;
  }
  event->type = 0;  // no event type the show acts on
  return 1;
}

// The page has no SDL sound device: its sound is the audio worklet's, which
// web/sound.cpp starts in place of the show's own start_audio. Nothing calls
// these two.
int SDL_OpenAudio(SDL_AudioSpec* /*requested*/, SDL_AudioSpec* /*granted*/) {
  return -1;
}

void SDL_PauseAudio(int /*pause_on*/) {}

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
  while (browser_next_input() != no_input) {
  }
}
