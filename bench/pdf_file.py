"""The benches' one writer of generated PDF files.

Objects are written in number order as they are made, so that a file of a
gigabyte never stands in memory, and the file ends in a classic
cross-reference table and trailer. A stream's data may be left as a hole
(zero bytes the file system need not store), which keeps a 200 MiB image
quick to make and cheap on disk.

    with PdfFile(path) as pdf:
        catalog = pdf.obj(b"<< /Type /Catalog /Pages 2 0 R >>")
        ...
        pdf.trailer(b"/Root %d 0 R" % catalog)
"""

HEADER = b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"


class PdfFile:
    def __init__(self, path, header=HEADER):
        self.out = open(path, "wb")
        self.out.write(header)
        self.offsets = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.out.close()

    def _begin(self):
        self.offsets.append(self.out.tell())
        self.out.write(b"%d 0 obj\n" % len(self.offsets))
        return len(self.offsets)

    def obj(self, body):
        """Writes the next object; answers its number."""
        n = self._begin()
        self.out.write(body + b"\nendobj\n")
        return n

    def stream(self, entries, data):
        """A stream object of `data` whose dictionary holds `entries` and /Length."""
        head = b"<< " + entries + b" " if entries else b"<< "
        return self.obj(head + b"/Length %d >>\nstream\n" % len(data) + data + b"\nendstream")

    def begin_stream(self, entries, size):
        """A stream object whose `size` bytes of data the caller writes next
        (write), then end_stream; answers its number."""
        n = self._begin()
        head = b"<< " + entries + b" " if entries else b"<< "
        self.out.write(head + b"/Length %d >>\nstream\n" % size)
        return n

    def end_stream(self):
        self.out.write(b"\nendstream\nendobj\n")

    def hole(self, entries, size):
        """A stream object of `size` zero bytes, left unwritten."""
        n = self.begin_stream(entries, size)
        self.out.seek(size, 1)
        self.end_stream()
        return n

    def write(self, raw):
        """Bytes between objects (comments, white space)."""
        self.out.write(raw)

    def trailer(self, entries=b"/Root 1 0 R"):
        """The cross-reference table and the trailer (with /Size and `entries`)."""
        xref = self.out.tell()
        size = len(self.offsets) + 1
        self.out.write(b"xref\n0 %d\n0000000000 65535 f \n" % size)
        self.out.write(b"".join(b"%010d 00000 n \n" % o for o in self.offsets))
        self.out.write(b"trailer\n<< /Size %d %s >>\nstartxref\n%d\n%%%%EOF\n" % (size, entries, xref))


def write_objects(path, bodies, entries=b"/Root 1 0 R", header=HEADER):
    """A file of the object bodies in `bodies`, object n being bodies[n - 1]."""
    with PdfFile(path, header) as pdf:
        for body in bodies:
            pdf.obj(body)
        pdf.trailer(entries)
