// The way into an unchanged show: a library preloaded into it (LD_PRELOAD)
// defines dlopen and dlsym, so that the show's own look-ups of its SDL and
// OpenGL entry points can be answered with wrappers, while every look-up a
// library makes for itself passes straight through.
//
// A preloaded library links this in and defines the two hooks below.
#pragma once

// Called, where the preloaded library defines it, just before the show
// itself opens a library: a time can be taken there.
__attribute__((weak)) void show_opening(const char* name);

// Called for each library the show itself opened, with what the loader gave.
void show_opened(const char* name, void* library);

// Called for each entry point the show itself looks up and the loader
// found: returns what the show is handed, `real` or a wrapper around it.
void* show_entry_point(const char* name, void* real);

// The loader's own dlsym, for a wrapper's own look-ups.
void* real_dlsym(void* library, const char* name);
