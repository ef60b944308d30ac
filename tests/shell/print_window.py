#!/usr/bin/python3
"""Printing in the real window under Xvfb (run inside xvfb-run).

Opens a PDF of A4 and Letter pages, each portrait and landscape, presses
Ctrl+P and Enter in the window, and lets the print go to a PDF file through
the system print dialog and GTK's print-to-file backend: the hook
VL_PRINT_TO_FILE chooses "Print to File" with that file in the dialog and
presses its Print, as a user would; the paper is A4 or Letter
(VL_PRINT_PAPER), chosen portrait or landscape (VL_PRINT_ORIENTATION). The
first run prints twice (a second print once destroyed the page view), the
first file moved away before the second is asked for. Every sheet must be the chosen paper (in
either orientation: a landscape choice prints the paper upright), and each
page image must fill it less the sheet's 5 mm inner space: its size on the
sheet (pixels and resolution from pdfimages -list) within 2 % of the largest
that fits the sheet, the page turned to the sheet's orientation.
"""
import os
import re
import subprocess
import sys
import tempfile

from PIL import ImageChops, ImageFilter, ImageGrab

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke import has_mark, make_pages, private_env, stop, verdict, wait_for  # noqa: E402

A4 = (595, 842)
LETTER = (612, 792)
PAGES = [A4, A4[::-1], LETTER, LETTER[::-1]]
PAPERS = [("iso_a4", (595.28, 841.89)), ("na_letter", (612.0, 792.0))]
ORIENTATIONS = ["portrait", "landscape"]
INNER = 5 / 25.4 * 72  # the sheet's inner space on each side, in points


# The page's own print dialog is up while its primary button (solid accent
# #175cd3, 34 px high) shows; the progress dialog that follows has only Cancel.
ACCENT = (0x17, 0x5c, 0xd3)


def print_dialog_shown():
    """Whether the screen shows a solid block of the accent, as the print dialog's Print button."""
    try:
        screen = ImageGrab.grab().convert("RGB")
    except OSError:
        return False
    near = [band.point(lambda v, c=c: 255 if abs(v - c) <= 24 else 0) for band, c in zip(screen.split(), ACCENT)]
    mask = ImageChops.multiply(ImageChops.multiply(near[0], near[1]), near[2])
    # Rings and borders of the accent are a few pixels wide; the button is solid.
    return mask.filter(ImageFilter.MinFilter(11)).getbbox() is not None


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


def placed_images(path):
    """(sheet, width, height) in points of each page image, from its pixels and resolution."""
    listing = subprocess.run(["pdfimages", "-list", path], capture_output=True, text=True).stdout
    images = []
    for m in re.finditer(r"^\s*(\d+)\s+\d+\s+\w+\s+(\d+)\s+(\d+)\s+(?:\S+\s+){7}(\d+)\s+(\d+)", listing, re.M):
        sheet, w, h, xppi, yppi = (int(v) for v in m.groups())
        if w * h > 10000:
            images.append((sheet, w / xppi * 72, h / yppi * 72))
    return images


def fitted(page, sheet):
    """The largest size of the page's shape, turned to the sheet's orientation, inside the sheet less the inner space."""
    w, h = (min(page), max(page)) if sheet[0] <= sheet[1] else (max(page), min(page))
    box_w, box_h = sheet[0] - 2 * INNER, sheet[1] - 2 * INNER
    scale = min(box_w / w, box_h / h)
    return w * scale, h * scale


def ask_to_print(win):
    """Ctrl+P until the page's print dialog shows (a key that came before the
    page could take it does nothing), then Enter until the dialog has gone.
    Nothing is pressed after that: an Enter once the dialog has gone would
    meet the Cancel of the page's "Preparing to print" dialog and end the
    print."""
    for _ in range(10):
        xdotool("key", "--window", win, "ctrl+p")
        if wait_for("the print dialog", print_dialog_shown, 30):
            break
    else:
        return False
    for _ in range(10):
        xdotool("key", "--window", win, "Return")
        if wait_for("the print dialog to close", lambda: not print_dialog_shown(), 30):
            return True
    return False


def print_once(exe, tmp, paper_name, orientation, failures, times=1):
    """Prints `times` times in one run of the window; a list of (sheets, images) per print written."""
    env = private_env(tmp)
    out = os.path.join(tmp, "printed.pdf")
    env["VL_PRINT_TO_FILE"] = out
    env["VL_PRINT_PAPER"] = paper_name
    env["VL_PRINT_ORIENTATION"] = orientation
    paper_name = "%s %s" % (paper_name, orientation)
    log = os.path.join(tmp, "timing.json")
    env["VLRA_TIMING_LOG"] = log
    doc = os.path.join(tmp, "mixed.pdf")
    make_pages(doc, PAGES)
    errors = open(os.path.join(tmp, "stderr"), "w+")
    proc = subprocess.Popen([exe, doc], env=env, cwd=tmp, stdout=subprocess.DEVNULL, stderr=errors)
    results = []
    try:
        win = wait_for("the window with the document",
                       lambda: xdotool("search", "--name", "mixed.pdf").stdout.split(), 60)
        if not win:
            failures.append("%s: no window showed mixed.pdf" % paper_name)
        elif not wait_for("the first painted page", lambda: has_mark(log, "ui_first_paint"), 60):
            failures.append("%s: the page never painted" % paper_name)
        else:
            for n in range(1, times + 1):
                which = "%s, print %d of %d" % (paper_name, n, times)
                xdotool("windowfocus", "--sync", win[0])
                if not ask_to_print(win[0]):
                    failures.append("%s: the page's print dialog never showed, or never took Enter" % which)
                    break
                # The print is under way: the page renders the sheets, the
                # system dialog is answered, then the web view writes them
                # (minutes on a loaded machine).
                got = wait_for("the printed file", lambda: sheets(out), 420)
                if not got:
                    failures.append("%s: nothing was printed to %s" % (which, out))
                    break
                kept = os.path.join(tmp, "printed-%d.pdf" % n)
                os.rename(out, kept)
                results.append((got, placed_images(kept)))
        if proc.poll() is not None:
            failures.append("%s: the window ended with %s" % (paper_name, proc.returncode))
    finally:
        stop(proc)
        errors.close()
    return results


def judge(name, got, images, paper, failures):
    """Every sheet the paper, every page image filling its sheet less the inner space."""
    print("print: %s sheets %s" % (name, ", ".join("%gx%g" % s for s in got)))
    print("print: %s images (sheet, w pt, h pt) %s" %
          (name, ", ".join("(%d, %.1f, %.1f)" % i for i in images)))
    if len(got) != len(PAGES):
        failures.append("%s: expected %d sheets, got %d" % (name, len(PAGES), len(got)))
    if any(abs(min(w, h) - paper[0]) > 1 or abs(max(w, h) - paper[1]) > 1 for w, h in got):
        failures.append("%s: a sheet is not the paper: %s" % (name, got))
    if len(images) != len(PAGES):
        failures.append("%s: expected %d page images, got %s" % (name, len(PAGES), images))
        return
    for (sheet, w, h), page in zip(images, PAGES):
        want_w, want_h = fitted(page, got[sheet - 1] if 0 < sheet <= len(got) else paper)
        print("print: %s page %gx%g fills %.1f %% of the largest fit" % (name, page[0], page[1], 100 * w / want_w))
        if abs(w - want_w) > 0.02 * want_w or abs(h - want_h) > 0.02 * want_h:
            failures.append("%s: the page %gx%g fills %.1fx%.1f pt of sheet %d, not %.1fx%.1f" %
                            (name, page[0], page[1], w, h, sheet, want_w, want_h))


def main():
    exe = sys.argv[1]
    if "DISPLAY" not in os.environ:
        print("print: run me under xvfb-run", file=sys.stderr)
        return 2
    tmp = tempfile.mkdtemp(prefix="vl-print-")
    failures = []
    runs = [(p, paper, o) for p, paper in PAPERS for o in ORIENTATIONS]
    for i, (paper_name, paper, orientation) in enumerate(runs):
        results = print_once(exe, os.path.join(tmp, paper_name + "-" + orientation), paper_name, orientation,
                             failures, 2 if i == 0 else 1)
        for n, (got, images) in enumerate(results, 1):
            name = "%s %s%s" % (paper_name, orientation, ", print %d" % n if len(results) > 1 else "")
            judge(name, got, images, paper, failures)
    errors = open(os.path.join(tmp, "stderr"), "w+")
    for paper_name, _, orientation in runs:
        try:
            with open(os.path.join(tmp, paper_name + "-" + orientation, "stderr")) as f:
                errors.write(f.read())
        except OSError:
            pass
    return verdict("print", failures, errors, tmp)


if __name__ == "__main__":
    sys.exit(main())
