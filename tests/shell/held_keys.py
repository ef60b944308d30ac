#!/usr/bin/python3
"""A held Page Down keeps the view with the keys on a busy machine (run inside xvfb-run).

The window runs pinned to two cores with a CPU-bound loop pinned to each of
them. Once the first page is drawn, 80 presses of Page Down come 50 ms apart
(a held key's auto-repeat, 4 s), and the screen is read (the position code at
the left edge of every page, bench/viewer/position_code.py) until the view
shows the place 80 presses put it at (0.9 of the view's height each). The view
must come there and stay: every press taken, none twice. How long it takes is
a figure, printed here and measured against Evince in bench/viewer/paging.py;
the test judges the state, and its wait (HELD_WAIT) only bounds a view that
never comes.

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

PAGES, PRESSES, GAP_MS = 60, 80, 50
# Taking one press per screen refresh, the view came 25-46 s after the last
# press on two busy cores at load 10; taking the held keys at once, in 4-12 s,
# and 38.6 s at load 20-30. A view that never comes is what this bounds.
HELD_WAIT = 300


def shown_after(keys, shown, seconds=60):
    """Seconds from pressing `keys` (50 ms apart) until the view's position
    satisfies `shown`, or None."""
    xdo("key", "--delay", str(GAP_MS), *keys)
    last_press = time.monotonic()
    while time.monotonic() < last_press + seconds:
        pos = position()
        if pos is not None and shown(pos):
            return time.monotonic() - last_press
        time.sleep(0.02)
    return None


def near(want):
    return lambda pos: abs(pos - want) <= TOLERANCE


def main():
    exe = os.path.abspath(sys.argv[1])
    cores = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[-2:])
    tmp = tempfile.mkdtemp(prefix="vl-held-keys-")
    env = private_env(tmp)
    log = os.path.join(tmp, "timing.json")
    env["VLRA_TIMING_LOG"] = log
    pdf = os.path.join(tmp, "coded.pdf")
    code_strip_pdf(pdf, PAGES, 612, 792)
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
        want = expected_position(PRESSES)
        held = shown_after(["Next"] * PRESSES, near(want), HELD_WAIT)
        final = settled_position()
        print("held_keys on cores %s: %d held presses showed %.3f after %s s, settled at %s"
              % (cores, PRESSES, want, held, final))
        if held is None:
            failures.append("the view never showed where %d held presses put it (%.3f) within %d s"
                            % (PRESSES, want, HELD_WAIT))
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
