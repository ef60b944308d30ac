#!/usr/bin/python3
"""Installs the build into a temporary prefix with `cmake --install`, checks
the layout (program, page library beside it, desktop entry for PDF files,
icons), then starts the installed program under Xvfb (run inside xvfb-run)
and waits until it has painted a page.

usage: install_test.py BUILD_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
from smoke import make_pdf, private_env, stop, wait_for  # noqa: E402

ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)


def find(root, name):
    for folder, _, files in os.walk(root):
        if name in files:
            return os.path.join(folder, name)
    return None


def main():
    build = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="vl-install-")
    prefix = os.path.join(tmp, "prefix")
    failures = []
    app = None
    try:
        done = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True)
        if done.returncode != 0:
            print(done.stdout + done.stderr, file=sys.stderr)
            return 1
        program = os.path.join(prefix, "bin", "vellora")
        real = os.path.realpath(program)
        if not os.access(program, os.X_OK):
            failures.append("no program at bin/vellora")
        if not os.path.exists(os.path.join(os.path.dirname(real), "libpdfium.so")):
            failures.append("libpdfium.so is not beside the installed program (%s)" % real)
        entry = os.path.join(prefix, "share", "applications", "com.orvane.vellora.desktop")
        text = open(entry).read() if os.path.exists(entry) else ""
        for line in ("MimeType=application/pdf;", "Exec=vellora %F", "Icon=com.orvane.vellora", "Name=Vellora"):
            if line not in text.splitlines():
                failures.append("the desktop entry lacks %r" % line)
        if shutil.which("desktop-file-validate") and text:
            check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
            if check.returncode != 0:
                failures.append("desktop-file-validate: " + check.stdout + check.stderr)
        for size in ICON_SIZES:
            icon = os.path.join(prefix, "share", "icons", "hicolor", "%dx%d" % (size, size), "apps",
                                "com.orvane.vellora.png")
            if not os.path.exists(icon):
                failures.append("no %dx%d icon" % (size, size))

        # The installed program, started from elsewhere, paints a page.
        env = private_env(tmp)
        log = os.path.join(tmp, "timing.json")
        env["VLRA_TIMING_LOG"] = log
        make_pdf(os.path.join(tmp, "page.pdf"), "installed")
        app = subprocess.Popen([program, os.path.join(tmp, "page.pdf")], env=env, cwd="/",
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def painted():
            try:
                with open(log) as f:
                    names = [m["name"] for m in json.load(f)]
            except (OSError, ValueError):
                return None
            return names if "ui_canvas_filled" in names or "ui_error_shown" in names else None

        names = wait_for("the installed program to paint a page", painted, 60)
        if not names:
            failures.append("the installed program painted no page")
        elif "ui_error_shown" in names:
            failures.append("the installed program showed an error: %s" % names)
        else:
            print("install: marks " + ", ".join(names))
    finally:
        if app:
            stop(app)
            errors = app.stderr.read().decode(errors="replace") if app.stderr else ""
            if failures and errors:
                print("program stderr:\n" + errors[-3000:], file=sys.stderr)
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("install: FAILED\n- " + "\n- ".join(failures), file=sys.stderr)
        return 1
    print("install: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
