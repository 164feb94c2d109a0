// Preloaded (LD_PRELOAD) into runs under LeakSanitizer: keeps the libraries
// named by full path in STANDIN_KEEP_LOADED, colon-separated, loaded until
// exit. Mesa unloads its driver when the display closes; memory that the
// driver still held then shows up as leaks from an unknown module, which no
// suppression can name. Kept loaded, the driver's memory stays reachable.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
__attribute__((constructor)) void keep_loaded() {
  const char* list = std::getenv("STANDIN_KEEP_LOADED");
  if (list == nullptr) return;
  std::string paths = list;
  for (std::size_t start = 0; start <= paths.size();) {
    std::size_t end = paths.find(':', start);
    if (end == std::string::npos) end = paths.size();
    const std::string path = paths.substr(start, end - start);
    if (!path.empty() && dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) == nullptr) {
      std::fprintf(stderr, "keep_loaded stand-in: %s\n", dlerror());
    }
    start = end + 1;
  }
}
}  // namespace
