#!/usr/bin/env python3
"""console_writes.py - gauge-host.exe's report in a terminal, under Wine.

    console_writes.py WINE_RUN GAUGE_HOST_EXE PLUGIN_DLL

Runs a validation of two checks with a pseudo-terminal for stdout and
stderr, as an author at a terminal runs it, and reads what reaches the
terminal. Wine's console draws each write it is given between a cursor hide
and a cursor show, so those count the program's writes to the console: a
stream that sends its text a character at a time (the C library's unbuffered
console streams) makes one for every character, about a millisecond each.
The report must arrive whole, with about one write for each of its lines.
"""
import os
import pty
import re
import select
import sys
import time

HIDE = b"\x1b[?25l"


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    wine_run, host, plugin = sys.argv[1:]
    command = [wine_run, host, "validate", plugin, "--only", "load.exports", "--only", "init.result", "--seed", "1"]
    pid, master = pty.fork()
    if pid == 0:
        os.execv(wine_run, command)
    seen = bytearray()
    # Not a timing: only so that a program that never ends fails the test
    # instead of holding ctest until its own limit.
    give_up = time.monotonic() + 600
    while True:
        ready, _, _ = select.select([master], [], [], max(0.0, give_up - time.monotonic()))
        if not ready:
            os.kill(pid, 9)
            sys.exit("console_writes: the validation did not end within 600 s; output so far:\n" + seen.decode(errors="replace"))
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's last holder is gone
            break
        if not chunk:
            break
        seen += chunk
    _, status = os.waitpid(pid, 0)
    text = seen.decode(errors="replace")
    # What the terminal shows, near enough: the console's control sequences
    # (cursor moves stand for spaces) out, every run of blanks one space.
    plain = re.sub(r"[ \t]+", " ", re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", " ", text))
    faults = []
    if os.waitstatus_to_exitcode(status) != 0:
        faults.append(f"the validation exited with {os.waitstatus_to_exitcode(status)}")
    for expected in ("PASS load.exports", "PASS init.result", "2 checks: 2 passed"):
        if expected not in plain:
            faults.append(f"the terminal did not show {expected!r}")
    lines = plain.count("\n")
    writes = seen.count(HIDE)
    # Each line of the report is one write; a wrapped line is still one.
    if writes > lines + 4:
        faults.append(f"{writes} writes to the console for {lines} lines: the report reached it piece by piece")
    if faults:
        sys.exit("console_writes:\n  " + "\n  ".join(faults) + "\nwhat the terminal got:\n" + text)
    print(f"console_writes: {lines} lines in {writes} writes")


if __name__ == "__main__":
    main()
