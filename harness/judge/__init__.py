"""The judges, by what they judge (harness/README.md says which is which)."""
