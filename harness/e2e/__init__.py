"""The end-to-end table (cases), its runner (run_cases, run as
`python3 -m harness.e2e.run_cases`), the desktops it starts and the soak
(`python3 -m harness.e2e.soak`)."""
