#!/usr/bin/python3
"""Closing the real window under Xvfb (run inside xvfb-run).

A close request as a window manager sends it for the close button or Alt+F4
(vl-close-request):
1. with nothing unsaved, ends the program (status 0);
2. with unsaved changes in the page organizer, leaves the program running
   and shows the organizer's question; Escape ("Keep organizing") leaves the
   organizer open, and a second request answered with Enter ("Discard") ends
   the program.

Every step waits for a state: the timing log's first paint, a pixel of the
window (the organizer's screen, the dialog layer's dark backdrop), the
process's end.

usage: close_window.py EXECUTABLE CLOSE_REQUEST
"""
import os
import shutil
import subprocess
import sys
import tempfile

from PIL import ImageGrab

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke import has_mark, make_pages, private_env, stop, verdict, wait_for  # noqa: E402

# The window's default width and the toolbar's right-hand group (toolbar.css):
# 8 px inset, 32 px buttons 2 px apart; Organize is the fourth from the right.
WIDTH = 1100
ORGANIZE = (WIDTH - 8 - 3 * 34 - 16, 22)
TAB_STRIP = (2, 60)  # the tab strip, or the organizer's grid below its 52 px bar
BG = (232, 234, 237)  # --bg, which the organizer's grid shows there


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20)


def window_origin(win):
    out = xdotool("getwindowgeometry", "--shell", win).stdout
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return int(values.get("X", 0)), int(values.get("Y", 0))


def pixel(origin, at):
    x, y = origin[0] + at[0], origin[1] + at[1]
    return ImageGrab.grab(bbox=(x, y, x + 1, y + 1)).convert("RGB").getpixel((0, 0))


def near(colour, target, tolerance=3):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, target))


def dialog_shown(origin):
    # The modal layer lays 35 % black over the window: its top-left corner,
    # light in every light screen, turns grey.
    return max(pixel(origin, (2, 2))) < 200


class App:
    def __init__(self, exe, tmp, doc):
        self.env = private_env(tmp)
        self.log = os.path.join(tmp, "timing.json")
        self.env["VLRA_TIMING_LOG"] = self.log
        self.errors = open(os.path.join(tmp, "stderr"), "w+")
        self.proc = subprocess.Popen([exe, doc], env=self.env, cwd=tmp, stdout=subprocess.DEVNULL,
                                     stderr=self.errors)
        self.win = None

    def ready(self):
        """The window, with its first page painted (the page then listens for close requests)."""
        # The bounds only end a failure; a busy machine takes its time.
        found = wait_for("the window", lambda: xdotool("search", "--name", "pages.pdf").stdout.split(), 180)
        if not found or not wait_for("the first painted page", lambda: has_mark(self.log, "ui_first_paint"), 180):
            return False
        self.win = found[0]
        xdotool("windowfocus", "--sync", self.win)
        return True

    def ended(self, seconds=60):
        return wait_for("the program to end", lambda: self.proc.poll() is not None, seconds)

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read()[-3000:]


def main():
    exe, close_request = sys.argv[1], sys.argv[2]
    if "DISPLAY" not in os.environ:
        print("close: run me under xvfb-run", file=sys.stderr)
        return 2
    tmp = tempfile.mkdtemp(prefix="vl-close-")
    doc = os.path.join(tmp, "pages.pdf")
    make_pages(doc, [(300, 400)] * 3)
    failures = []
    apps = []

    def request_close(app):
        subprocess.run([close_request, app.win], timeout=20, check=False)

    def nothing_unsaved():
        """The request closes the window and ends the program."""
        app = App(exe, os.path.join(tmp, "a"), doc)
        apps.append(app)
        if not app.ready():
            failures.append("the first window never showed its page")
        else:
            request_close(app)
            if not app.ended():
                failures.append("a close request with nothing unsaved left the program running")
            elif app.proc.returncode != 0:
                failures.append("the closed program ended with %s" % app.proc.returncode)

    def unsaved_organizer():
        """Unsaved organizer changes hold the window until the user discards them."""
        app = App(exe, os.path.join(tmp, "b"), doc)
        apps.append(app)
        if not app.ready():
            failures.append("the second window never showed its page")
            return
        origin = window_origin(app.win)
        xdotool("mousemove", "--sync", str(origin[0] + ORGANIZE[0]), str(origin[1] + ORGANIZE[1]))
        # A click right after the first paint may go nowhere (the window's
        # cover is still up): clicked again until the organizer shows. Its bar
        # has the disabled Save button there, so a late click does nothing.
        for _ in range(10):
            xdotool("click", "1")
            if wait_for("the organizer", lambda: near(pixel(origin, TAB_STRIP), BG), 5):
                break
        if not near(pixel(origin, TAB_STRIP), BG):
            failures.append("the organizer did not open (pixel %s)" % (pixel(origin, TAB_STRIP),))
            return
        xdotool("mousemove", "--sync", str(origin[0] + 600), str(origin[1] + 800))
        xdotool("key", "--clearmodifiers", "Delete")  # the focused first page goes
        request_close(app)
        if not wait_for("the question", lambda: dialog_shown(origin) or app.proc.poll() is not None, 60) or \
                app.proc.poll() is not None:
            failures.append("a close request with unsaved changes %s" %
                            ("ended the program" if app.proc.poll() is not None else "showed no question"))
            return
        xdotool("key", "--clearmodifiers", "Escape")  # Keep organizing
        if not wait_for("the question to go", lambda: not dialog_shown(origin), 60):
            failures.append("Escape did not answer the question")
        if app.proc.poll() is not None or not near(pixel(origin, TAB_STRIP), BG):
            failures.append("Keep organizing did not keep the organizer open")
        request_close(app)
        if not wait_for("the question again", lambda: dialog_shown(origin) or app.proc.poll() is not None, 60) \
                or app.proc.poll() is not None:
            failures.append("the second close request did not ask")
        else:
            xdotool("key", "--clearmodifiers", "Return")  # Discard
            if not app.ended():
                failures.append("Discard did not close the window")
            elif app.proc.returncode != 0:
                failures.append("the discarded program ended with %s" % app.proc.returncode)

    try:
        nothing_unsaved()
        unsaved_organizer()
    finally:
        for app in apps:
            if app.proc.poll() is None:
                stop(app.proc)
    errors = open(os.path.join(tmp, "stderr"), "w+")
    for app in apps:
        errors.write(app.stderr())
        app.errors.close()
    return verdict("close", failures, errors, tmp)

if __name__ == "__main__":
    sys.exit(main())
