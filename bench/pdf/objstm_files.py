#!/usr/bin/python3
"""Makes files whose objects stand in large object streams, for the
member-read benches (objstm_bench.sh) and for trying sizes by hand.

  objstm_files.py members N SIZE {in-order|out-of-place} OUT.pdf
      one page; N members of SIZE bytes in one Flate object stream, every
      one listed by the catalog's /Members; out of place, the members'
      bodies stand in a shuffled order that the header's offsets follow.
  objstm_files.py lengths PAGES STRINGS SIZE OUT.pdf
      PAGES pages whose content lengths are members of one object stream,
      with STRINGS strings of SIZE bytes standing between them (nothing
      refers to the strings).
  objstm_files.py reverse PAGES OUT.pdf
      PAGES pages whose page dictionaries and content lengths stand in one
      object stream in reverse page order.
  objstm_files.py past-limit PAGES PAD OUT.pdf
      PAGES pages whose dictionaries stand in one object stream after a
      member of PAD bytes of white space inside an array (decoded past the
      stream limit when PAD is past 256 MiB).
"""
import random
import struct
import sys
import zlib


class Writer:
    def __init__(self):
        self.out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        self.rows = {}

    def direct(self, num, body, data=None):
        self.rows[num] = (1, len(self.out), 0)
        self.out += b"%d 0 obj\n%s\n" % (num, body)
        if data is not None:
            self.out += b"stream\n" + data + b"\nendstream\n"
        self.out += b"endobj\n"

    def object_stream(self, num, members, layout=None):
        """`members` (number, body) in header order, a body as bytes or as
        (function yielding its pieces, its length) where it is too large to
        build at once; `layout` the order the bodies stand in the data
        (indexes into members)."""
        order = layout if layout is not None else range(len(members))
        place = [0] * len(members)
        comp = zlib.compressobj(6)
        packed = bytearray()
        size = 0
        pieces = []
        for i in order:
            place[i] = size
            body = members[i][1]
            if isinstance(body, tuple):  # (pieces, length): made as compressed
                pieces.append(body[0])
                pieces.append(b"\n")
                size += body[1] + 1
            else:
                pieces.append(body + b"\n")
                size += len(body) + 1
        head = b"".join(b"%d %d " % (members[i][0], place[i]) for i in range(len(members)))
        packed += comp.compress(head)
        for body in pieces:
            if callable(body):
                for chunk in body():
                    packed += comp.compress(chunk)
            else:
                packed += comp.compress(body)
        packed += comp.flush()
        for i, (member, _) in enumerate(members):
            self.rows[member] = (2, num, i)
        self.direct(num, b"<< /Type /ObjStm /N %d /First %d /Filter /FlateDecode /Length %d >>" % (
            len(members), len(head), len(packed)), bytes(packed))

    def finish(self, path, root=1):
        xref = max(self.rows) + 1
        self.rows[xref] = (1, len(self.out), 0)
        table = b"".join(struct.pack(">BII", *self.rows.get(n, (0, 0, 0))) for n in range(xref + 1))
        self.out += b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 4] /Root %d 0 R /Length %d >>\nstream\n" % (
            xref, xref + 1, root, len(table))
        self.out += table + b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % self.rows[xref][1]
        with open(path, "wb") as f:
            f.write(self.out)


PAGE = b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R >>"


def content(i):
    return b"BT /F1 24 Tf 72 700 Td (Page %d) Tj ET" % (i + 1)


def members(n, size, layout, path):
    w = Writer()
    w.direct(1, b"<< /Type /Catalog /Pages 2 0 R /Members 4 0 R >>")
    w.direct(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    w.direct(3, PAGE % 5)
    w.direct(4, b"[" + b" ".join(b"%d 0 R" % (10 + i) for i in range(n)) + b"]")
    text = content(0)
    w.direct(5, b"<< /Length %d >>" % len(text), text)
    pad = b"0123456789 " * (size // 11 + 1)
    body = [(10 + i, b"<< /Index %d /Pad (%s) >>" % (i, pad[:max(0, size - 24 - len(str(i)))])) for i in range(n)]
    order = None
    if layout == "out-of-place":
        order = list(range(n))
        random.Random(n).shuffle(order)
    w.object_stream(10 + n, body, order)
    w.finish(path)


def lengths(pages, strings, size, path):
    # 1 catalog, 2 pages; pages from 10, contents after,
    # lengths after those; strings after the lengths.
    w = Writer()
    page0, content0, length0 = 10, 10 + pages, 10 + 2 * pages
    string0 = length0 + pages
    w.direct(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.direct(2, b"<< /Type /Pages /Kids [%s] /Count %d >>" % (
        b" ".join(b"%d 0 R" % (page0 + i) for i in range(pages)), pages))
    for i in range(pages):
        w.direct(page0 + i, PAGE % (content0 + i))
        w.direct(content0 + i, b"<< /Length %d 0 R >>" % (length0 + i), content(i))
    # The lengths spread among the strings.
    items = []
    per = max(1, pages // max(strings, 1))
    s = 0
    for i in range(pages):
        items.append((length0 + i, b"%d" % len(content(i))))
        if i % per == per - 1 and s < strings:
            items.append((string0 + s, b"(" + bytes([97 + s % 26]) * size + b")"))
            s += 1
    while s < strings:
        items.append((string0 + s, b"(" + bytes([97 + s % 26]) * size + b")"))
        s += 1
    w.object_stream(string0 + strings, items)
    w.finish(path)


def reverse(pages, path):
    w = Writer()
    page0, content0, length0 = 10, 10 + pages, 10 + 2 * pages
    w.direct(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.direct(2, b"<< /Type /Pages /Kids [%s] /Count %d >>" % (
        b" ".join(b"%d 0 R" % (page0 + i) for i in range(pages)), pages))
    for i in range(pages):
        w.direct(content0 + i, b"<< /Length %d 0 R >>" % (length0 + i), content(i))
    items = []
    for i in reversed(range(pages)):
        items.append((page0 + i, PAGE % (content0 + i)))
        items.append((length0 + i, b"%d" % len(content(i))))
    w.object_stream(length0 + pages, items)
    w.finish(path)


def past_limit(pages, pad, path):
    w = Writer()
    page0, content0 = 10, 10 + pages
    w.direct(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.direct(2, b"<< /Type /Pages /Kids [%s] /Count %d >>" % (
        b" ".join(b"%d 0 R" % (page0 + i) for i in range(pages)), pages))
    for i in range(pages):
        text = content(i)
        w.direct(content0 + i, b"<< /Length %d >>" % len(text), text)

    def padding():
        yield b"["
        left = pad
        piece = b" " * (1 << 20)
        while left > 0:
            yield piece[:min(left, len(piece))]
            left -= len(piece)
        yield b"]"
    items = [(3, (padding, pad + 2))] + [(page0 + i, PAGE % (content0 + i)) for i in range(pages)]
    w.object_stream(content0 + pages, items)
    w.finish(path)


def main(argv):
    kind = argv[1]
    if kind == "members":
        members(int(argv[2]), int(argv[3]), argv[4], argv[5])
    elif kind == "lengths":
        lengths(int(argv[2]), int(argv[3]), int(argv[4]), argv[5])
    elif kind == "reverse":
        reverse(int(argv[2]), argv[3])
    elif kind == "past-limit":
        past_limit(int(argv[2]), int(argv[3]), argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
