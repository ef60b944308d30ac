#!/usr/bin/python3
"""A protected file given at start-up: the window's first frame is its
password prompt, and takes the keys at once (run inside xvfb-run).

Starts the executable with a password-protected PDF, gives the window the
input focus as soon as it is on screen and types the password and Return
right away, most likely before the page has shown its prompt. The window
holds those keys and must hand them to the prompt when it shows: the
document then opens with them (the timing log is written at its first paint,
and the title names it). The prompt is the page ready for input: the window
must count the page ready ("window_page_ready", which lifts its start-up
cover and hands over the keys) once the prompt showed, before the document
opened and drew, and never leave the cover to its time limit after that
("window_cover_limit" later than "window_page_ready"). A start so slow that
the page's script first ran after that limit (25 s on two cores shared with
twelve CPU-bound loops) has the limit lift the cover before any prompt: that
order is right and is reported, not failed. The window's own first frame
must have drawn the prompt ("window_password_prompt") before the page was
ready: a window blank until the page's prompt came told the user nothing.

usage: startup_prompt.py EXECUTABLE
"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from early_keys import focus_window, xdo  # noqa: E402
from smoke import has_mark, make_pdf, private_env, stop, verdict, wait_for, window_names  # noqa: E402

PASSWORD = "open sesame"


def marks(log):
    """{name: ms since the process started} from the timing log."""
    try:
        with open(log) as f:
            return {m["name"]: m["ms"] for m in json.load(f)}
    except (OSError, ValueError, KeyError, TypeError):
        return {}


def main():
    exe = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="vl-startup-prompt-")
    env = private_env(tmp)
    log = os.path.join(tmp, "timing.json")
    env["VLRA_TIMING_LOG"] = log
    plain = os.path.join(tmp, "plain.pdf")
    make_pdf(plain, "locked")
    pdf = os.path.join(tmp, "locked.pdf")
    subprocess.run(["qpdf", "--encrypt", PASSWORD, "owner-" + PASSWORD, "256", "--", plain, pdf], check=True)
    errors = open(os.path.join(tmp, "stderr"), "w+")
    app = subprocess.Popen([exe, pdf], env=env, cwd=tmp, stdout=subprocess.DEVNULL, stderr=errors)
    failures = []
    try:
        if not focus_window(app.pid):
            failures.append("the window never took the input focus")
            return verdict("startup_prompt", failures, errors, tmp)
        early = not has_mark(log, "ui_first_paint")
        xdo("type", "--delay", "30", PASSWORD)
        xdo("key", "Return")
        if not wait_for("the document's first paint", lambda: has_mark(log, "ui_first_paint"), 120):
            failures.append("the document never opened: the typed password did not reach the prompt")
        names = marks(log)
        shown = ", ".join("%s %.0f ms" % (n, ms or 0) for n, ms in names.items())
        print("startup_prompt: typed before the page drew: %s; marks: %s" % (early, shown))
        if names and "ui_password_prompt_shown" not in names:
            failures.append("the page never reported its password prompt")
        ready, limit = names.get("window_page_ready"), names.get("window_cover_limit")
        drawn = names.get("window_password_prompt")
        if names and drawn is None:
            failures.append("the window's first frame never showed the password prompt")
        elif drawn is not None and ready is not None and drawn > ready:
            failures.append("the window showed the password prompt only once the page was ready")
        if names and ready is None:
            failures.append("the window never counted the page ready")
        elif "document_opened" in names and ready >= names["document_opened"]:
            failures.append("the window counted the page ready only once the document was open, not at the prompt")
        if limit is not None and ready is not None and limit > ready:
            failures.append("the start-up cover was left to its time limit after the page was ready")
        elif limit is not None:
            print("startup_prompt: the cover's time limit came before the prompt (a slow start)")
        if names and not wait_for("the document in the title",
                                  lambda: "locked.pdf \u2014 Vellora" in window_names(), 60):
            failures.append("the window's title never named the document; windows:\n" + window_names())
        if app.poll() is not None:
            failures.append("the program ended with %s" % app.returncode)
    finally:
        stop(app)
    return verdict("startup_prompt", failures, errors, tmp)


if __name__ == "__main__":
    sys.exit(main())
