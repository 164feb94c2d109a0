"""Judges of what the show wrote on its standard streams: its own lines on
stderr, a leak report, and a stdout that must stay empty (or hold only a
terminal library's control sequences)."""

import re


def judge_stderr(run, library_chatter):
    """The show's own lines, in order and no others, beside the lines of
    the libraries' own chatter the row allows (library_chatter: kind ->
    patterns)."""
    row = run.row
    chatter = [re.compile(pattern) for kind in row.chatter
               for pattern in library_chatter[kind]]
    lines = run.output("stderr").decode(errors="replace").splitlines()
    own = [line for line in lines if not any(pattern.fullmatch(line) for pattern in chatter)]
    if len(own) != len(row.show_lines) or not all(
            re.fullmatch(pattern, line) for pattern, line in zip(row.show_lines, own)):
        run.problem("stderr should hold %s%s; it holds %s" % (
            " then ".join(repr(p) for p in row.show_lines) or "nothing",
            " beside the libraries' own %s lines" % "/".join(row.chatter) if row.chatter else "",
            "these other lines: %r" % own[:8] if own else "no other line"))


def judge_leak_report(run):
    report = run.output("stderr").decode(errors="replace")
    if "ERROR: LeakSanitizer: detected memory leaks" not in report:
        run.problem("LeakSanitizer reported no leak")
    for function in run.row.leaks:
        if function not in report:
            run.problem("LeakSanitizer's report does not name %s" % function)


# Escape sequences a terminal library sends to set up and restore a screen.
TERMINAL_CONTROL = re.compile(rb"\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)"  # operating system command
                              rb"|\x1b\[[0-?]*[ -/]*[@-~]"          # control sequence
                              rb"|\x1b[()*+][0-9A-Za-z]"             # character set choice
                              rb"|\x1b[ -~]"                         # other two-byte escapes
                              rb"|[\x00-\x1f\x7f]")                  # control characters


def judge_stdout(run):
    data = run.output("stdout")
    if run.row.stdout == "terminal-control":
        text = TERMINAL_CONTROL.sub(b"", data)
        if text:
            run.problem("stdout holds more than terminal control: %r" % text[:200])
    elif data:
        run.problem("stdout should be empty; it holds %r" % data[:200])
