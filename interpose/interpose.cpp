// dlopen and dlsym for a library preloaded into the show; see interpose.h.
#include "interpose/interpose.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {
using Dlsym = void* (*)(void*, const char*);
using Dlopen = void* (*)(const char*, int);

Dlsym loader_dlsym = nullptr;
Dlopen loader_dlopen = nullptr;
uintptr_t show_begins = 0;
uintptr_t show_ends = 0;

void* loader_entry(const char* name) {
  for (const char* version : {"GLIBC_2.34", "GLIBC_2.2.5"}) {
    if (void* entry = dlvsym(RTLD_NEXT, name, version)) return entry;
  }
  std::fprintf(stderr, "interpose: cannot find the loader's %s\n", name);
  std::abort();
}

// Where the show's own code lies: only its look-ups are answered here.
int find_show(dl_phdr_info* object, size_t, void*) {
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = object->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const uintptr_t begins = object->dlpi_addr + segment.p_vaddr;
    if (show_begins == 0 || begins < show_begins) show_begins = begins;
    if (begins + segment.p_memsz > show_ends) show_ends = begins + segment.p_memsz;
  }
  return 1;  // the first object is the executable
}

void bind_loader() {
  if (loader_dlsym != nullptr) return;
  loader_dlopen = reinterpret_cast<Dlopen>(loader_entry("dlopen"));
  loader_dlsym = reinterpret_cast<Dlsym>(loader_entry("dlsym"));
  dl_iterate_phdr(find_show, nullptr);
}

bool called_by_show(void* return_address) {
  const auto address = reinterpret_cast<uintptr_t>(return_address);
  return address >= show_begins && address < show_ends;
}
}  // namespace

void* real_dlsym(void* library, const char* name) {
  bind_loader();
  return loader_dlsym(library, name);
}

extern "C" {
// The plain forwards stay tail calls, so that the loader still sees the
// library that really called it (RTLD_NEXT is resolved by its caller).
void* dlsym(void* library, const char* name) {
  bind_loader();
  if (!called_by_show(__builtin_return_address(0))) return loader_dlsym(library, name);
  void* entry = loader_dlsym(library, name);
  return entry == nullptr ? nullptr : show_entry_point(name, entry);
}

void* dlopen(const char* name, int flags) {
  bind_loader();
  if (!called_by_show(__builtin_return_address(0))) return loader_dlopen(name, flags);
  if (show_opening != nullptr) show_opening(name);
  void* library = loader_dlopen(name, flags);
  if (library != nullptr) show_opened(name, library);
  return library;
}
}
