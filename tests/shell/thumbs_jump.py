#!/usr/bin/python3
"""The thumbnail panel after a jump, in the real window under Xvfb (run inside
xvfb-run).

For each case the program starts on a file whose pages are grey and whose
last page is red; F4 opens the panel, then a jump (End, Ctrl+G with the last
page's number) sends the view to the last page. The panel must follow and
draw the thumbnails in view: red (the last page's picture) shows in the
panel, and no thumbnail's frame stays white (a frame without its picture).

usage: thumbs_jump.py EXECUTABLE
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke import stream, verdict, wait_for, write_pdf  # noqa: E402
from window_pixels import Window, press  # noqa: E402

PANEL_X = (40, 160)  # inside the 132 px thumbnails, centred in the 200 px panel
PANEL_TOP = 100  # below the toolbar and the panel's tabs
RED = (255, 0, 0)
WHITE = (255, 255, 255)


def make_coloured(path, count):
    """count pages of 300 x 400 points filled grey, the last one red."""
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None]
    kids = []
    for i in range(count):
        n = 3 + 2 * i
        fill = b"1 0 0 rg" if i == count - 1 else b"0.7 g"
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents %d 0 R >>" % (n + 1))
        objs.append(stream(fill + b" 0 0 300 400 re f"))
        kids.append(b"%d 0 R" % n)
    objs[1] = b"<< /Type /Pages /Kids [" + b" ".join(kids) + b"] /Count %d >>" % count
    write_pdf(path, objs)


def panel_state(win):
    """(red pixels, longest white run down a column) in the panel's thumbnails."""
    _, height = win.size()
    image = win.grab((PANEL_X[0], PANEL_TOP, PANEL_X[1], height - 4))
    w, h = image.size
    data = image.load()
    red = 0
    longest = 0
    for x in range(0, w, 8):
        run = 0
        for y in range(h):
            c = data[x, y]
            if abs(c[0] - RED[0]) < 24 and c[1] < 40 and c[2] < 40:
                red += 1
            run = run + 1 if c == WHITE else 0
            longest = max(longest, run)
    return red, longest


def main():
    exe = sys.argv[1]
    if "DISPLAY" not in os.environ:
        print("thumbs_jump: run me under xvfb-run", file=sys.stderr)
        return 2
    tmp = tempfile.mkdtemp(prefix="vl-thumbs-")
    failures = []
    windows = []
    cases = [(12, ["End"]), (2000, ["End"]), (2000, ["ctrl+g", "2", "0", "0", "0", "Return"])]
    try:
        for index, (count, keys) in enumerate(cases):
            doc = os.path.join(tmp, "pages%d.pdf" % count)
            if not os.path.exists(doc):
                make_coloured(doc, count)
            what = "%d pages, %s" % (count, " ".join(keys))
            win = Window(exe, os.path.join(tmp, "run%d" % index), doc)
            windows.append(win)
            if not win.ready():
                failures.append("%s: the window never showed its first page" % what)
                continue
            press("F4")
            # The panel is open once the first thumbnail's picture (grey) shows.
            if not wait_for("the panel", lambda: panel_state(win)[1] == 0 and
                            any(abs(c - 178) < 8 for c in win.pixel((100, PANEL_TOP + 100))), 120):
                failures.append("%s: F4 showed no thumbnails" % what)
                continue
            press(*keys)
            # Drawn: the last page's picture shows and no frame waits for one.
            state = wait_for("the last thumbnails", lambda: (lambda s: s[0] > 200 and s[1] < 12)(panel_state(win)),
                             120)
            print("thumbs_jump: %s -> red %d, longest white run %d" % ((what,) + panel_state(win)))
            if not state:
                failures.append("%s: the thumbnails in view were not drawn (red %d, white run %d)" %
                                ((what,) + panel_state(win)))
            if win.proc.poll() is not None:
                failures.append("%s: the program ended with %s" % (what, win.proc.returncode))
            win.stop()
    finally:
        for win in windows:
            win.stop()
    errors = open(os.path.join(tmp, "stderr"), "w+")
    for win in windows:
        errors.write(win.stderr())
    return verdict("thumbs_jump", failures, errors, tmp)


if __name__ == "__main__":
    sys.exit(main())
