#!/usr/bin/python3
"""The key map in the real window under Xvfb (run inside xvfb-run).

Opens three documents, then presses the tab keys of the key map through the X
server (xdotool) and reads which document the window shows from its title.
GTK keeps some of these keys for its own focus handling (Ctrl+Shift+Tab comes
as ISO_Left_Tab); every one must reach the page.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke import make_pdf, private_env, stop, wait_for  # noqa: E402

SUFFIX = " \u2014 Vellora"


def title():
    out = subprocess.run(["xdotool", "search", "--name", "Vellora", "getwindowname", "%@"],
                         capture_output=True, text=True, timeout=10).stdout
    for line in out.splitlines():
        if line.endswith(SUFFIX):
            return line[:-len(SUFFIX)]
    return None


def press(keys):
    subprocess.run(["xdotool", "key", "--clearmodifiers", keys], timeout=10)


def main():
    exe = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="vl-keys-")
    env = private_env(tmp)
    names = ["a.pdf", "b.pdf", "c.pdf"]
    for name in names:
        make_pdf(os.path.join(tmp, name), name)
    app = subprocess.Popen([exe] + [os.path.join(tmp, n) for n in names], env=env, cwd=tmp,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    failures = []

    def run():
        if not wait_for("a document in the title", title, 60):
            failures.append("no document showed in the title")
            return
        window = subprocess.run(["xdotool", "search", "--name", SUFFIX.strip()], capture_output=True,
                                text=True).stdout.split()
        if window:
            subprocess.run(["xdotool", "windowfocus", "--sync", window[0]], capture_output=True, timeout=10)
        # The first file shows while the other two open behind it, in order. Once
        # Ctrl+Tab has reached the last, all three are open: it then wraps round.
        deadline = time.monotonic() + 120
        while title() != names[-1] and time.monotonic() < deadline:
            before = title()
            press("ctrl+Tab")
            wait_for("the next document", lambda: title() != before, 5)
        if title() != names[-1]:
            failures.append("Ctrl+Tab never reached %s (shows %s)" % (names[-1], title()))
            return
        press("ctrl+Tab")
        if not wait_for("Ctrl+Tab to wrap round", lambda: title() == names[0], 20):
            failures.append("Ctrl+Tab from the last tab showed %s, not %s" % (title(), names[0]))
            return
        start = names[0]
        order = names
        nxt, prev = order[1 % 3], order[-1]
        cases = [
            ("ctrl+Tab", nxt), ("ctrl+shift+Tab", start),
            ("ctrl+Next", nxt), ("ctrl+Prior", start),
            ("ctrl+shift+Tab", prev), ("ctrl+Tab", start),
        ]
        for keys, expected in cases:
            press(keys)
            got = wait_for("%s to show %s" % (keys, expected), lambda: title() == expected and expected, 20)
            print("keys: %s -> %s" % (keys, title()))
            if not got:
                failures.append("%s showed %s, not %s" % (keys, title(), expected))
        press("ctrl+w")
        if not wait_for("ctrl+w to close the shown document", lambda: title() not in (None, start), 20):
            failures.append("ctrl+w left %s shown" % title())
        if app.poll() is not None:
            failures.append("the program ended with %s" % app.returncode)

    try:
        run()
    finally:
        stop(app)
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("keys: FAILED\n- " + "\n- ".join(failures), file=sys.stderr)
        return 1
    print("keys: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
