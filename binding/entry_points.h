// Shared machinery of the two entry-point tables. Each table is one list of
// ENTRY(result, name, parameters) lines, expanded with the macros below to
// declare, define and look up its slots, so the three can never drift apart.
#pragma once

#include <initializer_list>

#define DECLARE_ENTRY_POINT(result, name, parameters) extern result(*name) parameters;
#define DEFINE_ENTRY_POINT(result, name, parameters) result(*name) parameters = nullptr;
#define LOOK_UP_ENTRY_POINT(result, name, parameters) \
  name = reinterpret_cast<result(*) parameters>(find_entry_point(library, library_name, #name));

// Opens the first of `names` that the loader accepts, lazily bound. When none
// does, the show fails with the loader's reason for the last one and `advice`.
void* open_library(std::initializer_list<const char*> names, const char* advice);

// The address of `name` in `library`; the show fails, naming the entry, when
// the library lacks it, so that no slot is ever called while null.
void* find_entry_point(void* library, const char* library_name, const char* name);
