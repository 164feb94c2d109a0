"""The judges of what the show draws, shared by the end-to-end runs, the
recorder's test, the browser tests and the bench."""
