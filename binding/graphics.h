// The graphics entry-point table: the OpenGL 1.x functions the show draws
// with, bound by name at run time. Callers write gl::glClear(...).
#pragma once

#include "binding/entry_points.h"

// In look-up order.
#define GRAPHICS_ENTRY_POINTS(ENTRY)                                                               \
  ENTRY(void, glClearColor, (float red, float green, float blue, float alpha))                     \
  ENTRY(void, glClear, (unsigned mask))                                                            \
  ENTRY(void, glViewport, (int x, int y, int width, int height))                                   \
  ENTRY(void, glMatrixMode, (unsigned mode))                                                       \
  ENTRY(void, glLoadIdentity, ())                                                                  \
  ENTRY(                                                                                           \
      void, glFrustum,                                                                             \
      (double left, double right, double bottom, double top, double near_plane, double far_plane)) \
  ENTRY(void, glBegin, (unsigned mode))                                                            \
  ENTRY(void, glEnd, ())                                                                           \
  ENTRY(void, glTranslatef, (float x, float y, float z))                                           \
  ENTRY(void, glRotatef, (float angle, float x, float y, float z))                                 \
  ENTRY(void, glColor3f, (float red, float green, float blue))                                     \
  ENTRY(void, glVertex3f, (float x, float y, float z))                                             \
  ENTRY(void, glEnable, (unsigned capability))

namespace gl {
GRAPHICS_ENTRY_POINTS(DECLARE_ENTRY_POINT)
extern void* library;
}  // namespace gl

// Binds the table. Call it only once the display exists. Every failure ends
// the process with a one-line message.
void load_gl();
