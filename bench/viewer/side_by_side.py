"""What the benchmarks that run our window beside Evince share: their
options, the setting up of a run (the cores paging.py's sessions are pinned
to, our executable, Evince present, a work folder holding paging.py's manual)
and the line that says under what load the figures were taken.

Imports nothing heavy, so that --help works without numpy and PIL: paging.py
is imported when a run is set up.
"""

import argparse
import contextlib
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def options(runs=3):
    """The options --exe, --runs, --pin (cores; "" runs unpinned) and --base
    (the document the manual is made from)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe")
    ap.add_argument("--runs", type=int, default=runs)
    ap.add_argument("--pin", default="0,1")
    ap.add_argument("--base")
    return ap


@contextlib.contextmanager
def run_setup(args, name):
    """(paging, our executable, a work folder, the manual in it); the folder
    is removed afterwards."""
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
    import paging  # noqa: E402  (needs numpy and PIL)
    from first_paint import find_exe  # noqa: E402
    paging.PIN = args.pin
    exe = find_exe(args.exe)
    if not shutil.which("evince"):
        sys.exit("evince is not installed")
    work = tempfile.mkdtemp(prefix="vl-bench-%s-" % name)
    try:
        yield paging, exe, work, paging.make_document(args.base or paging.BASE_PDF, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def load_line(pin):
    """The closing line: the load average, and the cores the runs were pinned to."""
    return "\nload average at the end: %s; %s" % (" ".join(open("/proc/loadavg").read().split()[:3]),
                                                 "pinned to cores %s, a CPU-bound loop on each" % pin if pin
                                                 else "not pinned")
