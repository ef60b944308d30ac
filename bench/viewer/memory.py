#!/usr/bin/env python3
"""Memory while reading a 2,016-page file, side by side with Evince.

Run inside a private X server (xvfb-run -a -s "-screen 0 1280x1024x24 -noreset").
Starts each viewer with the same file, pages through it (Page Down, 300 times),
waits for it to settle and sums the proportional set size (PSS) of the
viewer's process and every process under it (for Vellora: the window, the web
process and the network process). Prints both sums and their ratio (aim: at
most 2.0).

usage: xvfb-run -a bench/viewer/memory.py [--exe PATH] [--presses N]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from first_paint import find_exe, write_pdf  # noqa: E402

sys.dont_write_bytecode = True


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def measure(cmd, env, presses):
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        win = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not win:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(proc.pid)],
                                   capture_output=True, text=True).stdout.split()
            win = found[-1] if found else None
            time.sleep(0.3)
        if not win:
            return None
        time.sleep(3)
        subprocess.run(["xdotool", "windowfocus", "--sync", win], capture_output=True)
        subprocess.run(["xdotool", "mousemove", "--window", win, "500", "400", "click", "1"], capture_output=True)
        subprocess.run(["xdotool", "key", "--window", win, "--delay", "30", "--repeat", str(presses), "Next"],
                       capture_output=True, timeout=600)
        time.sleep(4)
        parts = [(process_name(p), pss_kib(p) / 1024) for p in descendants(proc.pid)]
        print("  %s: %s" % (os.path.basename(cmd[0]), ", ".join("%s %.0f" % part for part in parts if part[1] > 0)))
        return sum(size for _, size in parts)
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe")
    parser.add_argument("--presses", type=int, default=300)
    args = parser.parse_args()
    if "DISPLAY" not in os.environ:
        sys.exit("run me under xvfb-run")
    exe = find_exe(args.exe)
    tmp = tempfile.mkdtemp(prefix="vl-mem-")
    try:
        doc = os.path.join(tmp, "long.pdf")
        write_pdf(doc, 2016)
        env = dict(os.environ)
        for var, sub in (("XDG_RUNTIME_DIR", "run"), ("XDG_CONFIG_HOME", "config"),
                         ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache")):
            env[var] = os.path.join(tmp, sub)
            os.makedirs(env[var], mode=0o700)
        ours = measure([exe, doc], env, args.presses)
        evince = measure(["evince", doc], env, args.presses) if shutil.which("evince") else None
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("memory after %d pages down through 2,016 pages (PSS of all processes)" % args.presses)
    print("vellora %s MiB" % ("%.0f" % ours if ours else "?"))
    print("evince  %s MiB" % ("%.0f" % evince if evince else "?"))
    if ours and evince:
        print("ratio vellora/evince %.2f (aim <= 2.0)" % (ours / evince))


if __name__ == "__main__":
    main()
