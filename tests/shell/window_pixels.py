"""What the real-window tests read of the screen: the window found by its
title, its place, and the colours of its pixels (PIL's grab of the X screen).
"""
import json
import os
import subprocess
import sys

from PIL import ImageGrab

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke import has_mark, private_env, wait_for  # noqa: E402


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20)


def press(*keys):
    for key in keys:
        xdotool("key", "--clearmodifiers", key)


def window_origin(win):
    out = xdotool("getwindowgeometry", "--shell", win).stdout
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return int(values.get("X", 0)), int(values.get("Y", 0))


def window_size(win):
    out = xdotool("getwindowgeometry", "--shell", win).stdout
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return int(values.get("WIDTH", 0)), int(values.get("HEIGHT", 0))


def grab(origin, box):
    """The window's pixels in box (left, top, right, bottom), window coordinates."""
    x, y = origin
    return ImageGrab.grab(bbox=(x + box[0], y + box[1], x + box[2], y + box[3])).convert("RGB")


def pixel(origin, at):
    return grab(origin, (at[0], at[1], at[0] + 1, at[1] + 1)).getpixel((0, 0))


def near(colour, target, tolerance=3):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, target))


def marks(log):
    try:
        with open(log) as f:
            return [m["name"] for m in json.load(f)]
    except (OSError, ValueError, KeyError, TypeError):
        return []


class Window:
    """The program started on one document with private folders under tmp."""

    def __init__(self, exe, tmp, doc, extra_env=None):
        os.makedirs(tmp, exist_ok=True)
        self.env = private_env(tmp)
        self.log = os.path.join(tmp, "timing.json")
        self.env["VLRA_TIMING_LOG"] = self.log
        self.env.update(extra_env or {})
        self.name = os.path.basename(doc)
        self.errors = open(os.path.join(tmp, "stderr"), "w+")
        self.proc = subprocess.Popen([exe, doc], env=self.env, cwd=tmp, stdout=subprocess.DEVNULL,
                                     stderr=self.errors)
        self.win = None
        self.origin = (0, 0)

    def ready(self, mark="ui_first_paint"):
        """The window, with its first page painted; focused, its place known."""
        found = wait_for("the window", lambda: xdotool("search", "--name", self.name).stdout.split(), 180)
        if not found or not wait_for("the mark " + mark, lambda: has_mark(self.log, mark), 180):
            return False
        self.win = found[0]
        xdotool("windowfocus", "--sync", self.win)
        self.origin = window_origin(self.win)
        return True

    def click(self, at):
        xdotool("mousemove", "--sync", str(self.origin[0] + at[0]), str(self.origin[1] + at[1]))
        xdotool("click", "1")

    def grab(self, box):
        return grab(self.origin, box)

    def pixel(self, at):
        return pixel(self.origin, at)

    def size(self):
        return window_size(self.win)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()

    def stderr(self):
        self.errors.seek(0)
        text = self.errors.read()[-3000:]
        self.errors.close()
        return text
