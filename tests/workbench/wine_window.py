#!/usr/bin/env python3
"""wine_window.py - gauge-host.exe's workbench in a real window under Wine.

An X server of its own (Xvfb, display picked by the server itself), the
Windows program started through the SDK's Wine runner, and xdotool for the
mouse and the keys: a click changes the gauge, a new plug-in build put over
the file is reloaded, a crash is shown and the window carries on. Every wait
is on an event - the window mapped, a file the view's script marks, a line
it prints - bounded only by the view's own end; the pictures the window
saves are compared with the native view's of the same panel when the native
build is there.

  wine_window.py RUNNER HOST_EXE WIN32_PLUGINS PROBE_RED PROBE_GREEN FAULT_BUILDS SOURCE_DIR WORK [NATIVE_HOST]
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import time
import unittest
import zlib

ARGS = {}
PANEL_LEFT, PANEL_TOP, SCALE = 12, 40, 3
RED, GREEN = (0xD0, 0x30, 0x30), (0x30, 0xC0, 0x40)
FAULT_FILL, FAULTED_FRAME = (0x20, 0x40, 0x60), (0xF0, 0x6B, 0x73)
# The line of the side panel that names the shown gauge's build ("zoom
# autobrake.dll, build 1"), from its file name on: the one place the two
# targets' windows may differ.
LABEL_LEFT, LABEL_TOP, LABEL_HEIGHT = 1020, 80, 20
# The view's own guard against a hang: it is ended, and the test fails, long
# after every event here has come on the slowest machine.
HANG_GUARD = "240"


class Picture:
    """An 8-bit RGB or RGBA PNG, as the view writes them."""

    def __init__(self, path):
        with open(path, "rb") as file:
            data = file.read()
        if data[:8] != b"\x89PNG\r\n\x1a\n":
            raise ValueError(f"{path}: not a PNG")
        at, idat = 8, b""
        while at < len(data):
            size, = struct.unpack(">I", data[at:at + 4])
            kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + size]
            at += 12 + size
            if kind == b"IHDR":
                self.width, self.height, depth, colour = struct.unpack(">IIBB", body[:10])
                if depth != 8 or colour not in (2, 6):
                    raise ValueError(f"{path}: not 8-bit RGB(A)")
                self.channels = 3 if colour == 2 else 4
            elif kind == b"IDAT":
                idat += body
        raw, stride = zlib.decompress(idat), self.width * self.channels
        rows, previous = [], bytearray(stride)
        for y in range(self.height):
            kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
            for i in range(stride):
                left = line[i - self.channels] if i >= self.channels else 0
                up, corner = previous[i], previous[i - self.channels] if i >= self.channels else 0
                if kind == 1:
                    line[i] = (line[i] + left) & 255
                elif kind == 2:
                    line[i] = (line[i] + up) & 255
                elif kind == 3:
                    line[i] = (line[i] + (left + up) // 2) & 255
                elif kind == 4:
                    p = left + up - corner
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                    line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
            rows.append(bytes(line))
            previous = line
        self.rows = rows

    def at(self, x, y):
        row = self.rows[y]
        return tuple(row[x * self.channels:x * self.channels + 3])

    def region(self, x, y, width, height):
        return [self.rows[row][x * self.channels:(x + width) * self.channels] for row in range(y, y + height)]


def screen(panel_x, panel_y):
    return PANEL_LEFT + panel_x * SCALE + 1, PANEL_TOP + panel_y * SCALE + 1


class View:
    """gauge-host.exe view in the test's X server. Its output goes to files,
    not pipes: a process Wine starts for its session may keep a pipe open long
    after the view has ended, and a reader would wait for it."""

    def __init__(self, work, display, args):
        self.work = work
        env = dict(os.environ, DISPLAY=display)
        env.pop("SDL_VIDEODRIVER", None)
        self.out_path, self.err_path = os.path.join(work, "view.out"), os.path.join(work, "view.err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(["timeout", HANG_GUARD, ARGS["runner"], ARGS["host"], "view"] + args,
                                            cwd=work, env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL)

    @staticmethod
    def _lines(path):
        with open(path, "rb") as file:
            return file.read().decode("utf-8", "replace").splitlines()

    @property
    def out(self):
        return self._lines(self.out_path)

    @property
    def err(self):
        return self._lines(self.err_path)

    def running(self):
        return self.process.poll() is None

    def wait_file(self, name):
        """True once the view has written name; False if it ended first."""
        path = os.path.join(self.work, name)
        while not os.path.exists(path):
            if not self.running():
                return os.path.exists(path)
            time.sleep(0.01)
        return True

    def wait_line(self, text):
        """True once the view has printed a line holding text; False if it ended first."""
        while True:
            ended = not self.running()
            if any(text in line for line in self.out):
                return True
            if ended:
                return False
            time.sleep(0.01)

    def said(self):
        """What the view printed, and how it ended if it has: for a failure's message."""
        code = self.process.poll()
        return "\n".join(self.out + self.err + ([] if code is None else [f"(exit {code})"]))

    def stop(self):
        """Ends a view a failed test leaves open (timeout passes SIGTERM on; the view closes on it)."""
        if self.running():
            self.process.terminate()
        self.finish()

    def finish(self):
        self.process.wait()
        return self.process.returncode


class Display:
    def __init__(self):
        read, write = os.pipe()
        # -noreset: the server would reset when its last client leaves (xdotool
        # between two looks) and refuse a view connecting meanwhile.
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1400x900x24", "-nolisten",
                                        "tcp", "-noreset"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        self.name = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.name)

    def tool(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)

    def find_window(self, view):
        """The view's window once it is mapped; None if the view ended first."""
        search = subprocess.Popen(["xdotool", "search", "--sync", "--onlyvisible", "--name", "gauge-host view"],
                                  env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        while search.poll() is None:
            if not view.running():
                search.kill()
                search.wait()
                return None
            time.sleep(0.01)
        found = search.stdout.read().split()
        search.stdout.close()
        return found[0] if found else None

    def press(self, window, key, seen, view):
        """A key pressed until what it does is seen (a busy window can miss
        one); seen is asked once after each look and may keep state."""
        for _ in range(20):
            self.tool("windowfocus", "--sync", window)
            self.tool("key", key)
            for _ in range(300):
                if seen():
                    return True
                if not view.running():
                    return False
                time.sleep(0.01)
        return False

    def close(self):
        self.server.terminate()
        self.server.wait()


def end_wine_session():
    """Ends the window prefix's Wine session and waits until it has gone. A
    session's desktop process keeps the X display of the program that started
    it, so each window gets a session of its own, started on its own server."""
    subprocess.call(["wineserver", "-k"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    subprocess.call(["wineserver", "-w"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)


class WineWindow(unittest.TestCase):
    def setUp(self):
        # A server for each window: what one Wine session leaves behind on it
        # (the focus, its desktop process) is not the next one's start.
        end_wine_session()
        self.addCleanup(end_wine_session)
        self.display = Display()
        self.addCleanup(self.display.close)
        self.assertNotEqual(self.display.name, ":", "Xvfb did not start")
        self.work = os.path.join(ARGS["work"], self.id().split(".")[-1])
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(os.path.join(self.work, "plugins"))

    def write(self, name, text):
        with open(os.path.join(self.work, name), "w") as out:
            out.write(text)

    def shots(self):
        newest = 0
        while os.path.exists(os.path.join(self.work, f"window-{newest + 1}.png")):
            newest += 1
        return newest

    def save(self, window, view):
        before = self.shots()
        self.assertTrue(self.display.press(window, "w", lambda: self.shots() > before, view),
                        "the window did not save its picture: " + view.said())
        return Picture(os.path.join(self.work, f"window-{self.shots()}.png"))

    def open(self, args):
        view = View(self.work, self.display.name, args)
        self.addCleanup(view.stop)
        window = self.display.find_window(view)
        if window is None:
            view.finish()
        self.assertIsNotNone(window, "no window appeared: " + view.said())
        return view, window

    def quit(self, window, view):
        self.display.press(window, "q", lambda: not view.running(), view)
        self.assertEqual(view.finish(), 0, view.said())

    def headless(self, host, args, runner=True):
        command = ([ARGS["runner"]] if runner else []) + [host, "view"] + args
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        log = os.path.join(self.work, "headless.out")
        with open(log, "wb") as out:
            code = subprocess.call(command, cwd=self.work, env=env, stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
        with open(log, "rb") as out:
            self.assertEqual(code, 0, out.read().decode("utf-8", "replace"))

    def test_a_click_changes_the_gauge_as_in_the_native_view(self):
        demo = os.path.join(ARGS["source"], "assets", "demo", "panel.txt")
        # Query A at 45 keeps the auto-brake from releasing its switch at once.
        self.write("s.json", json.dumps({"panel": demo, "frames": 1, "initial": {"vehicle": {"queryA": 45.0}}}))
        # The same panel without the click, and with it, drawn headless by the
        # Windows view and (when built) by the native one.
        self.headless(ARGS["host"], ["--scenario", "s.json", "--frames", "3", "--screenshot", "dark.png"])
        self.headless(ARGS["host"], ["--scenario", "s.json", "--click", "37,22@2", "--frames", "3", "--screenshot",
                                     "lit.png"])
        dark, lit = Picture(os.path.join(self.work, "dark.png")), Picture(os.path.join(self.work, "lit.png"))
        # The auto-brake is at panel (12, 12), 100 x 40.
        def changed(picture):
            return sum(picture.at(*screen(px, py)) != dark.at(*screen(px, py))
                       for py in range(12, 52) for px in range(12, 112))
        self.assertGreater(changed(lit), 20, "a scripted click does not change the gauge")
        if ARGS.get("native"):
            self.headless(ARGS["native"], ["--scenario", "s.json", "--click", "37,22@2", "--frames", "3",
                                           "--screenshot", "native.png"], runner=False)
            native = Picture(os.path.join(self.work, "native.png"))
            self.assertEqual((native.width, native.height), (lit.width, lit.height))
            panel = (PANEL_LEFT, PANEL_TOP, 236 * SCALE, 64 * SCALE)
            self.assertTrue(native.region(*panel) == lit.region(*panel), "the Windows view draws the panel otherwise")
            # The rest of the window too, but for the line that names the
            # shown gauge's plug-in file (autobrake.dll against autobrake.so).
            label = [(x, y) for y in range(lit.height) for x in range(lit.width) if lit.at(x, y) != native.at(x, y)]
            outside = [(x, y) for x, y in label if not (LABEL_TOP <= y < LABEL_TOP + LABEL_HEIGHT and x >= LABEL_LEFT)]
            self.assertEqual(outside[:10], [], f"{len(outside)} pixels of the window differ from the native view's")

        self.write("script.txt", "2 mark drawn\n")
        view, window = self.open(["--scenario", "s.json", "--no-watch", "--fps", "20", "--mute", "--trace", "t.jsonl",
                                  "--script", "script.txt"])
        self.assertTrue(view.wait_file("drawn"))
        # Panel (37, 22): the auto-brake's upper-left quadrant switches it on.
        x, y = screen(37, 22)
        self.assertEqual(self.display.tool("mousemove", "--window", window, str(x), str(y)).returncode, 0)
        self.display.tool("windowfocus", "--sync", window)
        self.assertEqual(self.display.tool("click", "1").returncode, 0)
        # Pictures saved until one shows the gauge switched on.
        seen = [self.shots()]
        def switched_on():
            if self.shots() == seen[0]:
                return False
            seen[0] = self.shots()
            shot = Picture(os.path.join(self.work, f"window-{seen[0]}.png"))
            return (shot.width, shot.height) == (dark.width, dark.height) and changed(shot) > 20
        self.assertTrue(self.display.press(window, "w", switched_on, view), "the click did not change the gauge")
        self.quit(window, view)
        with open(os.path.join(self.work, "t.jsonl")) as lines:
            trace = [json.loads(line) for line in lines]
        clicks = [e for e in trace if e["kind"] == "call" and e["name"] == "GaugeMouseClick"]
        self.assertEqual(len(clicks), 1, view.said())
        self.assertEqual((clicks[0]["gauge"], clicks[0]["args"]["x"], clicks[0]["args"]["y"]), ("autobrake", "25", "10"))
        self.assertTrue(any(e["kind"] == "message-sent" and e.get("during") == "GaugeMouseClick" and
                            e["message"]["tag"] == "swAB" and e["message"]["int"] == 1 for e in trace))

    def test_a_rebuilt_plugin_is_reloaded(self):
        shutil.copy(ARGS["red"], os.path.join(self.work, "plugins", "reload_probe.dll"))
        self.write("panel.txt", "panel 40 20 background #000000\n"
                                "gauge plugins/reload_probe.dll signature rlpr at 0 0 size 40 20 name probe\n"
                                "  tint 5\nend\n")
        self.write("script.txt", "2 mark drawn\n")
        view, window = self.open(["panel.txt", "--fps", "20", "--mute", "--script", "script.txt"])
        self.assertTrue(view.wait_file("drawn"))
        before = self.save(window, view)
        self.assertEqual(before.at(*screen(5, 5)), RED)
        shutil.copy(ARGS["green"], os.path.join(self.work, "plugins", "reload_probe.dll.part"))
        os.replace(os.path.join(self.work, "plugins", "reload_probe.dll.part"),
                   os.path.join(self.work, "plugins", "reload_probe.dll"))
        self.assertTrue(view.wait_line("reloaded reload_probe.dll (build 2)"), view.said())
        # A picture saved after the next frame is drawn shows the new build.
        frame = [0]
        def green_seen():
            if self.shots() == frame[0]:
                return False
            frame[0] = self.shots()
            return Picture(os.path.join(self.work, f"window-{frame[0]}.png")).at(*screen(5, 5)) == GREEN
        frame[0] = self.shots()
        self.assertTrue(self.display.press(window, "w", green_seen, view), view.said())
        self.quit(window, view)

    def test_a_crash_is_shown_and_the_window_carries_on(self):
        shutil.copy(ARGS["red"], os.path.join(self.work, "plugins", "reload_probe.dll"))
        fault = os.path.join(self.work, "plugins", "fault.dll")
        shutil.copy(os.path.join(ARGS["faults"], "fault_draw_crash", "fault.dll"), fault)
        self.write("panel.txt", "panel 80 20 background #000000\n"
                                "gauge plugins/reload_probe.dll signature rlpr at 0 0 size 40 20 name probe\nend\n"
                                "gauge plugins/fault.dll signature falt at 40 0 size 40 20 name falt\nend\n")
        self.write("script.txt", "3 mark crashed\n6 mark drawn-again\n")
        view, window = self.open(["panel.txt", "--fps", "20", "--mute", "--script", "script.txt"])
        self.assertTrue(view.wait_line("CRASHED: fault.dll, gauge 'falt', DrawGauge, frame 3"),
                        view.said())
        stopped = self.save(window, view)
        self.assertEqual(stopped.at(*screen(45, 5)), FAULT_FILL, "the last picture is not kept")
        self.assertEqual(stopped.at(PANEL_LEFT - 1, PANEL_TOP + 5 * SCALE + 1), FAULTED_FRAME)
        self.assertFalse(os.path.exists(os.path.join(self.work, "drawn-again")), "frames went on after the crash")
        shutil.copy(os.path.join(ARGS["faults"], "fault_good", "fault.dll"), fault + ".part")
        os.replace(fault + ".part", fault)
        self.assertTrue(view.wait_file("drawn-again"), view.said())
        self.assertTrue(view.wait_line("reloaded fault.dll (build 2)"), view.said())
        going = self.save(window, view)
        self.assertEqual(going.at(*screen(45, 5)), FAULT_FILL)
        self.assertNotEqual(going.at(PANEL_LEFT - 1, PANEL_TOP + 5 * SCALE + 1), FAULTED_FRAME)
        self.quit(window, view)


if __name__ == "__main__":
    names = ["runner", "host", "plugins", "red", "green", "faults", "source", "work"]
    if len(sys.argv) not in (len(names) + 1, len(names) + 2):
        sys.exit(__doc__)
    ARGS.update(zip(names, sys.argv[1:]))
    # A prefix of the windows' own: the build tree's is shared with the other
    # Windows tests, whose sessions run without a display, and a session's
    # desktop process is started with the display of its first program.
    os.environ["WINEPREFIX"] = os.path.join(os.path.dirname(os.path.abspath(ARGS["work"])), "wineprefix-window")
    if len(sys.argv) == len(names) + 2 and os.path.exists(sys.argv[-1]):
        ARGS["native"] = sys.argv[-1]
    elif len(sys.argv) == len(names) + 2:
        print(f"the native view {sys.argv[-1]} is not built: its pictures are not compared", file=sys.stderr)
    unittest.main(argv=[sys.argv[0], "-v"])
