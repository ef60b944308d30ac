#!/usr/bin/python3
"""The window shows the start-up document's first page before the page has
drawn it, where the page then draws it (run inside xvfb-run).

For each colour set (the light theme; the dark theme with night pages) the
executable starts with a page of text while the screen is grabbed over and
over. The frames grabbed before the page reported its first paint (the timing
log is written at that moment) must include one that already shows the page,
and the page view of the last of them must equal the settled window's but for
a few pixels (the scroll bar's round ends are drawn a little differently).

usage: first_frame.py EXECUTABLE APP_ID
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import ImageChops, ImageGrab

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke import has_mark, make_pdf, private_env, stop  # noqa: E402

VIEW_TOP = 78  # below the toolbar and the tab strip
WINDOW = (1100, 860)


def view_of(frame):
    return frame.convert("RGB").crop((0, VIEW_TOP, WINDOW[0], WINDOW[1]))


def differing(a, b, tolerance=8):
    """How many pixels of two equal-sized images differ by more than `tolerance` in a channel."""
    diff = ImageChops.difference(a, b).point(lambda v: 255 if v > tolerance else 0).convert("L")
    return sum(diff.point(lambda v: 1 if v else 0).getdata())


def run_case(exe, app_id, name, settings, failures):
    tmp = tempfile.mkdtemp(prefix="vl-first-frame-")
    try:
        env = private_env(tmp)
        log = os.path.join(tmp, "timing.json")
        env["VLRA_TIMING_LOG"] = log
        if settings:
            folder = os.path.join(env["XDG_CONFIG_HOME"], app_id)
            os.makedirs(folder)
            with open(os.path.join(folder, "settings.json"), "w") as f:
                json.dump(settings, f)
        pdf = os.path.join(tmp, "page.pdf")
        make_pdf(pdf, "The first page, early")
        app = subprocess.Popen([exe, pdf], env=env, cwd=tmp, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        early = []  # frames grabbed before the page had drawn
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not has_mark(log, "ui_first_paint"):
                early.append(ImageGrab.grab())
                time.sleep(0.01)
            if not has_mark(log, "ui_first_paint"):
                failures.append(name + ": the page never reported its first paint")
                return
            time.sleep(2.0)  # the cover goes, the page's own frame stays
            final = view_of(ImageGrab.grab())
        finally:
            stop(app)
        # The settled page view shows a page with text: not one flat colour.
        if len(final.getcolors(1 << 16) or []) < 3:
            failures.append(name + ": the settled window shows no page")
            return
        showing = [f for f in early if differing(view_of(f), final) < 400]
        print("first_frame: %s: %d frames before the page drew, %d of them showing the page" %
              (name, len(early), len(showing)))
        if not showing:
            failures.append(name + ": no frame showed the page before the page itself drew it")
        elif differing(view_of(early[-1]), final) >= 400:
            failures.append(name + ": the window's own frame went before the page drew")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    exe, app_id = sys.argv[1], sys.argv[2]
    if "DISPLAY" not in os.environ:
        print("first_frame: run me under xvfb-run", file=sys.stderr)
        return 2
    failures = []
    run_case(exe, app_id, "light", None, failures)
    run_case(exe, app_id, "dark, night pages", {"theme": "dark", "night": True}, failures)
    for failure in failures:
        print("first_frame: FAIL: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
