#!/usr/bin/python3
"""Two waits a reader sees, timed black-box on the screen, ours beside a peer
viewer (Evince, when installed) on the same cores, runs interleaved:

1. reload: a shown file is replaced by a new version (written beside it and
   renamed over it, as editors and tools save); the time from the rename to
   the new page on screen, and the count of screen grabs in between that show
   a white page where the old page was (a white frame);
2. password: the time from the Return that confirms the password of an
   AES-256 file to its first page on screen.

Pages are filled with one colour each (blue, then green), so a grab tells the
old page, the new page and a white sheet apart. The screen is sampled about
every 10 ms from a private Xvfb over one kept X connection (24 one-pixel rows,
2 ms a look; a whole grab through PIL took 170 ms under load, which was the
resolution of every figure before); each viewer runs with its own empty home.
Prints the median of each measure per viewer and our ratio to the peer.

usage: bench/viewer/reload_password.py [--exe PATH] [--baseline PATH] [--runs N] [--cores LIST]
(--baseline: an earlier build measured in the same interleaved runs)
Needs xvfb, xdotool, qpdf and libx11.
"""
import argparse
import ctypes
import ctypes.util
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_uint8)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


def _libx11():
    lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XDefaultRootWindow.restype = ctypes.c_ulong
    lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    lib.XGetImage.restype = ctypes.POINTER(_XImage)
    lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    lib.XFree.argtypes = [ctypes.c_void_p]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return lib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BLUE = (0, 0, 255)
GREEN = (0, 160, 0)
WHITE = (255, 255, 255)
PASSWORD = "bench-secret"
SCREEN = (1280, 1024)
GRID = 24  # sample points per side of the screen


def write_pdf(path, colour, count=3):
    """count pages of 300 x 400 points filled with one colour."""
    rgb = b"%g %g %g rg" % tuple(c / 255 for c in colour)
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None]
    kids = []
    for i in range(count):
        content = rgb + b" 0 0 300 400 re f"
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents %d 0 R >>" % (4 + 2 * i))
        objs.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
        kids.append(b"%d 0 R" % (3 + 2 * i))
    objs[1] = b"<< /Type /Pages /Kids [" + b" ".join(kids) + b"] /Count %d >>" % count
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


def near(c, target, tol=40):
    return all(abs(a - b) <= tol for a, b in zip(c, target))


class Screen:
    def __init__(self):
        self.display = ":%d" % (200 + os.getpid() % 500)
        self.xvfb = subprocess.Popen(["Xvfb", self.display, "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten", "tcp",
                                      "-noreset"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists("/tmp/.X11-unix/X" + self.display[1:]):
                break
            time.sleep(0.05)
        time.sleep(0.3)
        self.x11 = _libx11()
        self.conn = self.x11.XOpenDisplay(self.display.encode())
        if not self.conn:
            raise RuntimeError("cannot open " + self.display)
        self.root = self.x11.XDefaultRootWindow(self.conn)

    def points(self):
        """The colours of a grid of points over the screen (the centre of each cell)."""
        out = []
        for gy in range(GRID):
            y = int((gy + 0.5) * SCREEN[1] / GRID)
            image = self.x11.XGetImage(self.conn, self.root, 0, y, SCREEN[0], 1, 0xFFFFFFFF, 2)  # ZPixmap
            if not image:
                raise RuntimeError("the screen could not be read")
            row = image.contents
            if row.bits_per_pixel != 32:
                raise RuntimeError("a 24-bit screen stored in 32-bit pixels is expected")
            data = row.data
            for gx in range(GRID):
                at = int((gx + 0.5) * SCREEN[0] / GRID) * 4  # B, G, R, unused
                out.append((data[at + 2], data[at + 1], data[at]))
            self.x11.XFree(row.data)
            self.x11.XFree(image)
        return out

    def close(self):
        self.x11.XCloseDisplay(self.conn)
        self.xvfb.terminate()
        self.xvfb.wait()


class Viewer:
    def __init__(self, screen, argv, cores):
        self.home = tempfile.mkdtemp(prefix="vl-bench-home-")
        env = dict(os.environ, DISPLAY=screen.display, HOME=self.home,
                   XDG_CONFIG_HOME=self.home + "/config", XDG_DATA_HOME=self.home + "/data",
                   XDG_CACHE_HOME=self.home + "/cache", XDG_RUNTIME_DIR=self.home + "/run")
        for sub in ("config", "data", "cache", "run"):
            os.makedirs(os.path.join(self.home, sub), mode=0o700)
        env.pop("WAYLAND_DISPLAY", None)
        env["NO_AT_BRIDGE"] = "1"  # no accessibility bus left running after the viewer is killed
        env.pop("VLRA_TIMING_LOG", None)
        self.env = env
        self.proc = subprocess.Popen(["taskset", "-c", cores] + argv, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, capture_output=True, timeout=20)

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass
        self.proc.wait()
        # The session bus the toolkit started for this viewer (and its
        # accessibility bus) outlive the viewer's group: those of this home only.
        mine = ("HOME=" + self.home).encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if mine in f.read().split(b"\0"):
                        os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.home, ignore_errors=True)


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    return None


def wait_still(screen, seconds=0.8, limit=60):
    """Waits until the screen has not changed for `seconds`."""
    last = screen.points()
    since = time.monotonic()
    deadline = since + limit
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = screen.points()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= seconds:
            return True
    return False


def reload_run(screen, argv_for, cores, tmp):
    """(ms from the rename to the new page, white frames) or None."""
    doc = os.path.join(tmp, "reload.pdf")
    write_pdf(doc, BLUE)
    viewer = Viewer(screen, argv_for(doc), cores)
    try:
        if not wait_until(lambda: any(near(c, BLUE) for c in screen.points()), 60) or not wait_still(screen):
            return None
        old = [i for i, c in enumerate(screen.points()) if near(c, BLUE)]
        time.sleep(1.5)  # past a change's detection by modification time alone
        fresh = os.path.join(tmp, ".reload.pdf.new")
        write_pdf(fresh, GREEN)
        start = time.monotonic()
        os.rename(fresh, doc)
        white = 0
        while time.monotonic() - start < 30:
            points = screen.points()
            at = [points[i] for i in old]
            if any(near(c, GREEN) for c in at):
                return (time.monotonic() - start) * 1000, white
            if any(near(c, WHITE, 3) for c in at) and not any(near(c, BLUE) for c in at):
                white += 1
            time.sleep(0.01)
        return None
    finally:
        viewer.close()


def password_run(screen, argv_for, cores, tmp):
    """ms from the password's Return to the first page, or None."""
    plain = os.path.join(tmp, "plain.pdf")
    doc = os.path.join(tmp, "protected.pdf")
    write_pdf(plain, BLUE)
    if os.path.exists(doc):
        os.remove(doc)
    subprocess.run(["qpdf", "--encrypt", PASSWORD, PASSWORD + "-owner", "256", "--", plain, doc], check=True)
    viewer = Viewer(screen, argv_for(doc), cores)
    try:
        if not wait_until(lambda: any(c != (0, 0, 0) for c in screen.points()), 60) or not wait_still(screen, 1.5):
            return None
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(viewer.proc.pid)], env=viewer.env,
                             capture_output=True, text=True).stdout.split()
        if out:
            viewer.xdotool("windowfocus", "--sync", out[-1])
        viewer.xdotool("type", "--delay", "15", PASSWORD)
        wait_still(screen, 0.5)
        start = time.monotonic()
        viewer.xdotool("key", "Return")
        if not wait_until(lambda: any(near(c, BLUE) for c in screen.points()), 30):
            return None
        return (time.monotonic() - start) * 1000
    finally:
        viewer.close()


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", default=os.path.join(ROOT, "build", "vellora"))
    parser.add_argument("--baseline", help="an earlier build, measured in the same runs")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cores", default="0,1")
    args = parser.parse_args()
    for tool in ("Xvfb", "xdotool", "qpdf", "taskset"):
        if not shutil.which(tool):
            print("reload_password: %s is needed" % tool, file=sys.stderr)
            return 2
    viewers = [("vellora", lambda doc: [args.exe, doc])]
    if shutil.which("evince"):
        viewers.append(("evince", lambda doc: ["evince", doc]))
    else:
        print("reload_password: evince is not installed (Debian package evince): no peer", file=sys.stderr)
    if args.baseline:
        viewers.append(("baseline", lambda doc: [args.baseline, doc]))
    tmp = tempfile.mkdtemp(prefix="vl-bench-")
    screen = Screen()
    reload_ms = {name: [] for name, _ in viewers}
    white = {name: [] for name, _ in viewers}
    password_ms = {name: [] for name, _ in viewers}
    try:
        for run in range(args.runs):
            for name, argv_for in viewers:
                got = reload_run(screen, argv_for, args.cores, tmp)
                if got:
                    reload_ms[name].append(got[0])
                    white[name].append(got[1])
                else:
                    print("reload_password: %s: run %d: the new version never showed" % (name, run + 1),
                          file=sys.stderr)
                got = password_run(screen, argv_for, args.cores, tmp)
                if got:
                    password_ms[name].append(got)
                else:
                    print("reload_password: %s: run %d: the protected file never showed" % (name, run + 1),
                          file=sys.stderr)
    finally:
        screen.close()
        shutil.rmtree(tmp, ignore_errors=True)
    print("cores %s, %d runs, medians" % (args.cores, args.runs))
    for name, _ in viewers:
        print("%-8s reload %6.0f ms, white frames %3.0f (max %d); password Return to first page %6.0f ms" % (
            name, median(reload_ms[name]), median(white[name]), max(white[name], default=0),
            median(password_ms[name])))
    for name, _ in viewers[1:]:
        print("ratio vellora/%s: reload %.2f, password %.2f" % (
            name, median(reload_ms["vellora"]) / median(reload_ms[name]),
            median(password_ms["vellora"]) / median(password_ms[name])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
