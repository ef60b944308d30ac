#!/usr/bin/python3
"""Printing in the real window under Xvfb (run inside xvfb-run).

Opens a PDF of a portrait, a landscape and a portrait page, presses Ctrl+P and
Enter in the window, and lets the print go to a PDF file through GTK's
print-to-file backend (VL_PRINT_TO_FILE). The web view gives the whole job the
orientation of its print settings, so every sheet must come out portrait with
the landscape page turned onto it: pdfinfo must list three portrait sheets.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke import has_mark, private_env, stop, verdict, wait_for  # noqa: E402

def make_pdf(path, sizes):
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for i, (w, h) in enumerate(sizes):
        n = 4 + 2 * i
        content = b"BT /F1 36 Tf 40 %d Td (Sheet %d) Tj ET" % (h - 80, i + 1)
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Contents %d 0 R "
                    b"/Resources << /Font << /F1 3 0 R >> >> >>" % (w, h, n + 1))
        objs.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
        kids.append(b"%d 0 R" % n)
    objs[1] = b"<< /Type /Pages /Kids [" + b" ".join(kids) + b"] /Count %d >>" % len(sizes)
    out = b"%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)

def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20)

def sheets(path):
    """Sheet sizes from pdfinfo, or None while the file is not a whole PDF yet."""
    try:
        info = subprocess.run(["pdfinfo", "-f", "1", "-l", "100", path], capture_output=True, text=True,
                              timeout=20)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if info.returncode != 0:
        return None
    pages = re.search(r"^Pages:\s+(\d+)", info.stdout, re.M)
    sizes = [(float(w), float(h)) for w, h in
             re.findall(r"^Page\s+\d+ size:\s+([\d.]+) x ([\d.]+)", info.stdout, re.M)]
    if not pages or int(pages.group(1)) != len(sizes):
        return None
    return sizes

def main():
    exe = sys.argv[1]
    if "DISPLAY" not in os.environ:
        print("print: run me under xvfb-run", file=sys.stderr)
        return 2
    tmp = tempfile.mkdtemp(prefix="vl-print-")
    env = private_env(tmp)
    out = os.path.join(tmp, "printed.pdf")
    env["VL_PRINT_TO_FILE"] = out
    log = os.path.join(tmp, "timing.json")
    env["VLRA_TIMING_LOG"] = log
    doc = os.path.join(tmp, "mixed.pdf")
    make_pdf(doc, [(612, 792), (792, 612), (612, 792)])
    errors = open(os.path.join(tmp, "stderr"), "w+")
    proc = subprocess.Popen([exe, doc], env=env, cwd=tmp, stdout=subprocess.DEVNULL, stderr=errors)
    failures = []
    try:
        win = wait_for("the window with the document",
                       lambda: xdotool("search", "--name", "mixed.pdf").stdout.split(), 60)
        if not win:
            failures.append("no window showed mixed.pdf")
        else:
            # Keys go in once the first page is painted and the page view has the focus.
            wait_for("the first painted page", lambda: has_mark(log, "ui_first_paint"), 60)
            time.sleep(1.0)
            xdotool("windowfocus", "--sync", win[0])
            got = None
            for _ in range(2):
                xdotool("key", "--window", win[0], "ctrl+p")
                time.sleep(3.0)  # the print dialog of the page
                xdotool("key", "--window", win[0], "Return")
                got = wait_for("the printed file", lambda: sheets(out), 60)
                if got:
                    break
            if not got:
                failures.append("nothing was printed to " + out)
            else:
                print("print: sheets " + ", ".join("%gx%g" % s for s in got))
                if len(got) != 3:
                    failures.append("expected 3 sheets, got %d" % len(got))
                if any(w > h for w, h in got):
                    failures.append("a sheet is not portrait: %s" % got)
                # Each sheet holds its page image upright on the portrait sheet: the
                # landscape page's image arrives turned, so it too is taller than wide.
                listing = subprocess.run(["pdfimages", "-list", out], capture_output=True, text=True).stdout
                images = [(int(m.group(1)), int(m.group(2)), int(m.group(3))) for m in
                          re.finditer(r"^\s*(\d+)\s+\d+\s+\w+\s+(\d+)\s+(\d+)", listing, re.M)]
                print("print: images (sheet, w, h) %s" % images)
                if images and any(w >= h for _, w, h in images if w * h > 10000):
                    failures.append("a page image lies sideways on its sheet: %s" % images)
        if proc.poll() is not None:
            failures.append("the window ended with %s" % proc.returncode)
    finally:
        stop(proc)
    return verdict("print", failures, errors, tmp)

if __name__ == "__main__":
    sys.exit(main())
