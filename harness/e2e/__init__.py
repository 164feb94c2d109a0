"""The end-to-end table, its runner, the desktops it starts and the soak
(harness/README.md says which module is which, and how each is run)."""
