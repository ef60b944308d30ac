#!/usr/bin/python3
"""The thumbnail panel after a jump, in the real window under Xvfb (run inside
xvfb-run).

For each case the program starts on a file whose pages are grey and whose
last page is red; F4 opens the panel, then a jump (End, Ctrl+G with the last
page's number) sends the view to the last page. The panel must follow and
draw the thumbnails in view: red (the last page's picture) shows in the
panel, and no thumbnail's frame stays white (a frame without its picture).

Then a reload: the shown file is replaced by a version whose pages are all
red (written beside it, renamed over it). Every look at the panel until the
new pictures show finds each tile with a picture, the old or the new one:
none is white.

usage: thumbs_jump.py EXECUTABLE
"""
import os
import shutil
import sys
import ctypes
import ctypes.util
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke import stream, verdict, wait_for, write_pdf  # noqa: E402
from window_pixels import Window, press  # noqa: E402

PANEL_X = (40, 160)  # inside the 132 px thumbnails, centred in the 200 px panel
PANEL_TOP = 100  # below the toolbar and the panel's tabs
RED = (255, 0, 0)
WHITE = (255, 255, 255)


def make_coloured(path, count, red_from=None):
    """count pages of 300 x 400 points filled grey, the last one (or those from red_from on) red."""
    red_from = count - 1 if red_from is None else red_from
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None]
    kids = []
    for i in range(count):
        n = 3 + 2 * i
        fill = b"1 0 0 rg" if i >= red_from else b"0.7 g"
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


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_uint8)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class PanelLooks:
    """The panel's thumbnails looked at over one kept X connection: a few
    milliseconds a look, where a grab through PIL (a new connection each)
    took 100-170 ms and could miss a blank panel that lasted less."""

    def __init__(self, win):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(_XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.conn = self.x11.XOpenDisplay(None)
        self.root = self.x11.XDefaultRootWindow(self.conn)
        x, y = win.origin
        _, height = win.size()
        self.box = (x + PANEL_X[0], y + PANEL_TOP, PANEL_X[1] - PANEL_X[0], height - 4 - PANEL_TOP)

    def picture(self):
        """(grey pixels, red pixels) of the thumbnails' pictures, every 8th column."""
        image = self.x11.XGetImage(self.conn, self.root, *self.box, 0xFFFFFFFF, 2)  # ZPixmap
        if not image or image.contents.bits_per_pixel != 32:
            raise RuntimeError("the panel could not be read")
        row, data = image.contents.bytes_per_line, image.contents.data
        grey = red = 0
        for x in range(0, self.box[2], 8):
            for y in range(self.box[3]):
                at = y * row + x * 4
                b, g, r = data[at], data[at + 1], data[at + 2]
                if abs(r - 178) < 8 and abs(g - 178) < 8 and abs(b - 178) < 8:
                    grey += 1
                elif r > 230 and g < 40 and b < 40:
                    red += 1
        self.x11.XFree(image.contents.data)
        self.x11.XFree(image)
        return grey, red

    def close(self):
        self.x11.XCloseDisplay(self.conn)


def reload_case(exe, tmp, windows):
    what = "12 pages, F4, reloaded"
    doc = os.path.join(tmp, "reloaded.pdf")
    make_coloured(doc, 12)
    win = Window(exe, os.path.join(tmp, "run-reload"), doc)
    windows.append(win)
    if not win.ready():
        return ["%s: the window never showed its first page" % what]
    press("F4")
    if not wait_for("the panel", lambda: panel_state(win)[1] == 0 and
                    any(abs(c - 178) < 8 for c in win.pixel((100, PANEL_TOP + 100))), 120):
        return ["%s: F4 showed no thumbnails" % what]
    panel = PanelLooks(win)
    shown, _ = panel.picture()  # every tile in view grey
    fresh = os.path.join(tmp, ".reloaded.pdf.new")
    make_coloured(fresh, 12, red_from=0)
    os.rename(fresh, doc)
    # A tile without its picture (left white, or taken away) lowers the
    # count of picture pixels; the old and the new pictures cover the same.
    looks, blank = 0, 0
    drawn = False
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        grey, red = panel.picture()
        looks += 1
        if grey + red < 0.95 * shown:
            blank += 1
        if red >= 0.95 * shown:
            drawn = True
            break
    panel.close()
    print("thumbs_jump: %s -> %d looks, %d with a tile without its picture" % (what, looks, blank))
    failures = []
    if not drawn:
        failures.append("%s: the new version's thumbnails never showed" % what)
    if blank:
        failures.append("%s: %d of %d looks showed a tile without its picture" % (what, blank, looks))
    win.stop()
    return failures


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
        failures += reload_case(exe, tmp, windows)
    errors = open(os.path.join(tmp, "stderr"), "w+")
    for win in windows:
        errors.write(win.stderr())
    return verdict("thumbs_jump", failures, errors, tmp)


if __name__ == "__main__":
    sys.exit(main())
