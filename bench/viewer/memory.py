#!/usr/bin/python3
"""Memory of a viewer: the proportional set size (PSS) of a process and of
every process under it (for Vellora: the window, the web process and the
network process).

The comparison with Evince is paging.py's: both viewers paged to the same
page of a real typeset document, from one run. Running this file runs that.
"""

import os
import sys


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


def main():
    paging = os.path.join(os.path.dirname(os.path.abspath(__file__)), "paging.py")
    os.execv("/usr/bin/python3", ["/usr/bin/python3", paging] + sys.argv[1:])


if __name__ == "__main__":
    main()
