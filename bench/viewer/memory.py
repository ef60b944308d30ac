#!/usr/bin/python3
"""Memory and the work after start-up of a viewer, side by side with Evince.

One run of each viewer, interleaved (ours, Evince, ours, ...), each on its own
private Xvfb in an 1100 x 860 window, pinned with a CPU-bound loop beside it
on each pinned core (paging.py's sessions; --pin "" runs unpinned). Rows:

- memory idle: the proportional set size (PSS) of the viewer's process and
  every process under it (for Vellora the window, the web process and the
  network process), 20 s after exec on a 1-page file and on paging.py's
  2,016-page typeset manual;
- memory at an equal page: the manual, the zoom set to fit the width in both,
  page 151 reached through each viewer's own go-to-page box, and the view
  read back from the screen (position_code.py) to be on that page; PSS once
  the view has been still for 2 s and 20 s have passed since exec;
- work after ready, on the manual: the CPU time of all the viewer's processes
  by interactive ready (paging.py's: Page Down every 250 ms until the view
  moves), in the 3 s after, and until when after ready it kept busy: the
  end of the last half second with more than 25 ms of CPU (within 6 s).

PSS shares each page among the processes that map it: another program using
the same libraries (a second WebKit application) lowers ours, and so does it
our private bytes (USS, printed beside it), whose library pages then count as
shared. On a shared machine the same build measured 143 and 203-205 MiB PSS
idle on the 1-page file in one run of three, its WebKit and JavaScriptCore
pages 10.9 against 56.5 MiB private: the number of other processes mapping
WebKit is printed with each run's private bytes by kind.

Figures (3 interleaved runs, pinned to 2 cores with a loop on each, load
27-36; MiB PSS, ours / Evince): idle on 1 page 143-205 / 51-52, on 2,016
pages 140-208 / 67-94, at page 151 160-231 / 81-110. Private bytes idle on 1
page, ours: heap and anonymous memory 42-53 (Evince 15), the speech voices
WebKit links 9.3 (three processes, about 3 each, their relocated tables),
the GL driver and LLVM 9 (the web process: WebKit there stops without an EGL
display, and every Mesa driver links LLVM; Evince's GTK maps them too), the
other libraries 11-21. CPU to interactive ready with a session bus in both:
0.82-0.97 x Evince's (medians of two runs of 3; 1,090-2,330 ms against
1,270-2,280), and 1,130-1,830 ms more in the 3 s after ready (Evince 50-220).

usage: bench/viewer/memory.py [--exe PATH] [--runs N] [--pin CPUS] [--base PDF]
"""

import os
import statistics
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import side_by_side  # noqa: E402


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


def rollup_kib(pid, *keys):
    """Sum of the given smaps_rollup fields (kB) of one process."""
    total = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                name = line.split(":", 1)[0]
                if name in keys:
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def pss_kib(pid):
    return rollup_kib(pid, "Pss")


def uss_kib(pid):
    return rollup_kib(pid, "Private_Clean", "Private_Dirty")


IDLE_SECONDS = 20
GO_TO_PAGE = 151  # one-based, as the go-to-page boxes take it
AFTER_READY = 3.0
QUIET_LIMIT = 6  # seconds after ready that are watched
# CPU in half a second that counts as work: 5 % of a core. A clock tick is
# 10 ms, and a viewer that polls its file once a second stays below it.
BUSY_WINDOW, BUSY_MS = 0.5, 25


# What a process's private bytes belong to, by the file they map.
KINDS = [("GL driver and LLVM", ("libLLVM", "_dri.so", "libgallium", "libEGL_mesa", "libglapi", "libz3")),
         ("speech voices", ("libflite",)),
         ("WebKit and JavaScriptCore", ("libwebkit2gtk", "libjavascriptcoregtk")),
         ("other libraries", (".so",))]


def private_by_kind_kib(pid):
    """Private bytes (clean and dirty) of one process by KINDS, the rest as
    heap and other anonymous memory."""
    kinds, kind = {}, None
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                fields = line.split()
                if "-" in fields[0] and len(fields) >= 5 and ":" in fields[3]:
                    name = fields[5] if len(fields) >= 6 else ""
                    kind = next((k for k, marks in KINDS if any(m in name for m in marks)), "heap and anonymous")
                elif fields[0] in ("Private_Clean:", "Private_Dirty:"):
                    kinds[kind] = kinds.get(kind, 0) + int(fields[1])
    except OSError:
        pass
    return kinds


def webkit_sharers(own):
    """Processes outside `own` that map WebKit's library: the pages they share
    with ours are taken off our PSS and USS."""
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in own:
            continue
        try:
            with open("/proc/%s/maps" % entry) as f:
                count += any("libwebkit2gtk" in line for line in f)
        except OSError:
            continue
    return count


def memory_of(s):
    pids = descendants(s.proc.pid)
    parts = [(process_name(p), pss_kib(p) / 1024) for p in pids]
    kinds = {}
    for p in pids:
        for kind, kib in private_by_kind_kib(p).items():
            kinds[kind] = kinds.get(kind, 0) + kib
    return (sum(size for _, size in parts), sum(uss_kib(p) for p in pids) / 1024,
            ", ".join("%s %.0f" % part for part in parts if part[1] >= 1),
            ", ".join("%s %.1f" % (k, v / 1024) for k, v in sorted(kinds.items(), key=lambda kv: -kv[1])) +
            "; %d other processes map WebKit" % webkit_sharers(set(pids)))


def idle_memory(paging, cmd, work):
    s = paging.Session(cmd, work)
    try:
        s.start()
        if not wait_for_window(s):
            raise RuntimeError("no window")
        time.sleep(max(0.0, IDLE_SECONDS - (time.monotonic() - s.t0)))
        return memory_of(s)
    finally:
        s.close()


def wait_for_window(s, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if s.find_window():
            return True
        time.sleep(0.05)
    return False


def page_memory(paging, cmd, keys, work):
    """Memory on page GO_TO_PAGE, reached through the viewer's go-to-page box."""
    fit_width_key, go_to_key = keys
    s = paging.Session(cmd, work)
    try:
        s.start()
        if not wait_for_window(s):
            raise RuntimeError("no window")
        # The document is shown before any key goes in.
        deadline = time.monotonic() + 60
        while s.position() is None:
            if time.monotonic() > deadline:
                raise RuntimeError("the document was never shown")
        s.settled(1.0)
        if fit_width_key:
            s.xdo("key", fit_width_key)
            s.settled(1.0)
        s.xdo("key", go_to_key)
        time.sleep(0.5)  # the box takes the focus
        s.xdo("type", "--delay", "50", str(GO_TO_PAGE))
        s.xdo("key", "Return")
        deadline = time.monotonic() + 60
        pos = None
        while time.monotonic() < deadline:
            pos = s.settled(2.0, 60)
            if pos is not None and int(pos) == GO_TO_PAGE - 1:
                break
        if pos is None or int(pos) != GO_TO_PAGE - 1:
            raise RuntimeError("the view is at %s, not on page %d" % (pos, GO_TO_PAGE))
        time.sleep(max(0.0, IDLE_SECONDS - (time.monotonic() - s.t0)))
        return memory_of(s) + (pos + 1,)
    finally:
        s.close()


def work_after_ready(paging, cmd, work):
    """paging.py's interactive ready (Page Down pressed every 250 ms until the
    view moves) and the CPU by then; the CPU in the AFTER_READY seconds after,
    and until when after ready the viewer kept busy."""
    s = paging.Session(cmd, work)
    try:
        out = paging.startup(s)
        ready = out["ready"] / 1000
        cpu = [(time.monotonic() - s.t0, s.cpu_ms())]
        while time.monotonic() - s.t0 < ready + QUIET_LIMIT:
            time.sleep(0.1)
            cpu.append((time.monotonic() - s.t0, s.cpu_ms()))

        def cpu_at(t):
            return next((c for when, c in cpu if when >= t), cpu[-1][1])

        # The end of the last half second after ready that took more than BUSY_MS.
        last_busy = cpu[0][0]
        for t1, c1 in cpu:
            if c1 - cpu_at(t1 - BUSY_WINDOW) > BUSY_MS:
                last_busy = t1
        return {"ready": out["ready"], "ready_cpu": out["cpu"], "after_cpu": cpu_at(ready + AFTER_READY) - out["cpu"],
                "quiet_after": (last_busy - ready) * 1000}
    finally:
        s.close()


def main():
    args = side_by_side.options().parse_args()
    from first_paint import write_pdf  # noqa: E402
    with side_by_side.run_setup(args, "memory") as (paging, exe, work, manual):
        one = os.path.join(work, "one-page.pdf")
        write_pdf(one, 1)
        # name, command line for a file, fit-width key, go-to-page key
        viewers = [("vellora", lambda f: [exe, f], (None, "ctrl+g")),
                   ("evince", lambda f: ["evince", f], ("w", "ctrl+l"))]
        results = {name: [] for name, _, _ in viewers}
        for i in range(args.runs):
            for name, cmd, keys in viewers:
                r = {}
                try:
                    r["idle_one"], r["idle_one_uss"], _, r["kinds_one"] = idle_memory(paging, cmd(one), work)
                    r["idle_manual"], r["idle_manual_uss"], r["parts_idle"], _ = idle_memory(paging, cmd(manual),
                                                                                             work)
                    r["page"], r["page_uss"], r["parts_page"], _, r["page_at"] = page_memory(paging, cmd(manual),
                                                                                           keys, work)
                    r.update(work_after_ready(paging, cmd(manual), work))
                except RuntimeError as err:
                    print("run %d %s: %s" % (i + 1, name, err), file=sys.stderr)
                results[name].append(r)
                print("run %d %-8s %s" % (i + 1, name, ", ".join(
                    "%s %s" % (k, ("%.2f" % v) if isinstance(v, float) else v) for k, v in r.items())), flush=True)
        rows = [("memory idle 20 s, 1 page (MiB PSS)", "idle_one"), ("  private (MiB USS)", "idle_one_uss"),
                ("memory idle 20 s, 2,016 pages (MiB PSS)", "idle_manual"), ("  private (MiB USS)", "idle_manual_uss"),
                ("memory at page %d, fit width (MiB PSS)" % GO_TO_PAGE, "page"), ("  private (MiB USS)", "page_uss"),
                ("interactive ready (ms from exec)", "ready"), ("CPU by interactive ready (ms)", "ready_cpu"),
                ("CPU in the %.0f s after ready (ms)" % AFTER_READY, "after_cpu"),
                ("busy until, after ready (ms)", "quiet_after")]
        print(side_by_side.load_line(args.pin))
        print("%-44s %10s %10s %7s" % ("median of %d interleaved runs" % args.runs, "vellora", "evince", "ratio"))
        for label, key in rows:
            ours = [r[key] for r in results["vellora"] if key in r]
            theirs = [r[key] for r in results["evince"] if key in r]
            if not ours or not theirs:
                continue
            a, b = statistics.median(ours), statistics.median(theirs)
            print("%-44s %10.1f %10.1f %7s" % (label, a, b, ("%.2f" % (a / b)) if b else "-"))
        for name in results:
            for key, label in (("parts_idle", "processes, idle, 2,016 pages, last run (MiB PSS)"),
                               ("parts_page", "processes, at page %d, last run (MiB PSS)" % GO_TO_PAGE),
                               ("kinds_one", "private memory, idle, 1 page, last run (MiB USS)")):
                parts = [r[key] for r in results[name] if key in r]
                if parts:
                    print("%s's %s: %s" % (name, label, parts[-1]))


if __name__ == "__main__":
    main()
