#!/usr/bin/python3
"""A dialog keeps its size and place while it is used, in the real window (run inside xvfb-run).

Opens "Save pages as images" from the More menu with the pointer, as a user
would, and clicks one choice after another: "Pages", "Current page", JPEG,
300 dpi. After each click the dialog's card (the white block over the
darkened window) must have the same bounds as when it opened. The web view
laid a fieldset out with its legend counted twice until the first click
relaid it: the card shrank and moved, and the next click landed elsewhere.
The browser test of the same dialog runs in another engine, which never did.
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import ImageGrab

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke import has_mark, make_pages, private_env, stop, verdict, wait_for  # noqa: E402

# The More button at the toolbar's right end, in the default 1100 px window,
# and "Save pages as images…", the eighth item of its menu.
MORE_AT = (1076, 22)
IMAGES_ITEM_AT = (946, 283)
# The choices, from the card's top-left corner: the radio buttons of
# "Pages", "Current page", "JPEG" and "300 dpi" (the form's 30 px rows).
CHOICES = [("Pages", 46, 161), ("Current page", 46, 131), ("JPEG", 46, 255), ("300 dpi", 46, 379)]


def card():
    """The bounds of the white card on screen, or None."""
    try:
        a = np.asarray(ImageGrab.grab().convert("RGB"))
    except OSError:
        return None
    white = (a == 255).all(axis=2)
    rows, cols = np.flatnonzero(white.sum(axis=1) > 300), np.flatnonzero(white.sum(axis=0) > 300)
    if rows.size == 0 or cols.size == 0:
        return None
    return int(cols[0]), int(rows[0]), int(cols[-1]), int(rows[-1])


def menu_shown():
    """Whether the More menu's white panel shows below the button."""
    try:
        a = np.asarray(ImageGrab.grab().crop((IMAGES_ITEM_AT[0] - 100, 60, IMAGES_ITEM_AT[0] + 100, 400)).convert("L"))
    except OSError:
        return False
    return bool((a >= 250).mean() > 0.7)


def settled_card(seconds=30):
    """The card's bounds once they stayed the same for half a second."""
    deadline = time.monotonic() + seconds
    last, since = card(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = card()
        if now != last:
            last, since = now, time.monotonic()
        elif now is not None and time.monotonic() - since >= 0.5:
            return now
    return None


def click(x, y, window=None):
    """A click at (x, y) of the window, or of the screen without one."""
    where = ["--window", window] if window else []
    subprocess.run(["xdotool", "mousemove", *where, str(x), str(y), "click", "1"], timeout=20)


def main():
    exe = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="vl-dialog-places-")
    env = private_env(tmp)
    log = os.path.join(tmp, "timing.json")
    env["VLRA_TIMING_LOG"] = log
    doc = os.path.join(tmp, "Deck.pdf")
    make_pages(doc, [(612, 792)] * 5)
    errors = open(os.path.join(tmp, "stderr"), "w+")
    app = subprocess.Popen([exe, doc], env=env, cwd=tmp, stdout=subprocess.DEVNULL, stderr=errors)
    failures = []
    try:
        found = wait_for("the window", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(app.pid)], capture_output=True,
            text=True).stdout.split(), 60)
        if not found or not wait_for("the first paint", lambda: has_mark(log, "ui_first_paint"), 120):
            failures.append("the window never showed the document")
            return verdict("dialog_places", failures, errors, tmp)
        window = found[-1]
        # The page may take the pointer a moment after its first paint, and
        # its menu a moment after the click: each click is repeated until
        # what it opens shows.
        first = None
        for _ in range(10):
            click(*MORE_AT, window)
            if not wait_for("the More menu", menu_shown, 20):
                continue
            click(*IMAGES_ITEM_AT, window)
            if wait_for("the dialog", lambda: card() is not None and not menu_shown(), 20):
                first = settled_card()
                break
        if first is None:
            failures.append("the page images dialog never showed")
            return verdict("dialog_places", failures, errors, tmp)
        print("dialog_places: the card opened at %s" % (first,))
        for name, dx, dy in CHOICES:
            click(first[0] + dx, first[1] + dy)
            now = settled_card()
            print("dialog_places: after %s: %s" % (name, now))
            if now != first:
                failures.append("after choosing %s the card was at %s, not %s" % (name, now, first))
                break
    finally:
        stop(app)
    return verdict("dialog_places", failures, errors, tmp)


if __name__ == "__main__":
    sys.exit(main())
