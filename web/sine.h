// The sine the desktop show hears, for the web build (see web/sine.cpp).
#pragma once

// What glibc 2.36's sinf returns on x86-64, bit for bit, for every float the
// show passes it, computed the same way.
float glibc_sinf(float y);
