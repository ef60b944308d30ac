#!/usr/bin/python3
"""The first page of a one-page file whose bulk is one run of bytes between
objects or inside one (512 MiB unless --mib says), one file for each kind
of run and each place: after the page's "endobj", after a page that lacks
it, before its "endobj", and between the page content's data and its
"endstream" (not for bytes nothing refers to, which make /Length wrong and
the file one to mend). Ours (`bench_pdfium --first`: open, every page size, page 1
drawn at 150 dpi) beside `mutool draw` of page 1 and, with --before, the
same bench of another build (the build before a change), each a fresh
process pinned to the same cores, run in turn by bench/interleave.py:
medians of CPU time, wall time and peak resident size, and our ratios.

    bench/pdfium/runs.py [--runs N] [--mib N] [--before BUILD] BENCH_PDFIUM

Kinds: white space (lines of spaces), one comment, comment lines with LF,
CR and CRLF that name the file's keywords ("12 0 obj", "stream", "xref",
"%%EOF" ...), zero bytes (a hole in the file), bytes nothing refers to,
and a mix of these in 1 MiB stretches.

Figures at 512 MiB are in the closing note of the change that bounded
these runs; the build before held about the run's size for every kind of
comment lines (cut into short pieces at each keyword they name) and for
every run after a page without "endobj" (the view's zeros read through).
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
INTERLEAVE = os.path.join(HERE, "..", "interleave.py")
sys.path.insert(0, os.path.join(HERE, ".."))
from pdf_file import PdfFile  # noqa: E402

MIB = 1 << 20
WORDS = [b"12 0 obj", b"stream", b"endstream", b"xref", b"trailer", b"startxref", b"%%EOF", b"objects",
         b"endobj", b"%PDF-1.7"]


def lines(eol):
    out = bytearray()
    k = 0
    while len(out) < MIB:
        line = b"% line " + str(k).encode() + b" names " + WORDS[k % len(WORDS)] + b" "
        out += line.ljust(64 - len(eol), b".") + eol
        k += 1
    return bytes(out[:MIB - 64] + b"%".ljust(63, b".") + eol[-1:])


def binary():
    return bytes(0x80 | (i * 37 % 128) for i in range(MIB))


def kinds():
    spaces = (b" " * 63 + b"\n") * (MIB // 64)
    comment = b"c" * MIB
    return {
        "white-space": lambda pdf, n: [pdf.write(spaces) for _ in range(n)],
        "one-comment": lambda pdf, n: (pdf.write(b"%"), [pdf.write(comment) for _ in range(n)], pdf.write(b"\n")),
        "lines-lf": lambda pdf, n: [pdf.write(lines(b"\n")) for _ in range(n)],
        "lines-cr": lambda pdf, n: [pdf.write(lines(b"\r")) for _ in range(n)],
        "lines-crlf": lambda pdf, n: [pdf.write(lines(b"\r\n")) for _ in range(n)],
        "zero-bytes": lambda pdf, n: (pdf.out.seek(n * MIB - 1, 1), pdf.write(b"\n")),
        "binary": lambda pdf, n: [pdf.write(binary()) for _ in range(n)],
        "mix": lambda pdf, n: [pdf.write([lines(b"\n"), spaces, b"\0" * MIB, b"\n%" + comment[2:]][k % 4])
                               for k in range(n)] + [pdf.write(b"\n")],
    }


def make(path, run, mib, place):
    with PdfFile(path) as pdf:
        pdf.obj(b"<< /Type /Catalog /Pages 2 0 R >>")
        pdf.obj(b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
        page = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                b"/Resources << /Font << /F 5 0 R >> >> >>")
        content = b"BT /F 24 Tf 100 600 Td (Bulky) Tj ET"
        if place in ("after-endobj", "before-endstream"):
            pdf.obj(page)
            if place == "after-endobj":
                run(pdf, mib)
        else:
            pdf._begin()
            pdf.write(page + b"\n")
            run(pdf, mib)
            pdf.write(b"\nendobj\n" if place == "before-endobj" else b"\n")
        if place == "before-endstream":
            pdf.begin_stream(b"", len(content))
            pdf.write(content + b"\n")
            run(pdf, mib)
            pdf.write(b"\nendstream\nendobj\n")
        else:
            pdf.stream(b"", content)
        pdf.obj(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
        pdf.trailer()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mib", type=int, default=512)
    parser.add_argument("--cores", default="2,3")
    parser.add_argument("--dir", default="/tmp/vl-runs")
    parser.add_argument("--only", default="")
    parser.add_argument("--before", default="", help="another build directory, measured alike")
    parser.add_argument("bench_pdfium")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    only = set(filter(None, args.only.split(",")))
    pin = ["taskset", "-c", args.cores]
    before = os.path.join(args.before, "bench", "pdfium", "bench_pdfium") if args.before else ""
    for kind, run in kinds().items():
        for place in ("after-endobj", "no-endobj", "before-endobj", "before-endstream"):
            if kind == "binary" and place == "before-endstream":
                continue
            name = "%s-%s" % (kind, place)
            if only and kind not in only and name not in only:
                continue
            path = os.path.join(args.dir, "%s-%d.pdf" % (name, args.mib))
            if not os.path.exists(path):
                make(path, run, args.mib, place)
            commands = ["ours=" + " ".join(pin + [args.bench_pdfium, "--first", path])]
            if before:
                commands.append("before=" + " ".join(pin + [before, "--first", path]))
            commands.append("mutool=" + " ".join(pin + ["mutool", "draw", "-q", "-r", "150", "-o", "/dev/null",
                                                        path, "1"]))
            subprocess.run([sys.executable, INTERLEAVE, "--runs", str(args.runs),
                            "--label", "first page, %d MiB of %s, %s" % (args.mib, kind, place)] + commands,
                           check=True)
            os.remove(path)


if __name__ == "__main__":
    main()
