# The parts of tools/record: the processes it runs, the sound it takes from
# the disk audio driver, and the picture it grabs from its own X server.
