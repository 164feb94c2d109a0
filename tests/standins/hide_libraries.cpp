// A dynamic-loader auditor (loaded with LD_AUDIT) that makes the libraries
// named in STANDIN_HIDE, colon-separated, unfindable by those exact names, as
// on a machine that lacks them: the loader then searches nowhere for them.
// Only names without a folder are hidden, and a library already loaded
// under its name is found all the same, as the loader looks those up before
// it asks the auditor.
#include <link.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
bool hidden(const char* name) {
  const char* list = std::getenv("STANDIN_HIDE");
  if (list == nullptr) return false;
  const std::size_t length = std::strlen(name);
  for (const char* entry = list;;) {
    const char* end = std::strchr(entry, ':');
    const std::size_t entry_length =
        end ? static_cast<std::size_t>(end - entry) : std::strlen(entry);
    if (entry_length == length && std::strncmp(entry, name, length) == 0) return true;
    if (end == nullptr) return false;
    entry = end + 1;
  }
}
}  // namespace

extern "C" {
unsigned la_version(unsigned) {
  return LAV_CURRENT;
}

// Called first with the name as asked (LA_SER_ORIG); null ends the search.
char* la_objsearch(const char* name, uintptr_t*, unsigned flag) {
  if (flag == LA_SER_ORIG && hidden(name)) return nullptr;
  return const_cast<char*>(name);
}
}
