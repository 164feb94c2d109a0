"""The Python harness around the show: one package for the tests, the tools
and the bench.

  judge/        which panels the show must light and when (from the score),
                and the colours only the show draws
  e2e/          the end-to-end table, its runner, the desktops and the soak
  bench/        the figures bench/run takes from the real show
  recorder/     the parts of tools/record
  xvfb          a private Xvfb
  xdisplay      a private X server for each run, and the X requests runs make
  sound_server  a private PulseAudio or PipeWire with a recorded null sink

Nothing here changes the import path. Whoever runs it puts the repository's
root on PYTHONPATH, and beside it the folder where the build wrote the show's
numbers (show_numbers.py, in <build>/harness; cmake/show_numbers.cmake):
ctest through each test's ENVIRONMENT, tools/web and tools/arm64 in their
shell (tests/package/run the root alone: its test takes no numbers),
tools/record and bench/run by starting themselves again with both set. By
hand, from the repository's root:

  PYTHONPATH=build/harness python3 -m harness.e2e.run_cases --list
"""
