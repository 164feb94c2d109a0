"""The modules of bench/run: figures, the in-process benchmarks, runs of
the real show and the report written to docs/figures.md."""
