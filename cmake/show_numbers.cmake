# The show's numbers, read from the product's own headers and written as
# ${CMAKE_BINARY_DIR}/harness/show_numbers.json for the browser tests; the
# Python harness reads the same lines itself (harness/show_numbers.py). A
# number the reading cannot find stops the configure: a change in the product
# then reaches every instrument or breaks its build.

set(SHOW_NUMBERS_DIR ${CMAKE_BINARY_DIR}/harness)

# NAME's value in HEADER, declared `constexpr <type> NAME = <value>;`.
function(show_number header name pattern variable)
  file(READ ${PROJECT_SOURCE_DIR}/${header} text)
  if(NOT text MATCHES "constexpr [a-z0-9_]+ ${name}(\\[\\])? = (${pattern});")
    message(FATAL_ERROR "show: ${name} is not a `constexpr ... ${name} = ${pattern};` "
                        "in ${header}, where the instruments take it from")
  endif()
  set(${variable} ${CMAKE_MATCH_2} PARENT_SCOPE)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/${header})
endfunction()

show_number(music/audio_stream.h frames_per_second "[0-9]+" rate)
show_number(music/audio_stream.h frames_per_step "[0-9]+" frames_per_step)
show_number(music/audio_stream.h frames_per_buffer "[0-9]+" frames_per_buffer)
show_number(music/audio_stream.h tail_frames "[0-9]+" tail_frames)
show_number(music/score.h steps_in_tune "[0-9]+" steps)
show_number(music/score.h tune_sha256 "\"[0-9a-f]+\"" tune_sha256)
show_number(visuals/step_clock.h milliseconds_per_step "[0-9]+" step_ms)
show_number(music/voice.cpp amplitude "[0-9.]+" amplitude)
string(REPLACE "\"" "" SHOW_TUNE_SHA256 ${tune_sha256})
math(EXPR tune_frames "${steps} * ${frames_per_step}")
math(EXPR tune_bytes "${tune_frames} * 4")
math(EXPR tune_ms "${steps} * ${step_ms}")
# Where Debian puts the SDL2-based SDL 1.2 beside the classic one, under the
# target's multiarch triplet (none for the web build).
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT EMSCRIPTEN)
  set(multiarch "\"${CMAKE_LIBRARY_ARCHITECTURE}\"")
  set(compat_folder "\"/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/sdl12-compat\"")
else()
  set(multiarch null)
  set(compat_folder null)
endif()

set(show_numbers
    RATE ${rate}
    FRAMES_PER_STEP ${frames_per_step}
    FRAMES_PER_BUFFER ${frames_per_buffer}
    TAIL_FRAMES ${tail_frames}
    STEPS ${steps}
    STEP_MS ${step_ms}
    TUNE_FRAMES ${tune_frames}
    TUNE_BYTES ${tune_bytes}
    TUNE_MS ${tune_ms}
    TUNE_SHA256 ${tune_sha256}
    AMPLITUDE ${amplitude}
    MULTIARCH ${multiarch}
    SDL12_COMPAT_FOLDER ${compat_folder})
set(json "{\n")
set(separator "")
while(show_numbers)
  list(POP_FRONT show_numbers name value)
  string(APPEND json "${separator}  \"${name}\": ${value}")
  set(separator ",\n")
endwhile()
string(APPEND json "\n}\n")
file(CONFIGURE OUTPUT ${SHOW_NUMBERS_DIR}/show_numbers.json CONTENT "${json}" @ONLY)
