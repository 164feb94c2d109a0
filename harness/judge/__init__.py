"""The judges, by what they judge: panels and pictures (what the show must
draw, shared by the end-to-end runs, the recorder's test, the browser tests
and the bench), and for the end-to-end rows screen (screenshots), sound (the
disk writer's file, what a sound server played), trace (the show's calls,
clock, frames and ending) and streams (stdout, stderr)."""
