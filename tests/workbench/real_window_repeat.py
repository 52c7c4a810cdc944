#!/usr/bin/env python3
"""real_window_repeat.py - the real-window tests, 20 runs each, on a loaded machine.

  real_window_repeat.py WORKBENCH_TESTS

Two copies of the test program run side by side, each repeating both
real-window tests ten times, while a busy loop runs on every core: the X
servers of concurrent tests, and a view that opens slowly, must not fail a
run. Passes only if every one of the forty runs passed.
"""
import os
import re
import subprocess
import sys

if len(sys.argv) != 2:
    sys.exit(__doc__)
program = sys.argv[1]
load = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 2)]
try:
    runs = [subprocess.Popen([program, "--gtest_filter=*TheRealWindow*", "--gtest_repeat=10"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for _ in range(2)]
    outputs = [run.communicate()[0] for run in runs]
finally:
    for busy in load:
        busy.kill()
        busy.wait()
passed = sum(len(re.findall(r"^\[       OK \] \S*TheRealWindow", out, re.M)) for out in outputs)
failed = [out for run, out in zip(runs, outputs) if run.returncode != 0]
for out in failed:
    print(out)
print(f"{passed} of 40 real-window runs passed")
sys.exit(0 if passed == 40 and not failed else 1)
