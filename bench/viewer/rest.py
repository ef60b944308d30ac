#!/usr/bin/python3
"""The window at rest, side by side with Evince and with an empty web view.

Three programs, run interleaved (ours, Evince, the empty view, ours, ...),
each on its own private Xvfb with its own session bus, in an 1100 x 860
window, pinned with taskset to the same cores (paging.py's sessions, with a
CPU-bound loop beside it on each pinned core; --pin "" runs unpinned):

- Vellora;
- Evince;
- the floor under our cost: one GTK window holding one web view made with
  our settings (empty_view.c, built here with cc), showing an empty page.

Rows, medians of the interleaved runs:

- CPU by ready, and after it: the CPU time (user + system) of all the program's
  processes in the 3 s and in the 10 s after interactive ready, on a 1-page
  file (the first page of paging.py's manual, with its position code) and on
  the 2,016-page manual. Interactive ready is paging.py's (Page Down pressed
  every 250 ms from the moment the window has the input focus, until the
  view moves); the empty view, which has nothing to move, is ready when its
  page has loaded. The verdict the issue asks for: ours less the empty view
  no more than Evince's.
- Memory at rest: the proportional set size (PSS) of all the program's
  processes 20 s after exec (memory.py's idle figure), on the 1-page file and on a 20,000-page file
  (bench/text_pages.py); the empty view shows no file.

Figures (3 interleaved runs pinned to 2 cores with a loop on each, load
28-35; ours / Evince / the empty view):
- CPU in the 3 s after ready: 580 / 50 / 60 ms on 1 page, 1,590 / 70 / 20 on
  2,016 pages; in the 10 s: 730 / 60 / 80 and 1,760 / 80 / 50. Runs split in
  two: where our window's own first frame took the keys before the web view
  had started (ready 2.6-5 s), the 3 s after held the web view's start, its
  script and the first page image: 1,230-2,160 ms. The empty view's start
  alone costs about 1,300 ms of CPU on these cores. Where the page itself
  took the keys, the 3 s after cost 0-80 ms. Between 3 and 10 s after ready,
  with the file's stamp asked once a second, ours took 110-170 ms (polled
  four times a second, 190-210 ms), Evince 0-10, the empty view 20-40.
- Memory at rest (MiB PSS): 218 / 79 / 158 on 1 page, 238 / 134 / 158 on
  20,000 pages: 2.75 and 1.78 x Evince. The empty view alone is 2.0 x
  Evince's 1 page: its web process holds the GL driver's LLVM (27 MiB, the
  web process stops without an EGL display), WebKit's own code and the
  speech voices it links. Another WebKit program running beside lowers ours
  by what it shares (156 MiB in one run).
A second series (load 32-33, other WebKit programs running beside): CPU by
ready 2,260 / 930 / 1,690 ms on 1 page and 3,110 / 1,270 / 1,630 on 2,016
pages; in the 3 s after, 1,100 / 70 / 60 and 960 / 60 / 70; our start and
its 3 s together cost the empty view's start and 1.5-2.4 s more. Memory
152 / 58 / 139 and 175 / 113 / 139 (2.63 and 1.55 x Evince).

usage: bench/viewer/rest.py [--exe PATH] [--runs N] [--pin CPUS] [--base PDF]
"""

import os
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import side_by_side  # noqa: E402

AFTER = (3, 10)  # seconds after ready whose CPU is counted
IDLE_SECONDS = 20
LONG_PAGES = 20000


def build_empty_view(work):
    out = os.path.join(work, "empty-view")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1", "egl"], capture_output=True,
                           text=True, check=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", out, os.path.join(HERE, "empty_view.c")] + flags, check=True)
    return out


def one_page(manual, work):
    out = os.path.join(work, "one-page.pdf")
    subprocess.run(["qpdf", manual, "--pages", manual, "1", "--", out], check=True)
    return out


def long_file(work):
    out = os.path.join(work, "long-%d.pdf" % LONG_PAGES)
    subprocess.run([sys.executable, os.path.join(HERE, "..", "text_pages.py"), out, str(LONG_PAGES), "long file"],
                   check=True)
    return out


def cpu_after(paging, s, ready_at, cpu_at_ready):
    """{"cpu_3s": ..., "cpu_10s": ...}: CPU in the seconds after `ready_at` (monotonic)."""
    out = {}
    for secs in AFTER:
        while time.monotonic() < ready_at + secs:
            time.sleep(0.005)
        out["cpu_%ds" % secs] = s.cpu_ms() - cpu_at_ready
    return out


def viewer_after_ready(paging, cmd, work):
    s = paging.Session(cmd, work)
    try:
        got = paging.startup(s)  # returns once 3 s (or 10 s from exec) have passed
        ready_at = s.t0 + got["ready"] / 1000
        # startup() measured the first 3 s; the 10 s are read here, from the
        # CPU it took at ready.
        out = {"ready": got["ready"], "cpu_0s": got["cpu"], "cpu_3s": got["cpu_after_ready"]}
        while time.monotonic() < ready_at + AFTER[1]:
            time.sleep(0.005)
        out["cpu_10s"] = s.cpu_ms() - got["cpu"]
        return out
    finally:
        s.close()


def empty_after_ready(paging, cmd, work):
    s = paging.Session(cmd, work)
    try:
        s.t0 = time.monotonic()
        cmd = (["taskset", "-c", paging.PIN] if paging.PIN else []) + s.cmd
        s.proc = subprocess.Popen(cmd, env=s.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                  start_new_session=True)
        if s.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the empty view never loaded its page")
        ready_at = time.monotonic()
        at_ready = s.cpu_ms()
        out = {"ready": (ready_at - s.t0) * 1000, "cpu_0s": at_ready}
        out.update(cpu_after(paging, s, ready_at, at_ready))
        return out
    finally:
        s.close()


def idle_pss(memory, paging, cmd, work):
    return memory.idle_memory(paging, cmd, work)[0]


def main():
    args = side_by_side.options().parse_args()
    import memory  # noqa: E402
    with side_by_side.run_setup(args, "rest") as (paging, exe, work, manual):
        one = one_page(manual, work)
        long = long_file(work)
        empty = build_empty_view(work)
        files = {"1 page": one, "2,016 pages": manual}
        programs = [("vellora", lambda f: [exe, f]), ("evince", lambda f: ["evince", f])]
        results = {name: [] for name in ("vellora", "evince", "empty view")}
        for i in range(args.runs):
            for name, cmd in programs + [("empty view", None)]:
                r = {}
                try:
                    for label, f in files.items():
                        if cmd is None:
                            got = empty_after_ready(paging, [empty], work)
                        else:
                            got = viewer_after_ready(paging, cmd(f), work)
                        for key, value in got.items():
                            r["%s %s" % (key, label)] = value
                    if cmd is None:
                        r["pss 1 page"] = r["pss %s pages" % format(LONG_PAGES, ",")] = idle_pss(
                            memory, paging, [empty], work)
                    else:
                        r["pss 1 page"] = idle_pss(memory, paging, cmd(one), work)
                        r["pss %s pages" % format(LONG_PAGES, ",")] = idle_pss(memory, paging, cmd(long), work)
                except RuntimeError as err:
                    print("run %d %s: %s" % (i + 1, name, err), file=sys.stderr)
                results[name].append(r)
                print("run %d %-10s %s" % (i + 1, name, ", ".join("%s %.0f" % kv for kv in r.items())), flush=True)

        def median(name, key):
            values = [r[key] for r in results[name] if key in r]
            return statistics.median(values) if values else float("nan")

        print(side_by_side.load_line(args.pin))
        print("%-40s %9s %9s %9s %12s %7s" % ("median of %d interleaved runs" % args.runs, "vellora", "evince",
                                            "empty", "ours-empty", "ratio"))
        for label in files:
            key = "ready %s" % label
            print("%-40s %9.0f %9.0f %9.0f" % ("ready, %s (ms from exec)" % label, median("vellora", key),
                                               median("evince", key), median("empty view", key)))
            key = "cpu_0s %s" % label
            print("%-40s %9.0f %9.0f %9.0f" % ("CPU by ready, %s (ms)" % label, median("vellora", key),
                                               median("evince", key), median("empty view", key)))
            for secs in AFTER:
                key = "cpu_%ds %s" % (secs, label)
                ours, theirs, floor = median("vellora", key), median("evince", key), median("empty view", key)
                print("%-40s %9.0f %9.0f %9.0f %12.0f %7.2f" % ("CPU %d s after ready, %s (ms)" % (secs, label), ours,
                                                               theirs, floor, ours - floor,
                                                               (ours - floor) / theirs if theirs else float("nan")))
        for key in ("pss 1 page", "pss %s pages" % format(LONG_PAGES, ",")):
            ours, theirs, floor = median("vellora", key), median("evince", key), median("empty view", key)
            print("%-40s %9.1f %9.1f %9.1f %12s %7.2f" % ("memory idle %d s, %s (MiB PSS)" % (IDLE_SECONDS, key[4:]),
                                                         ours, theirs, floor, "", ours / theirs))


if __name__ == "__main__":
    main()
