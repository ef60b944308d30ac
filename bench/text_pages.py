#!/usr/bin/python3
"""Writes a PDF of plain pages for the benchmarks: each page has LINES lines of
text naming it and a filled box, in Helvetica, one content stream a page.

usage: bench/text_pages.py OUT COUNT LABEL [LINES]
"""
import sys


def page_content(i, label, lines):
    if lines <= 1:
        return b"BT /F1 24 Tf 72 700 Td (Page %d of a %s) Tj ET 0.5 g 72 72 200 300 re f" % (i, label)
    text = b" ".join(b"(Line %d of page %d with ordinary running text in it.) '" % (k, i) for k in range(lines))
    return b"BT /F1 11 Tf 60 750 Td 16 TL " + text + b" ET 0.2 0.4 0.8 rg 400 500 120 160 re f"


def main():
    out_path, n, label = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
    lines = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    objs = {1: b"<< /Type /Catalog /Pages 2 0 R >>", 3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}
    kids = []
    for i in range(n):
        content = page_content(i, label, lines)
        c, p = 4 + 2 * i, 5 + 2 * i
        objs[c] = b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"
        objs[p] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
                   b"/Resources << /Font << /F1 3 0 R >> >> >>" % c)
        kids.append(b"%d 0 R" % p)
    objs[2] = b"<< /Type /Pages /Kids [" + b" ".join(kids) + b"] /Count %d >>" % n
    # Parts joined once: adding each object to one growing bytes copied the
    # whole file every time (20,000 pages took over 20 minutes).
    parts = [b"%PDF-1.7\n"]
    at = len(parts[0])
    offs = {}
    for k in sorted(objs):
        offs[k] = at
        parts.append(b"%d 0 obj\n" % k + objs[k] + b"\nendobj\n")
        at += len(parts[-1])
    size = max(objs) + 1
    parts.append(b"xref\n0 %d\n0000000000 65535 f \n" % size + b"".join(b"%010d 00000 n \n" % offs[k] for k in range(1, size)))
    parts.append(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, at))
    with open(out_path, "wb") as f:
        f.write(b"".join(parts))


if __name__ == "__main__":
    main()
