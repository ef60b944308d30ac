#!/usr/bin/python3
"""A first page that takes seconds to draw does not hold the window (run inside xvfb-run).

The start-up document's first page is a 5 KB page of forms that draw forms
(eight times each, twelve levels deep: the library works on it for seconds
and then gives it up as damaged); its other pages carry a position code at
their left edge (bench/viewer/position_code.py). End is pressed as soon as
the window has the input focus, before the page can take keys. The page
must show its tab (the window's title names the file, and the tab strip
shows a tab, which the window's own first frame never draws) and must take
the key: the view comes to the end of the document, which it can only show
once the page has taken the key, whatever became of the first page meanwhile.
The timing log then holds the window's "window_page_ready" before the
page's first paint (of the last page, never of the hostile one).

Once more on two busy cores (the window and a CPU-bound loop on each).

usage: hostile_first_page.py EXECUTABLE
"""
import os
import subprocess
import sys
import tempfile
import time

from PIL import ImageGrab

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench", "viewer"))
from early_keys import focus_window, xdo  # noqa: E402
from smoke import has_mark, private_env, stop, stream, verdict, write_pdf  # noqa: E402
from position_code import code_content, view_position  # noqa: E402
from window_pixels import marks  # noqa: E402

PAGES = 12
# The default window: the view is 860 - 78 high; a letter page at fit width
# is 1367 px high, below a 12 px margin and followed by a 12 px gap.
VIEW_HEIGHT = 860 - 78
PAGE_HEIGHT, MARGIN = 1367, 12
TOLERANCE = 0.03  # of a page: the code's own step (1/64) and rounding
TAB_STRIP = (0, 44, 600, 77)  # below the toolbar, above the page view


def end_position():
    """Where End puts the top of the view, in pages."""
    y = MARGIN + PAGES * (PAGE_HEIGHT + MARGIN) - VIEW_HEIGHT
    page = int((y - MARGIN) // (PAGE_HEIGHT + MARGIN))
    return page + (y - MARGIN - page * (PAGE_HEIGHT + MARGIN)) / PAGE_HEIGHT


def hostile_pdf(path, depth=12, width=8):
    """Page 1 draws form 1, which draws form 2 `width` times, and so on to form
    `depth`, which paints a square; pages 2 on hold the position code."""
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None]

    def add(body):
        objs.append(body)
        return len(objs)

    bbox = b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] "
    form = add(b"<< " + bbox + stream(b"0 0 1 rg 100 100 200 200 re f")[3:])
    for _ in range(depth - 1):
        draws = b"/X Do " * width
        form = add(b"<< " + bbox + b"/Resources << /XObject << /X %d 0 R >> >> " % form + stream(draws)[3:])
    kids = []
    content = add(stream(b"/X Do"))
    kids.append(add(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                    b"/Resources << /XObject << /X %d 0 R >> >> /Contents %d 0 R >>" % (form, content)))
    for k in range(1, PAGES):
        content = add(stream(code_content(k, 612, 792).encode()))
        kids.append(add(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R >>" % content))
    objs[1] = b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d >>" % PAGES
    write_pdf(path, objs)


def tab_shown(grab):
    """Whether the tab strip shows a tab: the window's own first frame fills it with one colour."""
    strip = grab.convert("RGB").crop(TAB_STRIP)
    return len(strip.getcolors(1 << 16) or []) > 2


def one_case(exe, name, cores=None):
    tmp = tempfile.mkdtemp(prefix="vl-hostile-first-")
    env = private_env(tmp)
    log = os.path.join(tmp, "timing.json")
    env["VLRA_TIMING_LOG"] = log
    pdf = os.path.join(tmp, "hostile.pdf")
    hostile_pdf(pdf)
    errors = open(os.path.join(tmp, "stderr"), "w+")
    pin = ["taskset", "-c", ",".join(map(str, cores))] if cores else []
    loops = [subprocess.Popen(["taskset", "-c", str(c), sys.executable, "-c", "while True: pass"])
             for c in cores or []]
    app = subprocess.Popen(pin + [exe, pdf], env=env, cwd=tmp, stdout=subprocess.DEVNULL, stderr=errors)
    failures = []
    try:
        window = focus_window(app.pid, 120)
        if not window:
            failures.append("the window never took the input focus")
            return verdict(name, failures, errors, tmp)
        xdo("key", "End")
        want = end_position()
        # Generous bounds that only end a failing run: every wait is for a state.
        deadline = time.monotonic() + 180
        title = tab = at = None
        while time.monotonic() < deadline and not (title and tab and at is not None):
            title = title or xdo("getwindowname", window).strip() == "hostile.pdf \u2014 Vellora"
            try:
                grab = ImageGrab.grab()
            except OSError:
                continue
            tab = tab or tab_shown(grab)
            pos = view_position(grab)
            if pos is not None and abs(pos - want) <= TOLERANCE:
                at = pos
            time.sleep(0.05)
        if not title:
            failures.append("the window's title never named the file: the page has no tab")
        if not tab:
            failures.append("the tab strip never showed a tab")
        if at is None:
            failures.append("the view never came to the end (%.3f), now at %s: End was lost"
                            % (want, view_position(ImageGrab.grab())))
        # The log is written at the page's first paint, of the last page.
        while time.monotonic() < deadline and not has_mark(log, "ui_first_paint"):
            time.sleep(0.05)
        names = marks(log)
        print("%s: title %s, tab %s, view at %s; marks: %s" % (name, title, tab, at, ", ".join(
            n for n in names if n.startswith("window_") or n in ("ui_startup_received", "ui_first_paint"))))
        if "window_page_ready" not in names or "ui_first_paint" not in names:
            failures.append("the timing log lacks the window's page ready or the page's first paint")
        elif names.index("window_page_ready") > names.index("ui_first_paint"):
            failures.append("the window took the page as ready only once it had drawn a page")
        if app.poll() is not None:
            failures.append("the program ended with %s" % app.returncode)
    finally:
        stop(app)
        for loop in loops:
            loop.kill()
            loop.wait()
    return verdict(name, failures, errors, tmp)


def main():
    exe = sys.argv[1]
    cores = sorted(os.sched_getaffinity(0))[-2:]
    return max(one_case(exe, "hostile_first_page"), one_case(exe, "hostile_first_page (two busy cores)", cores))


if __name__ == "__main__":
    sys.exit(main())
