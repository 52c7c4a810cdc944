#!/usr/bin/env python3
"""same_outputs.py - the native gauge-host with the .so plug-ins and the 32-bit
Windows gauge-host with the .dll plug-ins (under Wine) write the same bytes,
and pictures of the same pixels.

    same_outputs.py --native HOST --windows HOST.exe --wine WINE_RUN --wineprefix DIR
                    --demo DEMO_DIR [--seed N] [--work DIR]

Runs two scenarios on both targets and compares every file of the output
directory byte for byte (trace.jsonl, summary.json, report.html), every
picture by its header and pixel rows (zlib writes the native PNGs, stb
the Windows ones), the Trace Event file of --chrome-trace (simulated clock) beside
it, and what each run printed: the bundled demo, and a scenario
generated from a fixed seed that sets data, answer settings and vehicle
values to awkward numbers (negative zero, NaN, 0.1 + 0.2, the largest
doubles, values past the gauges' limits) and clicks every part of both
gauges. Exit status 0 when all is the same, 1 when something differs (the
first difference of each file is printed), 77 when the native gauge-host is
not built (the test is then skipped).
"""
import argparse
import difflib
import struct
import zlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

REALS = [0.0, -0.0, 0.1 + 0.2, -0.3, 1.0, 1.5, 30.0, 29.999999, -1e-300, 1e300, 1.7976931348623157e308,
         5e-324, 123456.789, -250.0, 310.0, 311.0, 69.0, "nan", "inf", "-inf"]
INTS = [0, 1, -1, 2, 7, 2147483647, -2147483648, 100, 310]
GAUGES = {"autobrake": (100, 40), "autothrottle": (100, 40)}
REAL_TAGS = ["AB_C", "TASC"]
INT_TAGS = ["swAB", "__AT", "apOn", "clmb", "_IAS", "tMod"]


def generated_scenario(seed):
    """A scenario that touches every input the host gives a gauge, from a fixed seed."""
    rng = random.Random(seed)

    def value(tag):
        if tag in REAL_TAGS or rng.random() < 0.2:
            return {"real": rng.choice(REALS)}
        return {"int": rng.choice(INTS)}

    def state():
        change = {}
        if rng.random() < 0.7:
            change["data"] = {tag: (value(tag) if rng.random() < 0.85 else "unset")
                              for tag in rng.sample(REAL_TAGS + INT_TAGS, rng.randint(1, 4))}
        if rng.random() < 0.25:
            change["answers"] = {rng.choice(REAL_TAGS + INT_TAGS): rng.choice(["unanswered", "other-type", "normal"])}
        if rng.random() < 0.4:
            vehicle = {}
            if rng.random() < 0.7:
                vehicle["queryA"] = rng.choice([45.0, 12.0, 30.0, 29.5, -1.0, "nan", "unset"])
            if rng.random() < 0.7:
                vehicle["queryB"] = rng.choice([0, 1, -5, 2147483647, "unset"])
            if vehicle:
                change["vehicle"] = vehicle
        return change

    frames = 48
    timeline = []
    for _ in range(30):
        entry = {"frame": rng.randint(1, frames)}
        entry.update(state())
        if rng.random() < 0.6:
            gauge = rng.choice(sorted(GAUGES))
            width, height = GAUGES[gauge]
            entry["clicks"] = [{"gauge": gauge, "x": rng.randint(0, width - 1), "y": rng.randint(0, height - 1)}
                               for _ in range(rng.randint(1, 3))]
        if rng.random() < 0.5:
            entry["note"] = f"step {rng.randint(0, 999)}"
        timeline.append(entry)
    initial = state()
    return {
        "description": f"generated from seed {seed}",
        "panel": "panel.txt",
        "frames": frames,
        "initial": initial,
        "timeline": timeline,
        "save": {"frames": sorted(rng.sample(range(1, frames + 1), 6)), "scale": 2},
        "expect": [{"noReports": "error"}],
    }


def run(command, cwd, env):
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return done.returncode, done.stdout.replace(b"\r\n", b"\n"), done.stderr.replace(b"\r\n", b"\n")


def png_pixels(data):
    """The header fields and the unfiltered pixel rows of a PNG: two PNG
    writers (zlib natively, stb on Windows) give different bytes for the
    same picture, and the pixels are what must agree. None when it is no PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    at, header, idat = 8, None, b""
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    if header is None:
        return None
    width, height, depth, color = struct.unpack(">IIBB", header[:10])
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(color)
    if channels is None or depth != 8:
        return None
    stride, bpp = width * channels, channels
    raw, rows, previous = zlib.decompress(idat), [], bytearray(width * channels)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for x in range(stride):
            left = row[x - bpp] if x >= bpp else 0
            up = previous[x]
            corner = previous[x - bpp] if x >= bpp else 0
            if kind == 1:
                row[x] = (row[x] + left) & 255
            elif kind == 2:
                row[x] = (row[x] + up) & 255
            elif kind == 3:
                row[x] = (row[x] + ((left + up) >> 1)) & 255
            elif kind == 4:
                guess = left + up - corner
                pa, pb, pc = abs(guess - left), abs(guess - up), abs(guess - corner)
                row[x] = (row[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(bytes(row))
        previous = row
    return header, b"".join(rows)


def first_difference(name, a, b):
    if name.endswith(".png"):
        at = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
        return f"{name}: sizes {len(a)} and {len(b)} bytes, first difference at byte {at}"
    lines = difflib.unified_diff(a.decode(errors="replace").splitlines(), b.decode(errors="replace").splitlines(),
                                 "native/" + name, "windows/" + name, n=0, lineterm="")
    return "\n".join(list(lines)[:8])


def compare(label, native_dir, windows_dir, native_run, windows_run):
    problems = []
    for what, a, b in (("exit status", native_run[0], windows_run[0]), ("standard output", native_run[1], windows_run[1])):
        if a != b:
            problems.append(f"{label}: {what} differs: {a!r} and {b!r}")
    names_a = sorted(p.name for p in native_dir.iterdir()) if native_dir.is_dir() else []
    names_b = sorted(p.name for p in windows_dir.iterdir()) if windows_dir.is_dir() else []
    if not names_a:
        problems.append(f"{label}: the native run wrote nothing: {native_run[2].decode(errors='replace')}")
    if names_a != names_b:
        problems.append(f"{label}: different files: only native {sorted(set(names_a) - set(names_b))}, "
                        f"only windows {sorted(set(names_b) - set(names_a))}")
    compared = 0
    for name in sorted(set(names_a) & set(names_b)):
        a, b = (native_dir / name).read_bytes(), (windows_dir / name).read_bytes()
        compared += 1
        if a != b and not (name.endswith(".png") and png_pixels(a) is not None and png_pixels(a) == png_pixels(b)):
            problems.append(f"{label}: {first_difference(name, a, b)}")
    print(f"{label}: {compared} files compared, {len(problems)} differences")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--native", required=True)
    parser.add_argument("--windows", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--wineprefix", required=True)
    parser.add_argument("--demo", required=True, help="the demo's directory (scenario.json, panel.txt)")
    parser.add_argument("--seed", type=int, default=20261221)
    parser.add_argument("--work")
    args = parser.parse_args()
    if not Path(args.native).exists():
        print(f"same_outputs.py: {args.native} is not built; build the native preset first", file=sys.stderr)
        return 77

    for name in ("native", "windows", "wine", "demo"):
        setattr(args, name, str(Path(getattr(args, name)).resolve()))
    work = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix="gauge-same-outputs-"))
    env = dict(os.environ, WINEPREFIX=str(Path(args.wineprefix).resolve()))
    problems = []
    try:
        scenarios = {"demo": json.loads((Path(args.demo) / "scenario.json").read_text()),
                     f"seed {args.seed}": generated_scenario(args.seed)}
        for label, scenario in scenarios.items():
            results = {}
            for target in ("native", "windows"):
                # The same relative layout for both, so every path the outputs quote reads the same.
                place = work / label.replace(" ", "-") / target
                shutil.rmtree(place, ignore_errors=True)
                place.mkdir(parents=True)
                shutil.copy(Path(args.demo) / "panel.txt", place / "panel.txt")
                (place / "scenario.json").write_text(json.dumps(scenario, indent=2))
                host = [args.native] if target == "native" else [args.wine, args.windows]
                results[target] = run(host + ["run", "scenario.json", "--out", "out", "--quiet",
                                              "--chrome-trace", "trace-events.json"], place, env)
            base = work / label.replace(" ", "-")
            problems += compare(label, base / "native" / "out", base / "windows" / "out", results["native"],
                                results["windows"])
            events = [base / target / "trace-events.json" for target in ("native", "windows")]
            if not all(path.exists() for path in events):
                problems.append(f"{label}: --chrome-trace wrote no trace-events.json")
            elif events[0].read_bytes() != events[1].read_bytes():
                problems.append(f"{label}: {first_difference('trace-events.json', events[0].read_bytes(), events[1].read_bytes())}")
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
