#include "visuals/scene.h"

#include "app/show.h"
#include "binding/graphics.h"
#include "binding/media.h"
#include "binding/sdl_records.h"

namespace {
constexpr unsigned GL_DEPTH_TEST = 0x0B71;
constexpr unsigned GL_PROJECTION = 0x1701;
constexpr unsigned GL_MODELVIEW = 0x1700;
constexpr unsigned GL_COLOR_AND_DEPTH_BUFFER_BITS = 0x4100;
constexpr unsigned GL_TRIANGLES = 4;
constexpr unsigned GL_QUADS = 7;
constexpr float degrees_per_second = 100;
constexpr float yellow[3] = {1, 1, 0};
constexpr float cyan[3] = {0, 1, 1};
constexpr float magenta[3] = {1, 0, 1};

// Filled by SDL_PollEvent; only its type byte is read.
SDL_Event event;

// True when a key press or quit request was seen; everything else queued
// before it is consumed and ignored.
bool quit_requested() {
  while (media::SDL_PollEvent(&event) != 0) {
    if (event.type == SDL_KEYDOWN || event.type == SDL_QUIT) return true;
  }
  return false;
}

void take_frame_time() {
  const uint32_t now = media::SDL_GetTicks();
  frame_seconds = static_cast<float>(static_cast<int32_t>(now - last_frame_ticks)) / 1000;
  last_frame_ticks = now;
}

// A panel is 2 wide and 4 tall in the plane of the triangles' shared corner,
// exactly covering its half of the view at that depth.
// The colours run from its left edge to its right edge.
void draw_panel(float centre_x, const float (&left_colour)[3], const float (&right_colour)[3]) {
  gl::glTranslatef(centre_x, 0, 0);
  gl::glBegin(GL_QUADS);
  gl::glColor3f(left_colour[0], left_colour[1], left_colour[2]);
  gl::glVertex3f(-1, -2, 0);
  gl::glVertex3f(-1, 2, 0);
  gl::glColor3f(right_colour[0], right_colour[1], right_colour[2]);
  gl::glVertex3f(1, 2, 0);
  gl::glVertex3f(1, -2, 0);
  gl::glEnd();
  gl::glTranslatef(-centre_x, 0, 0);
}

// Four right triangles, white at the shared corner. Their rotations are not
// undone, so each compounds on the one before.
void draw_triangle_fan() {
  for (int triangle = 0; triangle < 4; ++triangle) {
    gl::glRotatef(spin, 0, 1, 0);
    gl::glBegin(GL_TRIANGLES);
    gl::glColor3f(1, 1, 1);
    gl::glVertex3f(0, 0, 0);
    gl::glColor3f(0, 1, 1);
    gl::glVertex3f(2, 0, 0);
    gl::glColor3f(0, 0, 1);
    gl::glVertex3f(0, 2, 0);
    gl::glEnd();
    gl::glRotatef(90, 1, 0, 0);
  }
}
}  // namespace

int left_note_on = 0;
int right_note_on = 0;
float frame_seconds = 0;
uint32_t last_frame_ticks = 0;
float spin = 0;

void setup_scene() {
  gl::glClearColor(0, 0, 0, 0);
  gl::glViewport(0, 0, 640, 480);
  gl::glEnable(GL_DEPTH_TEST);
  gl::glMatrixMode(GL_PROJECTION);
  gl::glLoadIdentity();
  // Square while the viewport is 4:3: the picture is meant to be stretched.
  gl::glFrustum(-1, 1, -1, 1, 1, 100);
  last_frame_ticks = media::SDL_GetTicks();
}

void warm_up_panels() {
  gl::glMatrixMode(GL_MODELVIEW);
  gl::glLoadIdentity();
  gl::glTranslatef(0, 0, -2);
  draw_panel(-1, yellow, cyan);
  draw_panel(1, cyan, magenta);
}

void draw_frame() {
  if (quit_requested()) {
    end_show();
    return;
  }
  take_frame_time();
  gl::glClear(GL_COLOR_AND_DEPTH_BUFFER_BITS);
  gl::glMatrixMode(GL_MODELVIEW);
  gl::glLoadIdentity();
  gl::glTranslatef(0, 0, -2);
  if (left_note_on) draw_panel(-1, yellow, cyan);
  if (right_note_on) draw_panel(1, cyan, magenta);
  // The tumble takes the angle from before this frame's increase, the
  // triangles the angle after it.
  gl::glRotatef(spin, 1, 0, 0);
  gl::glRotatef(spin, 0, 0, 1);
  spin = spin + frame_seconds * degrees_per_second;
  draw_triangle_fan();
  media::SDL_GL_SwapBuffers();
}
