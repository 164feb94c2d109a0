// For stand-ins that break one thing and hand every other call on: the real
// SDL 1.2 build, opened by full path (STANDIN_REAL_SDL names it; by default
// the loader's own, REAL_SDL, which the build names by the machine's
// multiarch triplet), and its entry points by name.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

inline void* real_library() {
  static void* library = [] {
    const char* path = std::getenv("STANDIN_REAL_SDL");
    if (path == nullptr) path = REAL_SDL;
    void* opened = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (opened == nullptr) {
      std::fprintf(stderr, "stand-in: %s\n", dlerror());
      std::abort();
    }
    return opened;
  }();
  return library;
}

// The real library's entry point `name`, of type Function.
template <typename Function>
Function real(const char* name) {
  void* entry = dlsym(real_library(), name);
  if (entry == nullptr) {
    std::fprintf(stderr, "stand-in: the real library lacks %s\n", name);
    std::abort();
  }
  return reinterpret_cast<Function>(entry);
}
