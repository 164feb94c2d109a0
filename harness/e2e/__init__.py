"""The end-to-end table: its rows and what each kind of row sets up, brings
about and judges (cases), the life of one row (run), the table's runner
(run_cases, run as `python3 -m harness.e2e.run_cases`), the desktops it
starts, and the soak (`python3 -m harness.e2e.soak`)."""
