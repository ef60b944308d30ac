#!/usr/bin/python3
"""Page Down pressed before the page can take keys is not lost (run inside xvfb-run).

Starts the executable with a 20-page document carrying a position code at the
left edge of every page (bench/viewer/position_code.py), gives the window the
input focus as soon as it is on screen and presses Page Down once, then twice
more, while the screen is grabbed over and over. Once the page has drawn,
the view must come where three presses put it (0.9 of the view's height
each), and a Page Up pressed then must bring it to where two put it: every
press taken, once, in order. Once more with a start-up
document that opens slower than the window's start-up cover lasts. Before the page has drawn,
the window's own drawing may show the view only at the top or where the first
press puts it (whether it is seen to move depends on when the page draws, so
it is reported, not required).

Once more on two busy cores (the window and a CPU-bound loop on each), where
the page often draws after the start-up cover's 10 s limit and takes the
held keys 0.1-2 s after it has drawn: the two later presses come as the page
reports its first paint, while the window hands the held key over to it.
Every screen read from the first press on must show the view where the
presses sent so far put it or further on: a view seen to move, then seen
back at the top (the page's own view before it took the keys), showed the
press undone.

usage: early_keys.py EXECUTABLE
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
from smoke import has_mark, private_env, stop, verdict  # noqa: E402
from position_code import code_strip_pdf, view_position  # noqa: E402

# The default window: the view is 860 - 78 high; a letter page at fit width
# is 1367 px high, below a 12 px margin and followed by a 12 px gap.
VIEW_HEIGHT = 860 - 78
PAGE_HEIGHT, MARGIN = 1367, 12
TOLERANCE = 0.03  # of a page: the code's own step (1/64) and rounding


def expected_position(presses):
    y = presses * 0.9 * VIEW_HEIGHT
    page = int((y - MARGIN) // (PAGE_HEIGHT + MARGIN))
    return page + (y - MARGIN - page * (PAGE_HEIGHT + MARGIN)) / PAGE_HEIGHT


def xdo(*args):
    return subprocess.run(["xdotool"] + list(args), capture_output=True, text=True, timeout=30).stdout


def focus_window(pid, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = xdo("search", "--onlyvisible", "--pid", str(pid)).split()
        if found:
            xdo("windowfocus", found[-1])
            if xdo("getwindowfocus").strip() == found[-1]:
                return found[-1]
        time.sleep(0.02)
    return None


def position():
    try:
        return view_position(ImageGrab.grab())
    except OSError:
        return None


def shown(want, seconds, read=position):
    """The view's position once it is `want`, or None."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        now = read()
        if now is not None and abs(now - want) <= TOLERANCE:
            return now
        time.sleep(0.05)
    return None


def settled_position(seconds=60):
    """The view's position once it stayed the same for a second."""
    deadline = time.monotonic() + seconds
    last, since = position(), time.monotonic()
    while time.monotonic() < deadline:
        now = position()
        if now != last:
            last, since = now, time.monotonic()
        elif now is not None and time.monotonic() - since >= 1.0:
            return now
        time.sleep(0.05)
    return None


def one_case(exe, name, slow_ms, cores=None):
    """Presses Page Down once, then twice more, from the moment the window has
    the focus; the settled view must be where three presses put it. With
    `cores`, the window runs pinned there beside a CPU-bound loop on each, and
    the two presses come when the page reports its first paint."""
    tmp = tempfile.mkdtemp(prefix="vl-early-keys-")
    env = private_env(tmp)
    log = os.path.join(tmp, "timing.json")
    env["VLRA_TIMING_LOG"] = log
    if slow_ms:
        env["VL_TEST_SLOW_STARTUP_MS"] = str(slow_ms)
    pdf = os.path.join(tmp, "coded.pdf")
    code_strip_pdf(pdf, 20, 612, 792)
    errors = open(os.path.join(tmp, "stderr"), "w+")
    pin = ["taskset", "-c", ",".join(map(str, cores))] if cores else []
    loops = [subprocess.Popen(["taskset", "-c", str(c), sys.executable, "-c", "while True: pass"])
             for c in cores or []]
    app = subprocess.Popen(pin + [exe, pdf], env=env, cwd=tmp, stdout=subprocess.DEVNULL, stderr=errors)
    failures = []
    shown_after_press = []  # every position read from the first press on

    def look():
        pos = position()
        if pos is not None:
            shown_after_press.append(pos)
        return pos

    try:
        if not focus_window(app.pid, 120 if cores else 60):
            failures.append("the window never took the input focus")
            return verdict(name, failures, errors, tmp)
        before_page = not has_mark(log, "ui_first_paint")
        xdo("key", "Next")
        one_press, top = expected_position(1), expected_position(0)
        cover_moved = False
        deadline = time.monotonic() + (0 if slow_ms else 120)
        while time.monotonic() < deadline and not has_mark(log, "ui_first_paint"):
            pos = look()
            if pos is not None and abs(pos - one_press) <= TOLERANCE:
                cover_moved = True
                if not cores:
                    break
            if pos is not None and abs(pos - top) > TOLERANCE and abs(pos - one_press) > TOLERANCE:
                failures.append("before the page drew, the window showed the view at %s" % pos)
                break
        xdo("key", "Next", "Next")
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not has_mark(log, "ui_first_paint"):
            time.sleep(0.05)
        if not has_mark(log, "ui_first_paint"):
            failures.append("the page never drew")
        # The view has to come where three presses put it. A press taken twice
        # may still be on its way then: Page Up, which the window hands on
        # after every key before it, must then bring the view to two presses
        # (with a press taken twice it stops at three). The window's own
        # drawing cannot stand in for the page here: it leaves the second
        # page blank, so no position is read from it.
        want, back = expected_position(3), expected_position(2)
        three = shown(want, 120, look)
        if three is not None:
            xdo("key", "Prior")
        two = shown(back, 120) if three is not None else None
        print("%s: first press before the page drew: %s; the window's drawing moved: %s; "
              "three presses give %.3f, shown: %s; Page Up then %.3f, shown: %s"
              % (name, before_page, cover_moved, want, three, back, two))
        if three is None:
            failures.append("the view never came to %.3f (now at %s): presses were lost" % (want, position()))
        elif two is None:
            failures.append("after Page Up the view never came to %.3f (now at %s): a press was taken twice"
                            % (back, position()))
        # Page Down only ever moves the view on: a read further up than one
        # before it showed a press undone (the page's own view at its top
        # where the window's drawing had shown the press).
        furthest = top
        for pos in shown_after_press:
            if pos < furthest - TOLERANCE:
                failures.append("the view showed %.3f, then went back to %.3f before coming to %.3f"
                                % (furthest, pos, want))
                break
            furthest = max(furthest, pos)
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
    # Then a start-up document that opens only after the window's start-up
    # cover has given up (25 s against its 10 s from when the web view is
    # made, as on a busy machine), all three presses long before it: the keys
    # must wait for the document, not go to a page that has none.
    cores = sorted(os.sched_getaffinity(0))[-2:]
    return max(one_case(exe, "early_keys", 0), one_case(exe, "early_keys (slow document)", 25000),
               one_case(exe, "early_keys (two busy cores)", 0, cores))


if __name__ == "__main__":
    sys.exit(main())
