#!/usr/bin/python3
"""A held Page Down keeps the view with the keys on a busy machine (run inside xvfb-run).

The window runs pinned to two cores with a CPU-bound loop pinned to each of
them. Once the first page is drawn, 80 presses of Page Down come 50 ms apart
(a held key's auto-repeat, 4 s), and the screen is read (the position code at
the left edge of every page, bench/viewer/position_code.py) until the view
shows the place 80 presses put it at (0.9 of the view's height each). That
state has to come within LAG_LIMIT of the last press: a view that takes the
presses one screen refresh at a time (100-500 ms each there) is still tens of
pages behind then. The view must then stay there: every press taken, none twice.

usage: held_keys.py EXECUTABLE
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench", "viewer"))
from early_keys import TOLERANCE, expected_position, focus_window, position, settled_position, xdo  # noqa: E402
from position_code import code_strip_pdf  # noqa: E402
from smoke import has_mark, private_env, stop, verdict  # noqa: E402

PRESSES, GAP_MS = 80, 50
# From the last press until the view shows, drawn, where the presses sent it.
# The view's position follows the keys within about a second; drawing the
# page there takes 1-3 s more on two loaded cores. Taking one press per
# screen refresh, the view showed it 7-34 s after 40 presses.
LAG_LIMIT = 8.0


def main():
    exe = os.path.abspath(sys.argv[1])
    cores = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[-2:])
    tmp = tempfile.mkdtemp(prefix="vl-held-keys-")
    env = private_env(tmp)
    log = os.path.join(tmp, "timing.json")
    env["VLRA_TIMING_LOG"] = log
    pdf = os.path.join(tmp, "coded.pdf")
    code_strip_pdf(pdf, 60, 612, 792)
    errors = open(os.path.join(tmp, "stderr"), "w+")
    loops = [subprocess.Popen(["taskset", "-c", c, sys.executable, "-c", "while True: pass"])
             for c in cores.split(",")]
    app = subprocess.Popen(["taskset", "-c", cores, exe, pdf], env=env, cwd=tmp, stdout=subprocess.DEVNULL,
                           stderr=errors)
    failures = []
    try:
        if not focus_window(app.pid, 120):
            failures.append("the window never took the input focus")
            return verdict("held_keys", failures, errors, tmp)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not has_mark(log, "ui_first_paint"):
            time.sleep(0.05)
        start = settled_position()
        if start is None or abs(start - expected_position(0)) > TOLERANCE:
            failures.append("before the keys the view was at %s, not at the top" % start)
            return verdict("held_keys", failures, errors, tmp)
        xdo("key", "--delay", "0", "--repeat", str(PRESSES), "--repeat-delay", str(GAP_MS), "Next")
        last_press = time.monotonic()
        want = expected_position(PRESSES)
        reached = None
        seen = None
        while time.monotonic() < last_press + 60:
            pos = position()
            if pos is not None:
                seen = pos
            if pos is not None and abs(pos - want) <= TOLERANCE:
                reached = time.monotonic() - last_press
                break
            time.sleep(0.02)
        final = settled_position()
        print("held_keys on cores %s: %d presses; the view showed %.3f %s after the last press "
              "(last seen at %s), settled at %s" % (cores, PRESSES, want,
                                                    "never" if reached is None else "%.2f s" % reached, seen, final))
        if reached is None or reached > LAG_LIMIT:
            failures.append("the view reached %.3f %s after the last press (limit %.1f s)"
                            % (want, "not within 60 s" if reached is None else "%.2f s" % reached, LAG_LIMIT))
        if final is None or abs(final - want) > TOLERANCE:
            failures.append("the view settled at %s, not at %.3f" % (final, want))
        if app.poll() is not None:
            failures.append("the program ended with %s" % app.returncode)
    finally:
        stop(app)
        for loop in loops:
            loop.kill()
            loop.wait()
    return verdict("held_keys", failures, errors, tmp)


if __name__ == "__main__":
    sys.exit(main())
