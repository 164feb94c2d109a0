// Opening a library and resolving its entries, with the one-line failures a
// user sees when the machine lacks what the show needs.
#include "binding/entry_points.h"

#include <dlfcn.h>

#include <string>

#include "app/show.h"

void* open_library(std::initializer_list<const char*> names, const char* advice) {
  std::string tried;
  const char* reason = "";
  for (const char* name : names) {
    if (void* library = dlopen(name, RTLD_LAZY)) return library;
    reason = dlerror();
    tried += tried.empty() ? name : std::string(" or ") + name;
  }
  fail_show("cannot open %s (%s); %s", tried.c_str(), reason, advice);
}

void* find_entry_point(void* library, const char* library_name, const char* name) {
  void* entry = dlsym(library, name);
  if (entry == nullptr) fail_show("%s has no entry point %s", library_name, name);
  return entry;
}
