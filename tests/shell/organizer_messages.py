#!/usr/bin/python3
"""Messages over the page organizer, in the real window under Xvfb (run inside
xvfb-run).

With the organizer open on a three-page file and its first page deleted:
1. Ctrl+A then Delete shows the message that a document needs a page, above
   the organizer (the message's dark box on the organizer's light grid);
2. the file is deleted, then Ctrl+S: the failure is shown above the
   organizer, which stays open with its work (no file is written, and a close
   request still asks about the unsaved changes).

Every step waits for a state: the first paint in the timing log, pixels of the
window, the file on disk.

usage: organizer_messages.py EXECUTABLE CLOSE_REQUEST
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke import make_pages, verdict, wait_for  # noqa: E402
from window_pixels import Window, near, press  # noqa: E402

# The window's default width and the toolbar's right-hand group (toolbar.css):
# 8 px inset, 32 px buttons 2 px apart; Organize is the fourth from the right.
WIDTH = 1100
ORGANIZE = (WIDTH - 8 - 3 * 34 - 16, 22)
TAB_STRIP = (2, 60)  # the tab strip, or the organizer's grid below its 52 px bar
BG = (232, 234, 237)  # --bg, which the organizer's grid shows there
TOAST = (32, 33, 36)  # --toast, the message's box


def message_shown(win):
    """Whether the message's dark box shows at the foot of the window (24 px up, centred)."""
    _, height = win.size()
    image = win.grab((WIDTH // 2 - 150, height - 40, WIDTH // 2 + 150, height - 26))
    data = image.load()
    w, h = image.size
    dark = sum(1 for x in range(0, w, 4) for y in range(h) if near(data[x, y], TOAST, 6))
    return dark > 100


def dialog_shown(win):
    # The modal layer lays 35 % black over the window: its top-left corner turns grey.
    return max(win.pixel((2, 2))) < 200


def organizer_shown(win):
    return near(win.pixel(TAB_STRIP), BG)


def main():
    exe, close_request = sys.argv[1], sys.argv[2]
    if "DISPLAY" not in os.environ:
        print("organizer_messages: run me under xvfb-run", file=sys.stderr)
        return 2
    tmp = tempfile.mkdtemp(prefix="vl-orgmsg-")
    doc = os.path.join(tmp, "pages.pdf")
    make_pages(doc, [(300, 400)] * 3)
    failures = []
    win = Window(exe, os.path.join(tmp, "run"), doc)

    def run():
        if not win.ready():
            failures.append("the window never showed its first page")
            return
        # A click right after the first paint may go nowhere (the window's
        # cover is still up): clicked again until the organizer shows.
        for _ in range(10):
            win.click(ORGANIZE)
            if wait_for("the organizer", lambda: organizer_shown(win), 5):
                break
        if not organizer_shown(win):
            failures.append("the organizer did not open")
            return
        win.click((600, 800))  # the grid's empty part: the keys go to the grid
        press("Delete")  # the focused first page goes: there is work to keep
        press("ctrl+a", "Delete")
        if not wait_for("the message that a page must stay", lambda: message_shown(win), 60):
            failures.append("Ctrl+A, Delete showed no message above the organizer")
        elif not wait_for("the message to go", lambda: not message_shown(win), 60):
            failures.append("the message never went")

        os.remove(doc)
        press("ctrl+s")
        if not wait_for("the failure to save", lambda: message_shown(win), 60):
            failures.append("Ctrl+S on a deleted file showed no message above the organizer")
        if not organizer_shown(win):
            failures.append("the failed save closed the organizer")
        if os.path.exists(doc):
            failures.append("the failed save wrote the file")
        # The work is kept: closing still asks about the unsaved changes.
        subprocess.run([close_request, win.win], timeout=20, check=False)
        if not wait_for("the question", lambda: dialog_shown(win) or win.proc.poll() is not None, 60) or \
                win.proc.poll() is not None:
            failures.append("after the failed save the organizer's changes were gone (a close request %s)" %
                            ("ended the program" if win.proc.poll() is not None else "asked nothing"))
            return
        press("Escape")  # Keep organizing
        if not wait_for("the question to go", lambda: not dialog_shown(win), 60) or not organizer_shown(win):
            failures.append("Keep organizing did not keep the organizer open")

    try:
        run()
    finally:
        win.stop()
    errors = open(os.path.join(tmp, "stderr.all"), "w+")
    errors.write(win.stderr())
    return verdict("organizer_messages", failures, errors, tmp)


if __name__ == "__main__":
    sys.exit(main())
