#!/usr/bin/python3
"""Smoke test of the real window under Xvfb (run inside xvfb-run).

1. Starts the executable with a PDF and waits until the timing log records
   "process_start", "window_created" and a mark the page reported ("ui_...").
   Once the page shows the document, the window process has no GL driver
   mapped (it never draws with GL; the driver and LLVM cost it 26-28 MiB),
   while its web process runs.
2. Starts it again from another folder with a relative file name: that launch
   must hand over and end with status 0 at once (the running instance
   acknowledges only a message it took). Once the first window's title is
   "first.pdf — Vellora", the running window must also open the handed-over
   file, which it does only after "open-files" reached the page and
   take_pending_paths gave the joined path.
3. Drags a file from another window onto it (as a file manager would): the
   window must stay on its page and open the dropped file, and then one whose
   name is not valid UTF-8.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

def write_pdf(path, objs):
    """Writes objects 1, 2, ... (their dictionaries or streams as bytes) with a cross-reference table; 1 is the catalog."""
    out = b"%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    out += b"".join(b"%010d 00000 n \n" % off for off in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)

def stream(content):
    return b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"

def make_pdf(path, text, resources=b"", content_before=b""):
    """One 300 x 200 page with `text` in Helvetica."""
    content = content_before + b"BT /F1 24 Tf 40 100 Td (" + text.encode() + b") Tj ET"
    write_pdf(path, [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> " + resources + b">> >>",
        stream(content),
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ])

def make_pages(path, sizes):
    """A PDF with one page of each (width, height) in points, grey to its edges, named by number."""
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for i, (w, h) in enumerate(sizes):
        n = 4 + 2 * i
        content = b"0.8 g 0 0 %d %d re f 0 g BT /F1 36 Tf 40 %d Td (Sheet %d) Tj ET" % (w, h, h - 80, i + 1)
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Contents %d 0 R "
                    b"/Resources << /Font << /F1 3 0 R >> >> >>" % (w, h, n + 1))
        objs.append(stream(content))
        kids.append(b"%d 0 R" % n)
    objs[1] = b"<< /Type /Pages /Kids [" + b" ".join(kids) + b"] /Count %d >>" % len(sizes)
    write_pdf(path, objs)

def window_names():
    try:
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return tree

def wait_for(what, predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    print("timed out waiting for " + what, file=sys.stderr)
    return None

def private_env(tmp):
    """The environment with private XDG folders under tmp (settings, socket, storage)."""
    env = dict(os.environ)
    for var, sub in (("XDG_RUNTIME_DIR", "run"), ("XDG_CONFIG_HOME", "config"),
                     ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache")):
        env[var] = os.path.join(tmp, sub)
        os.makedirs(env[var], mode=0o700)
    return env

def has_mark(log, name):
    """Whether the timing log the program writes holds the mark `name`."""
    try:
        with open(log) as f:
            return any(m["name"] == name for m in json.load(f))
    except (OSError, ValueError, KeyError, TypeError):
        return False

def verdict(tool, failures, errors, tmp):
    """Removes tmp and reports: the exit status, with the window's stderr on failure."""
    errors.seek(0)
    err_text = errors.read()
    errors.close()
    shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("%s: FAILED\n- " % tool + "\n- ".join(failures), file=sys.stderr)
        print("window stderr:\n" + err_text[-4000:], file=sys.stderr)
        return 1
    print("%s: passed" % tool)
    return 0

def stop(process):
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()

def gl_drivers_mapped(pid):
    """The GL driver files (the EGL vendor library, a DRI driver, LLVM) mapped into a process."""
    try:
        with open("/proc/%d/maps" % pid) as f:
            names = {line.split()[-1] for line in f if "/" in line}
    except OSError:
        return None
    return sorted(n for n in names if "libEGL_mesa" in n or n.endswith("_dri.so") or "/libLLVM" in n)

def children_named(pid, name):
    out = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
        except (OSError, ValueError):
            continue
        if int(fields[1]) == pid and comm.startswith(name):
            out.append(int(entry))
    return out

def main():
    exe = sys.argv[1]
    drag_source = sys.argv[2] if len(sys.argv) > 2 else None
    if "DISPLAY" not in os.environ:
        print("smoke: run me under xvfb-run", file=sys.stderr)
        return 2
    tmp = tempfile.mkdtemp(prefix="vl-smoke-")
    env = private_env(tmp)
    log = os.path.join(tmp, "timing.json")
    env["VLRA_TIMING_LOG"] = log
    docs = os.path.join(tmp, "docs")
    os.makedirs(docs)
    make_pdf(os.path.join(tmp, "first.pdf"), "first")
    make_pdf(os.path.join(docs, "second.pdf"), "second")
    make_pdf(os.path.join(docs, "dragged.pdf"), "dragged")
    # A name that is not UTF-8 (Latin-1 "dr\xe4gged.pdf"): Linux names are bytes.
    latin1 = os.path.join(docs, os.fsdecode(b"dr\xe4gged.pdf"))
    make_pdf(latin1, "latin-1")

    errors = open(os.path.join(tmp, "first.stderr"), "w+")
    first = subprocess.Popen([exe, os.path.join(tmp, "first.pdf")], env=env, cwd=tmp,
                             stdout=subprocess.DEVNULL, stderr=errors)
    failures = []
    try:
        def marks():
            try:
                with open(log) as f:
                    names = [m["name"] for m in json.load(f)]
            except (OSError, ValueError):
                return None
            return names if "process_start" in names and "window_created" in names and \
                any(n.startswith("ui_") for n in names) else None
        names = wait_for("the timing log", marks, 60)
        if not names:
            failures.append("the timing log lacks process_start, window_created or a page mark")
        else:
            print("smoke: timing marks " + ", ".join(names))
        # The page shows the document before the second launch adds its own.
        shows_documents = wait_for("the first document in the title",
                                   lambda: "first.pdf \u2014 Vellora" in window_names(), 60)
        if not shows_documents:
            failures.append("the window never showed first.pdf in its title; windows:\n" + window_names())
        else:
            mapped = gl_drivers_mapped(first.pid)
            if mapped:
                failures.append("the window process maps GL drivers: " + ", ".join(mapped))
            if not children_named(first.pid, "WebKitWebProces"):
                failures.append("the window has no web process")

        second_env = dict(env)
        second_env.pop("VLRA_TIMING_LOG")
        started = time.monotonic()
        second = subprocess.run([exe, "second.pdf"], env=second_env, cwd=docs, capture_output=True,
                                text=True, timeout=30)
        took = time.monotonic() - started
        if second.returncode != 0:
            failures.append("the second launch ended with %d: %s" % (second.returncode, second.stderr))
        print("smoke: second launch handed over in %.2f s" % took)
        if shows_documents:
            if not wait_for("the handed-over file in the title",
                            lambda: "second.pdf \u2014 Vellora" in window_names(), 30):
                failures.append("the running window did not open the handed-over file; windows:\n" + window_names())
        if drag_source:
            subprocess.run([drag_source, os.path.join(docs, "dragged.pdf"), "550", "430"], env=env,
                           timeout=60, capture_output=True)
            if shows_documents:
                if not wait_for("the dropped file in the title",
                                lambda: "dragged.pdf \u2014 Vellora" in window_names(), 30):
                    failures.append("the window did not open the dropped file; windows:\n" + window_names())
            print("smoke: a file was dropped on the window")
            if shows_documents:
                subprocess.run([drag_source, latin1, "550", "430"], env=env, timeout=60, capture_output=True)
                if not wait_for("the dropped Latin-1 name in the title",
                                lambda: "dr\ufffdgged.pdf \u2014 Vellora" in window_names(), 30):
                    failures.append("the window did not open a dropped file whose name is not UTF-8; windows:\n" +
                                    window_names())
        if first.poll() is not None:
            failures.append("the first instance ended with %s" % first.returncode)
    finally:
        stop(first)
    return verdict("smoke", failures, errors, tmp)

if __name__ == "__main__":
    sys.exit(main())
