// Ties a media stand-in to the show's own table of SDL entry points: after
// the stand-in's functions, MEDIA_ENTRY_POINTS(STANDIN_MATCHES_ENTRY_POINT)
// fails the build unless it declares every entry the show binds, each with
// the show's type. A stand-in cannot fall behind the show unnoticed.
#pragma once

#include <type_traits>

#include "binding/media.h"

#define STANDIN_MATCHES_ENTRY_POINT(result, name, parameters)            \
  static_assert(std::is_same_v<decltype(&::name), result(*) parameters>, \
                "the stand-in's " #name " differs from the show's entry point");
