#!/usr/bin/python3
"""Start-up, paging and memory of the window, side by side with Evince.

One run of each viewer, interleaved (ours, Evince, ours, ...), each on its own
private Xvfb, on the same real-shaped document: a 36-page manual typeset by
pdfTeX (Debian's libtasn1-doc) repeated to 2,016 pages, with a position code
laid over the left margin of every page (a red, green and blue mark, a block
whose colour gives the page number, and a column of 64 blocks whose colours
give the place within the page). The script reads from screen grabs where the
top of the view is in the document, the same way for both viewers, and so
times the viewers from outside:

- visually ready (with --only startup, in a launch of its own without keys):
  from exec until the whole window, bars and buttons included, looks as it
  does 8 s after exec, and the CPU time of the viewer's processes by then;
- first page shown: from exec until the first grab that shows the document;
- interactive ready: Page Down is pressed every 250 ms from the moment the
  window is on screen and has the input focus; the time from exec until the
  first grab whose view has moved down by a tenth of a page or more (or, the
  first page having been shown, no longer shows a drawn page at its top in
  two grabs running: it went on to pages not drawn yet), and the CPU time
  (user + system) of the viewer's processes by then;
- after ready: no more presses once the view has moved; the CPU time of the
  viewer's processes in the 3 s after interactive ready, and in the first
  10 s from exec, each also split by process ("window": the viewer's own
  process; "web" and "network": the web view's);
- presses lost: presses sent until then, less the presses the view took
  once it settled (distance moved / the distance of one press, the latter
  measured by three single presses with the view settled in between);
- single presses: the lag from a press, the view still before it, until the
  view first shows where it stays (median of three, at the equal zoom);
- held-key paging: 150 presses at 30 a second (a held key's auto-repeat, 5 s),
  pages moved once the view settled, the lag: from the last press until
  the view first shows the place where it settles, and the CPU time of the
  viewer's processes in the 3 s after the last press and from the first
  press until the view has been still for 3 s;
- memory at an equal page: Page Down, one press at a time, each read back
  from the screen, until the view reaches page 150 (no overshoot), then the
  proportional set size (PSS) of all the viewer's processes once it settled.

With --pin CPUS (default "0,1") every viewer runs pinned to those cores with
a CPU-bound loop pinned beside it on each of them, as on a busy machine;
--pin "" runs unpinned.

Both windows are 1100 x 860 (our default size; Evince's window is resized to
it when it appears), and after the start-up figures Evince is set to fit the
page to the width of the view as ours does, so that a press moves the same
share of a page of the same size. With --only startup MuPDF's viewer joins
when installed. Prints each figure's median over the runs and the ratios.

With --only keys the walk to the equal page and the memory are left out;
with --only cpu a run is the interactive-ready launch alone, with the CPU
after ready and of the first 10 s.

With --also PATH a second build of ours joins the interleaved runs (named by
its file name), for a before and after measured at the same load.

Held keys, --only keys --runs 5 --pin 4,5, load 24-34 (ours with pages off
screen drawn after those on screen and no text asked for pages passed, the
build before, Evince): lag 1,342 / 1,702 / 339 ms, CPU in the 3 s after
1,530 / 1,680 / 1,630 ms, CPU until settled 5,450 / 5,940 / 4,990 ms. The
same pair at load 15-25 with the page images shown without their canvas:
770 / 720 / 203 ms and 650 / 540 / 100 ms; runs differ by up to 2x at one
load, so only differences past that count. Where the time goes (perf and a
probe on the fill, load 10-25): every frame of the web view is painted into
a new shared buffer of the whole view (1100 x 852, 3.7 MB) whose first fill
takes 13-45 ms, nearly all of it faulting the pages in, about 40 % of the web
process while the keys stream, one frame per batch of keys; the window
process then blends each frame into its own copy (14 % of all samples).

After ready, --runs 3 --pin 2,3, load 31-43 (ours, Evince): CPU in the 3 s
after interactive ready 2,260-2,315 / 110-130 ms, in the first 10 s
4,520-4,855 / 1,800-2,140 ms. Our interactive ready is the window's own first
frame moving with the keys, 2-3 s before the page has drawn (the first paint
came 2.8-5 s later in the same conditions); those 3 s hold the web view's own
start, and once the page has drawn (no keys), the next 3 s cost 120-290 ms. The first
10 s split (per thread, same load): this process 1.2-1.6 s, the web process
1.5-1.9 s, the network process 0.45-0.8 s. Held keys in the same runs: lag
951 / 124 ms, CPU in the 3 s after 1,060 / 90 ms.

The split by process, --only keys --runs 3 --pin 6,7, load 30-33 (ours,
Evince): in the 3 s after ready 1,510 / 160 ms, of which the web process 980
and the network process 590 (both starting: the window shows the page before
the web view has), this process 80; first 10 s 5,000 / 2,010 ms, of which web
2,640, network 770, window 1,700. A profile of the first 10 s (perf, same
load): in each of the three processes the dynamic loader relocating WebKit's
library (545,000 relative and 72,000 symbol relocations in the network process,
bound at load) and the page faults it takes are 0.4-0.6 s; the network process
does little else. Two leads measured and not kept: the script engine's second
compiler tier off (JSC_useDFGJIT=0, --only cpu --runs 3, load 37-39) first 10 s
4,800 against 4,700 ms and 3 s after ready 1,630 against 1,690 ms, no gain;
compositing on (GL allowed in this process, policy "always", Mesa's software
renderer in the web process) held lag 1,988 against 746 ms and CPU until
settled 7,710 against 4,660 ms. Keys, --only keys --runs 3 --pin 6,7, load
28-32 (ours, Evince): a single press 304 / 72 ms, held lag 823 / 34 ms, CPU
in the 3 s after the last press 1,000 / 80 ms.

Where a press goes (perf by thread, 999 Hz, aligned to each press; two loaded
cores, load 6-14). A single press with every page on screen drawn: the web
process's main thread spends 30-50 ms of CPU on the key and the frame, this
process 11 ms blending the frame in; the rest of the lag is the frame waiting
for the cores. The frame's own cost is fresh memory: 60 % of the web main
thread is one fill routine, the view's background drawn first into a new
shared buffer of the whole view each frame, and its page faults. Before this
round the page that the press brought into the near band was asked at once:
its rendering (25-125 ms after the press), packing, decoding (100-150 ms) and
drawing (150-175 ms) shared the two cores with the frame of the press. Pages
off screen now wait until the view has rested 300 ms after a key. After 40
held presses: 0-150 ms the last batches of keys and their frames, 150-300 ms
the engine draws the two pages on screen (75 % of its time clearing fresh
memory: the kernel zeroing the pages it is asked to populate, then the fill),
200-300 ms packing, 300-600 ms decoding (again mostly page faults and copies,
zlib 0.7 % of all samples), 450-650 ms drawing and the frame. Opaque page
images now cross as RGB PNG (a quarter less to pack and unpack).

Keys, --only keys --runs 3 --pin 2,3, load 6-10 (rest and RGB, the build
before, Evince): a single press 54 / 74 / 19 ms, held lag 387 / 279 / 51 ms,
CPU in the 3 s after the last press 570 / 480 / 60 ms, CPU until settled
6,850 / 6,860 / 2,820 ms. Over the seven interleaved pairs run this round
(loads 6-15) the single press was shorter in six (45 / 180, 210 / 417,
619 / 783, 1,129 / 1,459, 115 / 74, 49 / 97, 54 / 72 ms); the held lag was
shorter in four of seven, within the runs' spread. Leads measured and not
kept: compositing on with the CPU rasterising tiles
(WEBKIT_SKIA_ENABLE_CPU_RENDERING=1, WEBKIT_DMABUF_RENDERER_FORCE_SHM=1, GL
allowed in this process; the policy alone does nothing while GTK's GL is off)
did 2.0-2.6 s of web process CPU against 1.1 s for the same three presses
and 40 held ones, held lag 705 against 409-570 ms; the pages' ring drawn as
an outline instead of a box shadow takes away an offscreen layer per page
on screen per frame (a 1,058-pixel-wide fill of the page's shown rows) but
the web process's CPU stayed within the runs' spread (1,230-1,410 against
1,310-1,320 ms). WEBKIT_SKIA_CPU_PAINTING_THREADS only acts with compositing
on (its painting threads start only then).

Start-up CPU, where it goes (--only cpu, pinned to 6,7 without the busy
loops, 4 interleaved runs, load 4-6): the first 10 s cost 1,775-1,830 ms
(web 890-915, window 640-660, network 245-260); the same window with its web
view on an empty page 1,035-1,140 (web 375-415, window 450-500, network
195-245); our page loaded without starting its interface 1,400 (web 535,
window 585, network 265). So loading the page (markup, style sheet, the
182 KB script) is about 120 ms of the web process, starting the interface,
drawing the first page and taking the key about 380 ms more, and the rest,
about 1.1 s, is the web view's own start in three processes. A program that
only links WebKit's library costs 270-290 ms of CPU to start (12 interleaved
runs, load 8), the libraries of text recognition 70 ms more and NSS, OpenSSL
and ICU 15 ms. perf (2,000 Hz, main threads): ours, the dynamic loader
45-47 % (kernel time 37 %), WebKit 12 %, pixman 7 %; web, the loader 34-40 %,
WebKit 28-32 %, JavaScriptCore 13 %, LLVM (the GL driver) 2 %, fontconfig
1-2 %; network, the loader 79 %. Ours before and after the shown pages' text
waited for a pointer (a page's text is 60 KB of JSON and 4-12 ms of the
engine's work): with the busy loops, 3 runs at load 11-21, first 10 s
4,040 / 4,580 ms and after ready 2,020 / 1,710; 5 runs at load 6-14,
2,310 / 2,140 and 1,360 / 1,200; 5 runs at load 3-9, 2,220 / 2,150 and
1,210 / 1,280 (ready 894 / 900 ms); without them, 6 runs at load 9-12,
3,030 / 3,120: smaller than the spread of runs at one load (up to 1.5x).
Leads measured and not kept: media, WebAudio, WebGL, WebRTC, media source,
encrypted media, the page cache, DNS prefetching, the HTML5 database and
hyperlink auditing off in the view's settings (no gain); the web view made
as soon as the window has its size rather than after the cover's first frame
(first 10 s 2,790 against 2,860 ms, ready 1,150 against 1,133 ms, load 8: the
view was already made one frame after the cover's).

The round's end (both changes above together; the build before them, with
--also; Evince), --runs 3 --pin 6,7, load 8-12 with a clean clone's test
run beside: --only cpu, first 10 s 3,640 / 3,980 / 1,890 ms (1.93 x Evince;
web 1,730, network 530, window 1,170), 3 s after ready 1,950 / 2,210 / 100
ms; --only keys, a single press 169 / 393 / 89 ms, held lag 902 / 1,520 /
56 ms, CPU in the 3 s after the last press 1,360 / 1,660 / 80 ms. The floor
the web view sets: an empty web view alone costs more than half of 1.5 x
Evince's first 10 s, and its start falls after our first frame whenever the
view is made (see the start-up paragraph above).

usage: bench/viewer/paging.py [--exe PATH] [--also PATH] [--runs N] [--only startup|keys|cpu] [--base PDF] [--pin CPUS]
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

try:
    import numpy as np
    from PIL import ImageGrab
except ImportError as missing:
    sys.exit("needs python3-numpy and python3-pil (%s)" % missing)

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from first_paint import find_exe  # noqa: E402
from memory import descendants, process_name, pss_kib  # noqa: E402
from position_code import SEGMENTS, code_strip_pdf, view_position  # noqa: E402
import side_by_side  # noqa: E402

BASE_PDF = "/usr/share/doc/libtasn1-doc/libtasn1.pdf"
PAGES = 2016
WINDOW = (1100, 860)
START_PRESS_EVERY = 0.25
HELD_PRESSES, HELD_RATE = 150, 30
MEMORY_PAGE = 150
TICK = os.sysconf("SC_CLK_TCK")
PIN = ""  # the cores every viewer runs on (--pin)

# ---------------------------------------------------------------- the document


def make_document(base, work):
    if not os.path.exists(base):
        sys.exit("%s is missing (Debian package libtasn1-doc, or give --base)" % base)
    info = subprocess.run(["qpdf", "--show-npages", base], capture_output=True, text=True, check=True)
    n = int(info.stdout)
    repeated = os.path.join(work, "repeated.pdf")
    args = ["qpdf", "--empty", "--pages"]
    for _ in range((PAGES + n - 1) // n):
        args += [base, "1-z"]
    subprocess.run(args + ["--", repeated], check=True)
    if n * ((PAGES + n - 1) // n) != PAGES:
        subprocess.run(["qpdf", repeated, "--pages", repeated, "1-%d" % PAGES, "--", repeated + ".cut"], check=True)
        os.replace(repeated + ".cut", repeated)
    box = subprocess.run(["pdfinfo", base], capture_output=True, text=True, check=True).stdout
    size = next(line for line in box.splitlines() if line.startswith("Page size:")).split()
    strip = os.path.join(work, "strip.pdf")
    code_strip_pdf(strip, PAGES, float(size[2]), float(size[4]))
    doc = os.path.join(work, "manual-2016.pdf")
    subprocess.run(["qpdf", repeated, "--overlay", strip, "--", doc], check=True)
    return doc


# ----------------------------------------------------------------- one viewer


class Session:
    def __init__(self, cmd, work):
        self.work = tempfile.mkdtemp(dir=work)
        self.display = None
        for n in range(150, 400):
            if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
                self.display = ":%d" % n
                break
        self.xvfb = subprocess.Popen(["Xvfb", self.display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                      "-noreset"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists("/tmp/.X11-unix/X" + self.display[1:]):
            if time.monotonic() > deadline or self.xvfb.poll() is not None:
                raise RuntimeError("Xvfb did not start")
            time.sleep(0.05)
        time.sleep(0.2)
        home = self.work
        self.env = dict(os.environ, DISPLAY=self.display, HOME=home, XDG_CONFIG_HOME=home + "/config",
                        XDG_DATA_HOME=home + "/data", XDG_CACHE_HOME=home + "/cache", XDG_RUNTIME_DIR=home)
        self.env.pop("WAYLAND_DISPLAY", None)
        # A desktop session has a message bus. Without one, each viewer's
        # first D-Bus call (GTK's accessibility bridge) starts a bus through
        # dbus-launch, with an accessibility bus and registry behind it: work
        # neither viewer does on a desktop, and five processes left running
        # after every session. Each session gets its own bus, ended with it.
        self.bus = None
        if shutil.which("dbus-daemon"):
            self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                         "--address=unix:path=%s/bus" % self.work],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        self.cmd = cmd
        self.proc = None
        # One CPU-bound loop on each pinned core, beside the viewer.
        self.loops = [subprocess.Popen(["taskset", "-c", cpu, sys.executable, "-c", "while True: pass"])
                      for cpu in (PIN.split(",") if PIN else [])]
        self.window = None
        self.t0 = 0.0

    def start(self):
        self.t0 = time.monotonic()
        cmd = (["taskset", "-c", PIN] if PIN else []) + self.cmd
        self.proc = subprocess.Popen(cmd, env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)

    def close(self):
        if self.proc:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                pass
            self.proc.wait()
        if self.bus:
            # The accessibility bus launcher started through it ends with it.
            self.bus.terminate()
            self.bus.wait()
        self.xvfb.terminate()
        self.xvfb.wait()
        for loop in self.loops:
            loop.kill()
            loop.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def xdo(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=self.env, capture_output=True, text=True,
                              timeout=120).stdout

    def find_window(self):
        found = self.xdo("search", "--onlyvisible", "--pid", str(self.proc.pid)).split()
        if not found:
            # A viewer that does not name its process on its window: the
            # display is private, so any window with a name is the viewer's.
            found = self.xdo("search", "--onlyvisible", "--name", ".").split()
        if not found:
            return None
        self.window = found[-1]
        geometry = self.xdo("getwindowgeometry", self.window)
        if "%dx%d" % WINDOW not in geometry:
            self.xdo("windowsize", self.window, str(WINDOW[0]), str(WINDOW[1]))
        # The keys go where the X input focus is: pressing starts once the
        # window has it (a window not yet viewable refuses it).
        for _ in range(100):
            self.xdo("windowfocus", self.window)
            if self.xdo("getwindowfocus").strip() == self.window:
                return self.window
            time.sleep(0.01)
        return None

    def press(self):
        self.xdo("key", "Next")

    def grab(self):
        return ImageGrab.grab(xdisplay=self.display)

    def position(self):
        try:
            return view_position(self.grab())
        except OSError:
            return None

    def settled(self, quiet=1.0, limit=30.0, since_when=False):
        """The position once it has not changed for `quiet` seconds (with
        `since_when`, and the time it was first seen)."""
        deadline = time.monotonic() + limit
        last, since = self.position(), time.monotonic()
        while time.monotonic() < deadline:
            now = self.position()
            if now != last:
                last, since = now, time.monotonic()
            elif now is not None and time.monotonic() - since >= quiet:
                break
        return (last, since) if since_when else last

    def cpu_ms(self):
        return sum(self.cpu_by_process().values())

    def cpu_by_process(self):
        """CPU time (user + system, ms) of each of the viewer's processes by
        role: the viewer's own process is "window", the web view's helpers
        "web" and "network", any other by its name."""
        out = {}
        for pid in descendants(self.proc.pid):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    head, tail = f.read().rsplit(")", 1)
                fields = tail.split()
                ms = (int(fields[11]) + int(fields[12])) * 1000.0 / TICK
            except (OSError, IndexError, ValueError):
                continue
            name = head.split("(", 1)[1]
            role = ("window" if pid == self.proc.pid else "web" if name.startswith("WebKitWebProc")
                    else "network" if name.startswith("WebKitNetwork") else name)
            out[role] = out.get(role, 0.0) + ms
        return out


TOP = 0.5 / SEGMENTS  # the code at the top of the first page
SETTLE_SECONDS = 8


def frame_cells(image):
    """The frame in grey, 8 x 8 cells of 40 x 32 (of a 320 x 256 reduction)."""
    small = np.asarray(image.convert("L").resize((320, 256))).astype(np.int16)
    return small


def differs(a, b):
    """Whether any of the 64 cells of two frames differs on average by 3 grey levels or more."""
    d = np.abs(a - b).reshape(8, 32, 8, 40).mean(axis=(1, 3))
    return bool((d >= 3).any())


def visually_ready(s):
    """No keys: from exec until the whole window, bars and buttons included,
    looks as it does once settled (SETTLE_SECONDS after exec), and the CPU
    time of the viewer's processes by then."""
    s.start()
    frames = []
    while time.monotonic() - s.t0 < SETTLE_SECONDS:
        try:
            image = s.grab()
        except OSError:
            continue
        frames.append((time.monotonic() - s.t0, frame_cells(image), s.cpu_ms()))
    final = frames[-1][1]
    if final.std() < 3:
        raise RuntimeError("nothing was drawn")
    ready = None
    for t, cells, cpu in frames:
        if differs(cells, final):
            ready = None
        elif ready is None:
            ready = (t, cpu)
    return {"visual": ready[0] * 1000, "visual_cpu": ready[1]}


def startup(s):
    """First page shown, interactive ready, CPU by then, presses sent meanwhile."""
    s.start()
    shown = ready = cpu = None
    presses, next_press = 0, None
    deadline = s.t0 + 30
    last_look = 0.0
    left_top = None
    while time.monotonic() < deadline and ready is None:
        now = time.monotonic()
        if s.window is None and now - last_look > 0.05:
            last_look = now
            if s.find_window():
                next_press = time.monotonic()
        if next_press is not None and time.monotonic() >= next_press:
            s.press()
            presses += 1
            next_press += START_PRESS_EVERY
        grabbed = time.monotonic()
        pos = s.position()
        if pos is not None and shown is None:
            shown = grabbed - s.t0
        # Moved: the top of the view is a tenth of a page or more down, or,
        # once the document's top has been shown, no page with its image is
        # at the top (the view went on to pages not drawn yet) in two grabs
        # running.
        moved = pos is not None and pos >= TOP + 0.1
        gone = shown is not None and pos is None
        if moved or (gone and left_top is not None):
            ready = (left_top if gone else grabbed) - s.t0
            at_ready = s.cpu_by_process()
            cpu = sum(at_ready.values())
        left_top = grabbed if gone else None
    if ready is None:
        raise RuntimeError("the view never moved (%d presses sent)" % presses)
    out = {"shown": shown * 1000, "ready": ready * 1000, "cpu": cpu, "sent": presses}
    # Once ready no more keys come: what the viewer spends in the next 3 s is
    # work the user did not ask for (or the last presses still being drawn),
    # and the first 10 s are what a start costs.
    # Both are also split by process (rows "... of which <process>").
    ready_time = s.t0 + ready

    def after_ready():
        now = s.cpu_by_process()
        out["cpu_after_ready"] = sum(now.values()) - cpu
        for role, ms in now.items():
            out["cpu_after_ready:" + role] = ms - at_ready.get(role, 0.0)

    def first_10s():
        now = s.cpu_by_process()
        out["cpu_10s"] = sum(now.values())
        for role, ms in now.items():
            out["cpu_10s:" + role] = ms

    while time.monotonic() < max(ready_time + 3, s.t0 + 10):
        now = time.monotonic()
        if "cpu_after_ready" not in out and now >= ready_time + 3:
            after_ready()
        if "cpu_10s" not in out and now >= s.t0 + 10:
            first_10s()
        time.sleep(0.005)
    if "cpu_after_ready" not in out:
        after_ready()
    if "cpu_10s" not in out:
        first_10s()
    return out


def one_press_distance(s, start):
    """Three single presses, the view still before each: the distance of one
    press, where the view is, and the median lag of a single press (from
    the press until the view first shows where it stays)."""
    deltas, lags, pos = [], [], start
    for _ in range(3):
        s.press()
        pressed = time.monotonic()
        # Wait until the press shows, then until the view is still.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and s.position() == pos:
            pass
        after, since = s.settled(0.8, since_when=True)
        deltas.append(after - pos)
        lags.append(max(0.0, since - pressed) * 1000)
        pos = after
    return statistics.median(deltas), pos, statistics.median(lags)


def run_viewer(cmd, fit_width_key, work, only):
    only_startup = only == "startup"
    out = {}
    if only_startup:
        s = Session(cmd, work)
        try:
            out.update(visually_ready(s))
        finally:
            s.close()
    s = Session(cmd, work)
    try:
        out.update(startup(s))
        if only_startup or only == "cpu":
            return out
        after_start = s.settled(1.0)
        # Presses lost at start, counted at the zoom the viewer started with.
        step, pos, lag = one_press_distance(s, after_start)
        out["lost"] = out["sent"] - round((after_start - TOP) / step)
        if fit_width_key:
            # From here on the same zoom for both: the page fills the view's width.
            s.xdo("key", fit_width_key)
            step, pos, lag = one_press_distance(s, s.settled(1.0))
        out["step"] = step
        out["press_lag"] = lag
        before = pos
        t = time.monotonic()
        cpu_before = s.cpu_ms()
        s.xdo("key", "--delay", "0", "--repeat", str(HELD_PRESSES), "--repeat-delay", str(1000 // HELD_RATE), "Next")
        last_press = time.monotonic()
        cpu_at_last = s.cpu_ms()
        out["held_seconds"] = last_press - t
        seen = []  # (time, position) of each change after the last press
        pos, since = s.position(), time.monotonic()
        seen.append((since, pos))
        # Still for 3 s, on a drawn page (a view still drawing shows none).
        while (pos is None or time.monotonic() - since < 3.0) and time.monotonic() - last_press < 120:
            now = s.position()
            if now != pos:
                pos, since = now, time.monotonic()
                seen.append((since, pos))
            if "held_cpu_after" not in out and time.monotonic() - last_press >= 3.0:
                out["held_cpu_after"] = s.cpu_ms() - cpu_at_last
        out.setdefault("held_cpu_after", s.cpu_ms() - cpu_at_last)
        out["held_cpu"] = s.cpu_ms() - cpu_before
        out["held_lag"] = max(0.0, next(t for t, p in seen if p == pos) - last_press) * 1000
        out["held_pages"] = pos - before
        out["held_taken"] = (pos - before) / step
        if only == "keys":
            return out
        deadline = time.monotonic() + 300
        while pos < MEMORY_PAGE and time.monotonic() < deadline:
            s.press()
            # Each press read back before the next: the view stops at the page.
            moved = time.monotonic() + 10
            while time.monotonic() < moved:
                now = s.position()
                if now is not None and now > pos:
                    pos = now
                    break
        pos = s.settled(2.0, 60)
        time.sleep(2)
        parts = [(process_name(p), pss_kib(p) / 1024) for p in descendants(s.proc.pid)]
        out["memory_page"] = pos
        out["memory"] = sum(size for _, size in parts)
        out["memory_parts"] = ", ".join("%s %.0f" % part for part in parts if part[1] >= 1)
        return out
    finally:
        s.close()


# ------------------------------------------------------------------- the table


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe")
    ap.add_argument("--also")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", choices=["startup", "keys", "cpu"])
    ap.add_argument("--base", default=BASE_PDF)
    ap.add_argument("--pin", default="0,1")
    args = ap.parse_args()
    global PIN
    PIN = args.pin
    exe = find_exe(args.exe)
    if not shutil.which("evince"):
        sys.exit("evince is not installed")
    work = tempfile.mkdtemp(prefix="vl-bench-paging-")
    try:
        doc = make_document(args.base, work)
        viewers = [("vellora", [exe, doc], None), ("evince", ["evince", doc], "w")]
        if args.also:
            name = os.path.basename(args.also)[:10]
            viewers.insert(1, ("also" if name in ("vellora", "evince", "mupdf") else name,
                               [os.path.abspath(args.also), doc], None))
        if args.only == "startup" and shutil.which("mupdf"):
            viewers.append(("mupdf", ["mupdf", doc], None))
        results = {name: [] for name, _, _ in viewers}
        for i in range(args.runs):
            for name, cmd, fit_width_key in viewers:
                try:
                    r = run_viewer(cmd, fit_width_key, work, args.only)
                except RuntimeError as err:
                    print("run %d %s: %s" % (i + 1, name, err), file=sys.stderr)
                    continue
                results[name].append(r)
                print("run %d %-8s %s" % (i + 1, name, ", ".join(
                    "%s %s" % (k, ("%.2f" % v) if isinstance(v, float) else v) for k, v in r.items())), flush=True)
        rows = [("visually ready, whole window (ms from exec)", "visual"),
                ("CPU by visually ready (ms, all processes)", "visual_cpu"),
                ("first page shown (ms from exec)", "shown"), ("interactive ready (ms from exec)", "ready"),
                ("CPU by interactive ready (ms, all processes)", "cpu"),
                ("CPU in the 3 s after interactive ready (ms)", "cpu_after_ready"),
                ("CPU in the first 10 s (ms, all processes)", "cpu_10s"), ("presses lost at start", "lost"),
                ("pages per press (settled)", "step"),
                ("single press: lag until the view stays (ms)", "press_lag"),
                ("held Page Down, 5 s at 30/s: pages moved", "held_pages"),
                ("held Page Down: presses taken of %d" % HELD_PRESSES, "held_taken"),
                ("held Page Down: lag after the last press (ms)", "held_lag"),
                ("held Page Down: CPU in the 3 s after the last press (ms)", "held_cpu_after"),
                ("held Page Down: CPU from the first press until settled (ms)", "held_cpu"),
                ("memory at page %d (MiB PSS, all processes)" % MEMORY_PAGE, "memory"),
                ("page the memory was measured at", "memory_page")]
        print(side_by_side.load_line(PIN))
        peers = [name for name, _, _ in viewers[1:]]
        print("%-48s %10s" % ("median of %d interleaved runs" % args.runs, "vellora")
              + "".join(" %10s %7s" % (p, "ratio") for p in peers))
        # Each process's share of the two CPU figures, after the figure itself.
        for total in ("cpu_after_ready", "cpu_10s"):
            at = next(i for i, (_, key) in enumerate(rows) if key == total) + 1
            roles = sorted({k.split(":", 1)[1] for rs in results.values() for r in rs for k in r
                            if k.startswith(total + ":")})
            rows[at:at] = [("  of which %s" % role, "%s:%s" % (total, role)) for role in roles]
        def values(name, key):
            # A process a run did not have spent nothing in it.
            if ":" in key:
                return [r.get(key, 0.0) for r in results[name] if key.split(":")[0] in r]
            return [r[key] for r in results[name] if r.get(key) is not None]

        for label, key in rows:
            ours = values("vellora", key)
            if not ours:
                continue
            a = statistics.median(ours)
            line = "%-48s %10.2f" % (label, a)
            for p in peers:
                theirs = values(p, key)
                b = statistics.median(theirs) if theirs else None
                line += " %10s %7s" % ("-" if b is None else "%.2f" % b, ("%.2f" % (a / b)) if b else "-")
            print(line)
        for name in results:
            parts = [r["memory_parts"] for r in results[name] if "memory_parts" in r]
            if parts:
                print("memory of %s's processes, last run (MiB): %s" % (name, parts[-1]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
