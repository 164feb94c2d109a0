"""The Python harness around the show: one package for the tests, the tools
and the bench. harness/README.md says what each module is for and how to run
it; whoever runs it puts the repository's root on PYTHONPATH."""
