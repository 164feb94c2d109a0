// Lets a test see which entry points of a stand-in the show called: each
// traced call appends its name and a newline to the file named by
// STANDIN_TRACE. Without that variable nothing is written.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void trace_call(const char* name) {
  const char* path = std::getenv("STANDIN_TRACE");
  if (path == nullptr) return;
  if (std::FILE* trace = std::fopen(path, "a")) {
    std::fprintf(trace, "%s\n", name);
    std::fclose(trace);
  }
}
