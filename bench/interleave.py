#!/usr/bin/python3
"""Times whole processes side by side: the commands run in turn (A B C A B C
...) so that a drift in the machine's speed falls on all of them alike, and
each is reported by the medians of its runs: CPU time (user + system of the
process and everything it waited for, from wait4), wall time and peak
resident size. The first command is ours; every other one is a peer, and the
line of each peer ends with our ratios to it (medians over medians).

usage: bench/interleave.py [--runs N] [--label TEXT] [--clean PATH]...
                           NAME=COMMAND NAME=COMMAND...

A COMMAND is split as a shell splits words and run without a shell; its
output is thrown away. The peak is the one /usr/bin/time reads of the
command: a process forked from this script starts with the script's own
pages (about 15 MiB) and keeps that mark through its exec, so wait4 gave
every run that peaked lower 14.7 MiB (mutool's page text, 11 MB, among
them). /usr/bin/time forks the command from its own 2 MB; without it (the
Debian package "time") the peaks are wait4's, and a note says so. A --clean path is removed before every run of a
command that names it (an output that a tool refuses to overwrite; a
directory is emptied). A run that fails stops the benchmark
with its exit status and stderr.
"""
import argparse
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def run_once(argv, clean):
    for path in clean:
        if not any(arg == path or arg.startswith(path + "/") for arg in argv):
            continue
        if os.path.isdir(path):
            shutil.rmtree(path)
            os.mkdir(path)
        elif os.path.exists(path):
            os.remove(path)
    marks = None
    if TIME:
        marks = tempfile.NamedTemporaryFile(prefix="vl-interleave-", delete=False)
        marks.close()
        argv = [TIME, "-q", "-f", "%M", "-o", marks.name] + argv
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.stderr.write(f"{shlex.join(argv)} failed ({proc.returncode}):\n{err.decode(errors='replace')}\n")
        sys.exit(1)
    peak = usage.ru_maxrss
    if marks:
        with open(marks.name) as f:
            peak = int(f.read().split()[-1])
        os.remove(marks.name)
    return usage.ru_utime + usage.ru_stime, wall, peak / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--label", default="")
    parser.add_argument("--clean", action="append", default=[])
    parser.add_argument("commands", nargs="+")
    args = parser.parse_args()
    names, argvs = [], []
    for entry in args.commands:
        name, _, command = entry.partition("=")
        names.append(name)
        argvs.append(shlex.split(command))
    rows = {name: [] for name in names}
    for _ in range(max(1, args.runs)):
        for name, argv in zip(names, argvs):
            rows[name].append(run_once(argv, args.clean))
    load = os.getloadavg()[0]
    print(f"{args.label}: median of {args.runs} interleaved runs, load average {load:.1f}")
    if not TIME:
        print("  (no /usr/bin/time: peaks under this script's own, about 15 MiB, read as that)")
    medians = {}
    for name in names:
        cpu, wall, peak = (statistics.median(column) for column in zip(*rows[name]))
        medians[name] = (cpu, wall, peak)
    width = max(len(n) for n in names)
    ours = names[0]
    for name in names:
        cpu, wall, peak = medians[name]
        line = f"  {name:<{width}}  cpu {cpu * 1000:8.1f} ms  wall {wall * 1000:8.1f} ms  peak {peak:7.1f} MiB"
        if name != ours:
            o = medians[ours]
            line += f"   {ours}/{name}: cpu {o[0] / cpu:.2f}  wall {o[1] / wall:.2f}  peak {o[2] / peak:.2f}"
        print(line)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
