#!/usr/bin/python3
"""A held Page Down keeps the view with the keys on a busy machine (run inside xvfb-run).

The window runs pinned to two cores with a CPU-bound loop pinned to each of
them. Once the first page is drawn, 80 presses of Page Down come 50 ms apart
(a held key's auto-repeat, 4 s), and the screen is read (the position code at
the left edge of every page, bench/viewer/position_code.py) until the view
shows the place 80 presses put it at (0.9 of the view's height each). That
state has to come within a small multiple of the time End takes to show the
last page drawn (measured before and after, on the same loaded cores): a view that takes the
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

PAGES, PRESSES, GAP_MS = 60, 80, 50
# The held keys' lag is judged against a single key's on the same machine at
# the same time: End, whose last page has to be drawn as the held keys' last
# page has (the larger of one before and, once they have shown, one after the
# held keys). The view
# may take LAG_FACTOR times that, plus LAG_SLACK. Taking one press per screen
# refresh, the view showed the place 80 presses put it at 25-46 s after the
# last press; taking the held keys at once, in 4-12 s, with End in 2-5 s.
LAG_FACTOR, LAG_SLACK = 2.0, 3.0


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


def at_the_end(pos):
    return pos >= PAGES - 2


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
        one = [shown_after(["End"], at_the_end)]
        if shown_after(["Home"], near(expected_position(0))) is None:
            failures.append("Home did not bring the view back to the top")
            return verdict("held_keys", failures, errors, tmp)
        want = expected_position(PRESSES)
        held = shown_after(["Next"] * PRESSES, near(want))
        final = settled_position()
        if held is not None:  # else End would wait behind the keys still coming
            one.append(shown_after(["End"], at_the_end))
        limit = None if None in one else LAG_FACTOR * max(one) + LAG_SLACK
        print("held_keys on cores %s: End showed the last page after %s s; %d held presses showed %.3f after %s s "
              "(limit %s s), settled at %s" % (cores, one, PRESSES, want, held, limit, final))
        if limit is None:
            failures.append("End did not show the last page within 60 s (%s)" % one)
        elif held is None or held > limit:
            failures.append("the view showed where %d held presses put it %s after the last press, "
                            "End showing in %.2f s at most (limit %.2f s)"
                            % (PRESSES, "not within 60 s" if held is None else "%.2f s" % held, max(one), limit))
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
