#!/usr/bin/python3
"""The window's own first frame shows the start-up document's first page
where the page then draws it, or its bars alone (run inside xvfb-run).

For each colour set (the light theme; the dark theme with night pages), and
for a first page that takes a second to draw, the executable starts with it
while the screen is grabbed over and over, until the page reports its first
paint (the timing log is written at that moment). When the first page is ready within the window's start-up wait
the window draws it; when it is not (a busy machine), the window shows its
bars with an empty page view, by design. So every frame of the window grabbed
before the page drew must be one of the two: its page view equal to the
settled window's but for a few pixels (the scroll bar's round ends are drawn a
little differently), or one colour inside the view's focus ring; the slow page
must show the latter. How soon the page shows is a speed, measured by
bench/viewer/visual_ready.sh.

usage: first_frame.py EXECUTABLE APP_ID
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageChops, ImageGrab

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


def empty_view(frame):
    """Whether the page view shows no page: one colour inside its 2 px focus ring."""
    inner = view_of(frame).crop((4, 4, WINDOW[0] - 4, WINDOW[1] - VIEW_TOP - 4))
    colours = inner.getcolors(16) or []
    total = inner.size[0] * inner.size[1]
    return bool(colours) and max(count for count, _ in colours) > 0.999 * total


def page_box(view):
    """Where the settled view shows its page (with its shadow): what differs from the view's background."""
    inner = view.crop((4, 4, WINDOW[0] - 16, WINDOW[1] - VIEW_TOP - 4))
    background = Image.new("RGB", inner.size, inner.getpixel((0, 0)))
    box = ImageChops.difference(inner, background).point(lambda v: 255 if v > 8 else 0).convert("L").getbbox()
    return None if box is None else (box[0] + 4 - 3, box[1] + 4 - 3, box[2] + 4 + 3, box[3] + 4 + 3)


def sheet_waiting(frame_view, final, box):
    """The page view's own frame while the image is on its way: it differs from
    the settled view only where the page settles (the window's cover goes after
    10 s even when the page has not drawn, as on a very busy machine)."""
    diff = ImageChops.difference(frame_view, final).point(lambda v: 255 if v > 8 else 0).convert("L").getbbox()
    return box is not None and diff is not None and \
        box[0] <= diff[0] and box[1] <= diff[1] and diff[2] <= box[2] and diff[3] <= box[3]


def make_slow_pdf(path):
    """A page that takes about a second to draw (40,000 translucent squares), well past the start-up wait."""
    squares = b"".join(b"%d %d 40 40 re f " % ((i * 7) % 290, (i * 13) % 190) for i in range(40000))
    make_pdf(path, "A slow first page", resources=b"/ExtGState << /G << /ca 0.5 >> >> ",
             content_before=b"/G gs 0.5 g " + squares + b"0 g ")


def run_case(exe, app_id, name, settings, failures, slow=False):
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
        if slow:
            make_slow_pdf(pdf)
        else:
            make_pdf(pdf, "The first page, early")
        errors = open(os.path.join(tmp, "stderr"), "w+")
        app = subprocess.Popen([exe, pdf], env=env, cwd=tmp, stdout=subprocess.DEVNULL, stderr=errors)
        early = []  # the distinct frames grabbed before the page had drawn
        try:
            # Bounds only a failure, generously: two busy cores slow the web view down.
            deadline = time.monotonic() + 180
            while time.monotonic() < deadline and not has_mark(log, "ui_first_paint"):
                frame = ImageGrab.grab().convert("RGB")
                if not early or ImageChops.difference(frame, early[-1]).getbbox():
                    early.append(frame)
                time.sleep(0.05)  # each grab and comparison costs the program CPU time
            if not has_mark(log, "ui_first_paint"):
                errors.seek(0)
                failures.append(name + ": the page never reported its first paint; its stderr:\n" +
                                errors.read()[-2000:])
                return
            time.sleep(2.0)  # the cover goes, the page's own frame stays
            settled = ImageGrab.grab()
            final = view_of(settled)
            settled_bar = settled.convert("RGB").getpixel((2, 2))
        finally:
            stop(app)
            errors.close()
        # The settled page view shows a page with text: not one flat colour.
        if len(final.getcolors(1 << 16) or []) < 3:
            failures.append(name + ": the settled window shows no page")
            return
        # The window is up once its toolbar has the settled colour (before, the
        # screen is black or the window only has its background).
        up = [f for f in early if f.getpixel((2, 2)) == settled_bar]
        box = page_box(final)
        showing = empty = waiting = 0
        for frame in up:
            view = view_of(frame)
            if differing(view, final) < 400:
                showing += 1
            elif empty_view(frame):
                empty += 1
            elif sheet_waiting(view, final, box):
                waiting += 1
            else:
                where = ImageChops.difference(view, final).point(lambda v: 255 if v > 8 else 0).convert("L").getbbox()
                failures.append(name + ": a frame before the page drew showed neither the page where it settles "
                                "nor an empty view (it differs in %s, the page is at %s)" % (where, box))
        print("first_frame: %s: %d distinct frames of the window before the page drew: %d showing the page, "
              "%d its bars alone, %d the page view waiting for the image" %
              (name, len(up), showing, empty, waiting))
        if not up:
            failures.append(name + ": no frame of the window came before the page drew")
        if slow and not empty:
            failures.append(name + ": the window did not show its bars alone while the first page was drawn")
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
    run_case(exe, app_id, "a slow first page", None, failures, slow=True)
    for failure in failures:
        print("first_frame: FAIL: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
