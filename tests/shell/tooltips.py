#!/usr/bin/python3
"""The web view's own tooltips stay off in the real window (run inside xvfb-run).

The page draws its tooltips itself; WebKit's would show beside them, and stay
where they appeared until the pointer moves. Rests the pointer on the Open
button through the X server (xdotool), checks that no tooltip window appears,
then clicks it: the open dialog appearing shows the pointer really reached the
page. A native tooltip appears here within a second when the window leaves
them on (measured under Xvfb); a busy machine can only make this check miss
one, never fail.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke import make_pdf, private_env, stop, wait_for  # noqa: E402

TITLE = "tip.pdf \u2014 Vellora"
# The Open button: the second control of the 44 px toolbar, after the 32 px
# side-panel button and the 8 px inset.
OPEN_AT = (80, 22)
REST_SECONDS = 5


def windows():
    """The top-level windows of the X server, by id."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, timeout=10).stdout
    return set(re.findall(r"^\s+(0x[0-9a-f]+)", out, re.M))


def main():
    exe = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="vl-tips-")
    env = private_env(tmp)
    doc = os.path.join(tmp, "tip.pdf")
    make_pdf(doc, "tip")
    app = subprocess.Popen([exe, doc], env=env, cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    failures = []
    try:
        found = wait_for("the document in the title", lambda: subprocess.run(
            ["xdotool", "search", "--name", TITLE], capture_output=True, text=True).stdout.split(), 60)
        if not found:
            failures.append("the window never showed the document")
            return 1
        window = found[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", window], capture_output=True, timeout=10)
        before = windows()
        x, y = OPEN_AT
        for dx in (-40, -20, -5, 0, 1, 2):
            subprocess.run(["xdotool", "mousemove", "--window", window, str(x + dx), str(y)], timeout=10)
            time.sleep(0.1)
        deadline = time.monotonic() + REST_SECONDS
        while time.monotonic() < deadline:
            extra = windows() - before
            if extra:
                failures.append("a window appeared while the pointer rested on a button: %s" % sorted(extra))
                break
            time.sleep(0.1)
        subprocess.run(["xdotool", "click", "1"], timeout=10)
        if not wait_for("the open dialog", lambda: windows() - before, 60):
            failures.append("a click on the Open button opened no dialog, so the pointer never reached the page")
        if app.poll() is not None:
            failures.append("the program ended with %s" % app.returncode)
    finally:
        stop(app)
        shutil.rmtree(tmp, ignore_errors=True)
        if failures:
            print("tooltips: FAILED\n- " + "\n- ".join(failures), file=sys.stderr)
    if failures:
        return 1
    print("tooltips: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
