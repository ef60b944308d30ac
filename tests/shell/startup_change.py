#!/usr/bin/python3
"""A start-up document replaced on disk after its open but before the page
shows it (a busy machine: the web view came up 2-3 s after the open) is
reloaded like any other change: its new version comes on screen (run inside
xvfb-run).

The start-up answer is held back (VL_TEST_SLOW_STARTUP_MS) so that the file
is replaced, as editors save (written beside it and renamed over it), once the
program holds the first version open and before the page has its tab. The
page's one-colour sheet tells the versions apart: blue, then green.

usage: startup_change.py EXECUTABLE
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke import stream, wait_for, write_pdf  # noqa: E402
from window_pixels import Window  # noqa: E402

BLUE = (0, 0, 255)
GREEN = (0, 160, 0)


def sheet_pdf(path, colour):
    """One 300 x 400 page filled with one colour."""
    fill = b"%g %g %g rg 0 0 300 400 re f" % tuple(c / 255 for c in colour)
    write_pdf(path, [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents 4 0 R >>",
        stream(fill),
    ])


def holds_open(pid, path):
    """Whether the process has the file at `path` (this very file) open."""
    folder = "/proc/%d/fd" % pid
    try:
        names = os.listdir(folder)
    except OSError:
        return False
    for name in names:
        try:
            if os.readlink(os.path.join(folder, name)) == path:
                return True
        except OSError:
            pass
    return False


def shows(window, colour):
    width, height = window.size()
    colours = window.grab((0, 0, width, height)).getcolors(1 << 20) or []
    return any(all(abs(a - b) <= 24 for a, b in zip(c, colour)) for _, c in colours)


def main():
    exe = sys.argv[1]
    if "DISPLAY" not in os.environ:
        print("startup_change: run me under xvfb-run", file=sys.stderr)
        return 2
    tmp = tempfile.mkdtemp(prefix="vl-startup-change-")
    doc = os.path.realpath(os.path.join(tmp, "changing.pdf"))
    sheet_pdf(doc, BLUE)
    # Long enough for the replacement below to come first on a loaded machine;
    # the test waits for states, this only opens the gap it needs.
    window = Window(exe, os.path.join(tmp, "home"), doc, {"VL_TEST_SLOW_STARTUP_MS": "4000"})
    failures = []
    try:
        if not wait_for("the first version held open", lambda: holds_open(window.proc.pid, doc), 180):
            failures.append("the program never opened the file")
            return 1
        fresh = os.path.join(tmp, ".changing.pdf.new")
        sheet_pdf(fresh, GREEN)
        os.rename(fresh, doc)
        if not window.ready():
            failures.append("the window never painted its first page")
        elif not wait_for("the new version on screen", lambda: shows(window, GREEN), 120):
            failures.append("the version written after the open never showed (blue on screen: %s)" %
                            shows(window, BLUE))
    finally:
        window.stop()
        errors = window.stderr()
        if failures:
            print("startup_change: FAILED\n- " + "\n- ".join(failures), file=sys.stderr)
            print("window stderr:\n" + errors, file=sys.stderr)
        else:
            print("startup_change: passed")
        shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
