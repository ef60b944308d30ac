"""A position code drawn over pages, and where a screen grab's view is.

Every page of a strip PDF made here holds, at the left edge, a red, a green
and a blue mark (4 pt wide each, the page's whole height), a block whose colour
gives the page number (16 levels of each of red, green and blue) and a column
of 64 blocks whose colours give the place within the page (4 levels each).
Laid over a document (qpdf --overlay) it lets a program read from a screen
grab where the top of any viewer's view is in the document, at any zoom.
"""

import numpy as np

SEGMENTS = 64


def code_content(k, width, height):
    """The content stream (text) that draws page `k`'s position code on a page of that size."""
    seg_h = height / SEGMENTS
    a = (8 + 16 * (k % 16), 8 + 16 * ((k // 16) % 16), 8 + 16 * ((k // 256) % 16))
    ops = ["1 0 0 rg 6 0 4 %g re f" % height, "0 1 0 rg 10 0 4 %g re f" % height,
           "0 0 1 rg 14 0 4 %g re f" % height,
           "%.4f %.4f %.4f rg 20 0 16 %g re f" % (a[0] / 255, a[1] / 255, a[2] / 255, height)]
    for s in range(SEGMENTS):
        b = (32 + 64 * (s % 4), 32 + 64 * ((s // 4) % 4), 32 + 64 * (s // 16))
        ops.append("%.4f %.4f %.4f rg 38 %.3f 16 %.3f re f"
                   % (b[0] / 255, b[1] / 255, b[2] / 255, height - (s + 1) * seg_h, seg_h))
    return "\n".join(ops)


def code_strip_pdf(path, count, width, height):
    """`count` pages holding only the position code, for qpdf --overlay."""
    objs = ["<< /Type /Catalog /Pages 2 0 R >>", None]
    kids = []
    for k in range(count):
        content = code_content(k, width, height)
        objs.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %g %g] /Contents %d 0 R >>"
                    % (width, height, len(objs) + 2))
        objs.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content))
        kids.append("%d 0 R" % (len(objs) - 1))
    objs[1] = "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(kids), count)
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += ("%d 0 obj\n%s\nendobj\n" % (i, body)).encode()
    xref = len(out)
    out += ("xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)).encode()
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += ("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)).encode()
    with open(path, "wb") as f:
        f.write(out)


def _runs(mask_row):
    """(start, end) of each run of True in a 1-D mask."""
    padded = np.concatenate(([False], mask_row, [False]))
    edges = np.flatnonzero(padded[1:] != padded[:-1])
    return list(zip(edges[::2], edges[1::2]))


def _level(values, base, step, levels, slack):
    out = []
    for c in values:
        v = int(round((int(c) - base) / step))
        if v < 0 or v >= levels or abs(int(c) - (base + step * v)) > slack:
            return None
        out.append(v)
    return out


def view_position(image):
    """Where the top of the view is, in pages (page index + fraction), or None."""
    a = np.asarray(image.convert("RGB")).astype(np.int16)
    r, g, b = a[..., 0], a[..., 1], a[..., 2]
    red = (r > 170) & (g < 90) & (b < 90)
    for y in np.flatnonzero(red.any(axis=1))[:40]:
        for x0, x1 in _runs(red[y]):
            width = x1 - x0
            cx = (x0 + x1 - 1) / 2
            row = a[y]
            blue_x = int(round(cx + 2 * width))  # red, green, blue: 4 pt each
            if blue_x >= row.shape[0] or not (row[blue_x][2] > 170 and row[blue_x][0] < 90):
                continue
            scale = width / 4.0  # pixels per point
            ax, bx = int(round(cx + 20 * scale)), int(round(cx + 38 * scale))
            if bx >= row.shape[0]:
                continue
            page = _level(row[ax], 8, 16, 16, 6)
            seg = _level(row[bx], 32, 64, 4, 24)
            if page is None or seg is None:
                continue
            k = page[0] + 16 * page[1] + 256 * page[2]
            s = seg[0] + 4 * seg[1] + 16 * seg[2]
            return k + (s + 0.5) / SEGMENTS
    return None
