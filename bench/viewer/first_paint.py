#!/usr/bin/env python3
"""Time from process start to the first painted page, in the real window.

Starts the program under a private Xvfb display with VLRA_TIMING_LOG set, for
a one-page and a 2,000-page file, five runs each, and reads the marks
"process_start" and "ui_first_paint" from the timing log the program writes.
Prints the median of each file (and of the time between the page asking for
its first page image and receiving it) and their ratio: opening a long document should
cost no more than opening a short one.

usage: bench/viewer/first_paint.py [--exe PATH] [--runs N]
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TIMEOUT_S = 30


def write_pdf(path, count):
    """A PDF of `count` Letter pages, each with its number in large type."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", None, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for i in range(count):
        page_no = 4 + 2 * i
        text = "BT /F1 48 Tf 60 700 Td (Page %d) Tj ET" % (i + 1)
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                       "/Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % (page_no + 1))
        objects.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text))
        kids.append("%d 0 R" % page_no)
    objects[1] = "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(kids), count)
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        out += ("%d 0 obj\n%s\nendobj\n" % (i + 1, body)).encode("latin-1")
    xref = len(out)
    out += ("xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)).encode()
    for off in offsets:
        out += ("%010d 00000 n \n" % off).encode()
    out += ("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)).encode()
    with open(path, "wb") as f:
        f.write(out)


def find_exe(explicit):
    candidates = [explicit] if explicit else [
        os.path.join(ROOT, "build", "vellora"),
        os.path.join(ROOT, "build", "app", "vellora"),
    ]
    for c in candidates:
        if c and os.access(c, os.X_OK):
            return c
    sys.exit("the program is not built (looked at %s)" % ", ".join(c for c in candidates if c))


def start_xvfb():
    for display in range(91, 120):
        if os.path.exists("/tmp/.X11-unix/X%d" % display) or os.path.exists("/tmp/.X%d-lock" % display):
            continue
        proc = subprocess.Popen(["Xvfb", ":%d" % display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(50):
            if os.path.exists("/tmp/.X11-unix/X%d" % display):
                return proc, ":%d" % display
            if proc.poll() is not None:
                break
            time.sleep(0.1)
        proc.kill()
    sys.exit("no Xvfb display could be started")


def one_run(exe, display, pdf, work):
    run_dir = tempfile.mkdtemp(dir=work)
    log = os.path.join(run_dir, "timing.json")
    runtime = os.path.join(run_dir, "run")
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ, DISPLAY=display, VLRA_TIMING_LOG=log, XDG_RUNTIME_DIR=runtime,
               XDG_CONFIG_HOME=os.path.join(run_dir, "config"), XDG_DATA_HOME=os.path.join(run_dir, "data"))
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.Popen([exe, pdf], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    marks = None
    deadline = time.monotonic() + TIMEOUT_S
    try:
        while time.monotonic() < deadline and proc.poll() is None:
            if os.path.exists(log):
                try:
                    with open(log) as f:
                        marks = {m["name"]: m["ms"] for m in json.load(f)}
                    break
                except (ValueError, KeyError, TypeError):
                    pass  # still being written
            time.sleep(0.02)
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    if not marks or "ui_first_paint" not in marks:
        raise RuntimeError("no first paint recorded for %s (marks: %s)" % (os.path.basename(pdf), marks))
    base = marks.get("process_start", 0)
    render = marks.get("ui_render_received", 0) - marks.get("ui_render_requested", 0)
    return marks["ui_first_paint"] - base, render


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    exe = find_exe(args.exe)
    work = tempfile.mkdtemp(prefix="vl-bench-paint-")
    xvfb, display = start_xvfb()
    try:
        files = [("1 page", 1), ("2,000 pages", 2000)]
        medians = []
        for label, count in files:
            pdf = os.path.join(work, "doc-%d.pdf" % count)
            write_pdf(pdf, count)
            runs = [one_run(exe, display, pdf, work) for _ in range(args.runs)]
            times = [paint for paint, _ in runs]
            renders = [render for _, render in runs]
            med = statistics.median(times)
            medians.append(med)
            print("%-12s first paint after %7.1f ms (median of %d: %s)"
                  % (label, med, args.runs, ", ".join("%.0f" % t for t in times)))
            print("%-12s first page image delivered in %5.1f ms (request to reply, median of %d: %s)"
                  % ("", statistics.median(renders), args.runs, ", ".join("%.0f" % r for r in renders)))
        print("ratio 2,000 pages / 1 page: %.2f" % (medians[1] / medians[0]))
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
