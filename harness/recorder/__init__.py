# The parts of tools/record: the processes it runs, the show on the capture
# library's clock, and the ffmpeg runs that encode what the show presents.
