#!/usr/bin/python3
"""The viewer's first page (open, every page size, page 1 drawn at 150 dpi:
`bench_pdfium --first`) beside `mutool draw` of page 1, each a fresh
process pinned to the same cores, run in turn by bench/interleave.py:
medians of CPU time, wall time and peak resident size, and our ratios.

Files, made once in the work folder (kept for the next run):
  big       2,000 pages of the PDF manuals on this machine (qpdf)
  huge      20,000 pages: big ten times (qpdf)
  objstm    5,000 pages of 18 annotations each (100,000 objects), the page
            dictionaries and annotations in object streams
            (`qpdf --object-streams=generate`)
  million   one page and 1,000,000 small objects, in the file
  million-objstm
            50,000 pages of 19 annotations each (1,000,000 objects) sharing
            one content stream, all in object streams of 100 each
  million-packed
            million with every object but the content stream in object
            streams of 100 each
  million-pages
            50,000 pages of a page dictionary, its own content stream and
            18 annotations each (1,000,000 objects, 181 MB), in the file
            with a plain cross-reference table
  million-pages-objstm
            million-pages with the page dictionaries and annotations in
            object streams of 100 each, the content streams in the file

This round, pinned to 2 cores of 8 at load 13-20 (11 pairs; the object-
stream files 5 triples with the build before, which read every member of
a stream whose member was asked for and each kid's broken stream again):
                  ours/mutool cpu  peak        build before -> now
  big (2,000)          0.82        0.93
  huge (20,000)        1.42        1.42
  objstm (5,000)       1.54        1.55        1.28 s 142 MiB -> 0.41 s 45 MiB
  million              4.87        3.51        (unchanged: 2.6 s, 220 MiB)
  million-objstm       4.41        2.46        16.8 s 1.31 GB -> 3.2 s 255 MiB
On the million-object files most of what is left is the cross-reference
data read into a map, a slot a listed object, the image of the file and
the page library's own table; checking every object's header at open cost
nothing that showed (1.00 x, 7 pairs with it left out).

The next round, the entries in use kept in an array by number (not a map),
sized once per section, the offsets given room at once, and flate output
appended rather than cleared first (2 cores of 8 at load 6-9, two sets of
7 triples with the build before; the second at a load that tripled every
time):
                  ours/mutool cpu  peak        ours/before cpu  peak
  big (2,000)          0.79-0.82   0.92-0.93   0.94-1.00        1.00
  huge (20,000)        1.36-1.40   1.37        0.81-1.08 (9-11) 0.98
  objstm (5,000)       1.42-1.55   1.37        0.88-0.93 (11)   0.89
  million              1.84-2.24   2.82        0.63-0.66        0.81
  million-objstm       2.74-4.00   2.05        0.81-0.93        0.83
(million: 2.49 s 220 MiB -> 1.58 s 177 MiB; million-objstm: 3.39 s
255 MiB -> 2.76 s 212 MiB, in the first set. huge's table holds 20,230
entries; what it spends at open changed little, and its runs at load 9-10
were 1.07 x, 1.07 x and 0.82 x the build before.)
What is left on the million-object file: the image of the file (73 MB,
read through the caller's reader, which has no file to map), a slot a
listed object (24 MiB), the page library's table (40 MiB), the array of
entries (16 MiB). On the one in object streams, each of its 10,000 streams
decoded twice at open (the page list, then the sizes) and inflated.

This round (the 2 MiB pages inside blocks of 2 MiB and more, MuPDF's
tables and the bitmap among them, given on request; the bitmap's fill a
memset a row; the page walk's marks sized to what it marks), pinned to 2
cores of 8 at load 5-10, 7-9 runs, against mutool (whose own medians
moved by up to 2 x between runs):
                  ours/mutool cpu  peak        ours/build before cpu (11 pairs)
  big (2,000)          0.46-0.78   0.92-0.93   0.66 (noisy)
  huge (20,000)        1.12-1.19   1.37        0.89
  objstm (5,000)       1.21-1.63   1.37        0.87, then 0.93
  million              1.77-2.53   2.80-2.82   0.83, then 0.90
  million-objstm       2.22-2.56   2.04        0.80
  page text, 100 pages 1.04-1.22   1.00        1.03 (21 pairs: the same)
  search, 2,000 pages  0.21 of pdftotext's CPU, 0.90 of its peak
  search, 20,000 pages 0.09 of pdftotext's CPU, 0.78 of its peak
The same files through the engine (bench_engine --first, --text, --search,
whose thread heap takes 2 MiB pages) at load 5-6: big 0.52 / 1.07,
huge 0.65 / 1.51, objstm 0.90 / 1.45, million 2.34 / 2.86, million-objstm
2.62 / 2.06; page text 0.87 / 1.14; search 0.21 of pdftotext's CPU, 1.06
of its peak. Counted in instructions (callgrind), the page text of 100
pages is mutool's (794 million) plus each character's box mapped to the
view (54 million) and the open of every page (50 million).
What the million-object file holds at its peak (heaptrack and the maps
of the process): the image of the file (69 MiB; zeroing its pages is a
third of the CPU, copying the file in a sixth), where each page glance is
kept (a slot for each of the million objects: 31 MiB, for one page), a
lazy slot an object (23 MiB), the entries (15 MiB), offsets (8 MiB) and
MuPDF's table (38 MiB, which mutool holds too). On the 5,000 pages in
object streams, inflating them is 30 % of the CPU: each is decoded for
the page list and again for the sizes.

The next round (the arrays sized by the object count, the cross-reference
entries, the array by number, offsets, numbers and lazy slots, asking for
2 MiB pages before their first touch), pinned to 2 cores of 8 at load 2-5,
against the build before (LD_LIBRARY_PATH picks each build's library),
farm-bench, 7-9 pairs:
                  ours/before cpu  peak    ours/mutool cpu  peak
  huge (20,000)        0.99        1.00         1.12        1.37
  objstm (5,000)       0.98        1.00         1.19        1.38
  million              0.61        1.00         1.53        2.79
  million-objstm       0.88        1.00         2.19        2.07
(million: 0.48 -> 0.29 s CPU.) The glance records' array of every slot
was tried as a table of the glanced alone and as blocks of 64 slots: the
million file's peak did not move (its array is mapped on its own and all
but one page of it never touched) and qpdf's 50,000 pages among a million
objects (million-objstm without object streams) peaked 6.6 MiB higher,
so the array stays. What the million file's peak still holds is the image
of the file (69 MiB: the kernel zeroes each of its 2 MiB pages before the
copy, 6.6 % of the CPU) and the arrays above.

This round: the model's image of the file read in as its readers reach
it (the header, the tail and the cross-reference sections at open, the
headers checked through a reused 1 MiB buffer, each object with its
neighbours within 64 KiB when first read), each cross-reference entry held
once (the store's 16-byte slots answer the parser after open), offsets in
4 bytes, table entries read straight from their bytes; object streams
inflated without a check value into reused storage, their member tables
given up with their data; page text's boxes in one call per page (as the
engine reads them) and one thread variable for the page library's
allocation checks. Peaks are now read by /usr/bin/time (interleave.py):
page text's mutool peak was this script's own 14.7 MiB, in truth 10.8.
Pinned to 2 cores of 8 at load 1-5 (7 runs; mutool's own medians moved
up to 2 x with the load of a test run beside):
                  ours/mutool cpu  peak        ours/build before cpu  peak
  big (2,000)          0.67        0.94         1.04 (k-image alone)
  huge (20,000)        1.12        1.36         1.00-1.06
  objstm (5,000)       0.98        1.21         0.87 (objstm streams)
  million              0.69        1.56         0.82 x 0.75; 175 -> 98 MiB
  million-objstm       1.46        1.62         0.67; 215 -> 168 MiB
  page text, 100 pages 1.00-1.18   1.33         0.79-0.92
Counted in instructions (callgrind): million 2.78 G -> 1.84 G before the
image read on demand; million-objstm 5.34 G -> 4.19 G; page text 870 M
-> 787 M against mutool's 794 M (the rest is the process's fixed cost:
libcrypto and ICU loaded for passwords, about 7 ms). What is left on
million-objstm is its page sizes: each of its 10,000 object streams is
inflated for them (zlib 27 % of the instructions) where mutool reads page
1 alone; on the million file, MuPDF's own table (40 MiB) beside our
slots (16 MiB) and the 20 MB cross-reference table read in.

This round: a plain cross-reference table lexed through a window of its
own and its rows set aside, never read into the image; each page
dictionary read once (the open's walk of the page tree keeps what the
sizes need of each page: 20 bytes and its numbers); cross-reference
stream fields of common widths read whole and the stream inflated into
room for the entries it declares; ICU and libcrypto loaded when a
password or a cipher is first needed (3.6 and 4.8 ms of every start);
the page-limit watcher woken only when it sleeps; the first 6 MiB of the
starting thread's heap on 2 MiB pages (page text's faults 1,723 -> 782).
million-packed is the million file's objects in object streams of 100.
Pinned to 2 cores of 8 at load 1 (9 runs; mutool's medians moved by up
to 1.6 x between sets), and each branch against the build before:
                  ours/mutool cpu  peak        ours/build before cpu  peak
  big (2,000)          0.57        0.90         0.80 (start)
  huge (20,000)        0.94        1.25         0.91 (pages), 0.88 (start)
  objstm (5,000)       0.80        1.09
  million              0.62        1.22         0.89; 97 -> 79 MiB (table)
  million-objstm       1.19        1.47         0.87; 167 -> 153 MiB (pages)
  million-packed       0.61        1.39         0.92 (streams)
  page text, 100 pages 0.85-0.91   1.19         0.80 (start)
million-objstm's floor: inflating its 10,000 object streams for the page
sizes alone is 1,231 M instructions, mutool's whole run 1,211 M; inflating
each only as far as its last page dictionary (member 80 of 100) saved
nothing (zlib's window kept between stops cost more than it spared).
What its peak holds beyond mutool's: the raw object streams (16 MB) left
in the image after they are inflated. Huge's 240 KB /PageLabels costs
mutool 122 M instructions and us 91 M.

This round: page text leaves out the characters whose box lies wholly
off the page itself (as pdftotext does) instead of asking MuPDF's text
device to bound every glyph's outline a second time for it: 773 M -> 717 M
instructions against mutool's 794 M (whose own text device clips so).
Page text on 2 cores of 8 at load 1-1.6, six sets of 9-21 runs: 0.84,
0.86, 0.86, 0.88, 0.84, 0.90 (peak 1.21); against the build before 0.91.
The rest of its instructions are MuPDF's own: the interpreter bounds
every glyph (85 M, mutool the same) and the text device builds its lines;
ours beyond mutool's is the open's read of every page's size (39 M) and
each character's box mapped to the view (33 M), against mutool's locks
(65 M to our 39 M). The other rows did not move (9 runs at load 1.5):
big 0.49, huge 0.91, objstm 0.79, million 0.63, million-objstm 1.20,
million-packed 0.57; search 0.82 of pdftotext's peak.

This round: the image of the file read on demand holds at most 8 MiB,
the pieces of 2 MiB used longest ago given back after each read (read in
again from the file, from the first object of an aligned 64 KiB block,
when next wanted); the store copies the stream data it reads from such an
image. Pinned to 2 cores of 8 at load 27-34, beside the build before and
mutool (7-11 runs each; this machine's mutool peaks at 103 MiB on both
million-pages files):
                        ours/mutool cpu  peak   ours/build before cpu  peak
  million-pages              0.91-0.92   1.31   0.67-0.68   0.47 (285 -> 135 MiB)
  million-pages-objstm       1.31        1.32   0.97        0.92 (149 -> 137 MiB)
  huge (20,000)              1.02        1.24   0.95        1.00
  objstm (5,000)             0.87        1.08   1.04        1.00
  big (2,000)                0.61        0.88   0.96        0.99
  million                    0.77        1.22   1.15        1.00
(million makes the same reads, faults and peak as the build before; its
CPU moved from 0.21 to 0.49 s between runs of one build at this load.)
Given back without the aligned block, million-pages-objstm took 1.22 x
the CPU of the build before: the highest number's judge reads the
dictionaries of its 10,000 object streams from the last, 1.5 KB a read
(4,594 reads, 237 with the block). What million-pages-objstm still spends
beyond mutool is inflating its 10,000 object streams for the page sizes.
With a run between objects no longer read in with the object before it
(a 900 MiB comment was, at open and at every read of that object after
its pieces went back), pinned to 2 cores of 8, 7 runs at load 4 (11 at
load 12-15 in brackets):
                        ours/mutool cpu  peak
  million-pages              0.99 (1.22) 1.32 (135 MiB; mutool 103)
  million-pages-objstm       1.31 (1.62) 1.36 (141 MiB)
  huge (20,000)              1.10 (1.18) 1.28

Two files of 1.2 MB whose object streams decode to 150 MiB each (a MiB
of zeros deflated once and repeated, so they are made in a second):
  padded-pages    8 object streams of 6 page dictionaries each, white space
                  after them; the 48 kids alternate between the streams
  padded-lengths  8 pages whose content streams take their /Length from an
                  object stream of their own, white space after it
and one-page, the page those are held to (at most 64 MiB above it). With
--check BENCH_CHECK_SIGNATURES (bench/signatures), the signature check of
padded-lengths beside `qpdf --check` of it, whose time and peak it is held
to (2 x).

This round also (object streams decoded only as far as the members read end,
a window of each held under one bound of 2 MiB; a length kept as its
integer), pinned to 2 cores of 8 at load 27-29, 7 runs:
                  ours/mutool cpu  wall   peak    ours
  one-page             0.42        0.47   0.75    15.6 MiB
  padded-pages         0.59        0.75   0.99    20.6 MiB (was 26 s, 1.37 GB)
  padded-lengths       0.50        0.49   0.85    17.6 MiB (was 5.2 s, 1.23 GB)
Against the build before (5-9 runs at that load): objstm 1.12, million-
objstm 1.04, million-packed 0.90-1.35, huge 0.94 of its CPU, the peaks
the same. qpdf --check of padded-lengths: 33 s CPU, 308 MiB.

This round also: a search lets go after each window of 50 pages of the
objects its pages read that nothing holds (FPDF_DropUnheldObjects), where
MuPDF kept every object read and the page list every page dictionary for
the document's life. Search of every page for 'the', one run each at load
30-36 (the machine shared by 8 builds): 2,000 pages 18.0 -> 15.1 MiB,
10,000 pages 47.0 -> 32.8 MiB, 40,000 pages 156 -> 99 MiB (pdftotext 210
MiB and 700 s CPU, mutool's text of every page 71 MiB). Objects of 1,024
values or more stay (the page tree's 40,000 kids, the named destinations
every link looks up): built again each window they took the 40,000 pages
from 28 to 84-94 s CPU; kept, 34 s. What the 40,000 pages still hold is
the object model's values of every object read (about 1.5 KiB a page,
heaptrack), which the store keeps.

This round: a stream whose raw data comes in one piece is inflated at
once (libdeflate, its check value computed; zlib reads any stream whose
check value does not hold, as before). Pinned to 2 cores of 8 at load
0.4, beside the build before and mutool (11 runs; 7 for the last two):
                        ours/mutool cpu  peak   ours/build before cpu
  million-pages-objstm       1.32        1.36   0.90 (0.91 in 21 runs at load 8)
  huge (20,000)              0.97        1.28   0.99
  million-pages              0.91        1.31   1.00
Inflating the 10,000 object streams took 1,306 M instructions with zlib,
744 M now (adler32 44 M of it); the run 3.66 G -> 3.10 G against mutool's
1.21 G. What is left above mutool's time on million-pages-objstm is the
open's read of every page size (sampled by perf: copying and zeroing in
the kernel and libc, and lexing 50,000 page dictionaries out of 10,000
streams), none of which mutool's page 1 needs.

--only takes the files' names, "text" and "search" for the rows of page
text and search, and "check" for the signature check.

usage: bench/pdfium/first_page.py [--runs N] [--cores 2,3] [--dir DIR]
                                  [--only NAME,...] [--check BENCH]
                                  [--before DIR] BENCH_PDFIUM
"""
import argparse
import glob
import os
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
INTERLEAVE = os.path.join(HERE, "..", "interleave.py")


def write_classic(path, bodies):
    """bodies: {number: text between 'N 0 obj' and 'endobj'}; /Root 1 0 R."""
    top = max(bodies)
    offsets = {}
    with open(path, "wb") as f:
        out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        for num in sorted(bodies):
            offsets[num] = len(out)
            out += b"%d 0 obj\n%s\nendobj\n" % (num, bodies[num].encode())
        xref = len(out)
        out += b"xref\n0 %d\n0000000000 65535 f \n" % (top + 1)
        for num in range(1, top + 1):
            out += b"%010d 00000 n \n" % offsets[num] if num in offsets else b"0000000000 65535 f \n"
        out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (top + 1, xref)
        f.write(out)


PAGE_TEXT = "BT /F1 12 Tf 72 700 Td (Page %d: the quick brown fox jumps over the lazy dog) Tj ET"


def one_page_bodies():
    text = PAGE_TEXT % 1
    return {
        1: "<< /Type /Catalog /Pages 2 0 R >>",
        2: "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        3: "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
           "/Contents 4 0 R >>",
        4: "<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text),
        5: "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    }


def annotation(page, k):
    return ("<< /Type /Annot /Subtype /Text /Rect [%d 72 %d 92] /Contents (note %d of page %d) /T (reader) "
            "/M (D:20240101000000Z) /C [1 1 0] >>" % (72 + 20 * k, 92 + 20 * k, k + 1, page + 1))


def make_million(path, in_streams):
    bodies = one_page_bodies()
    first = 6
    if not in_streams:
        count = 1_000_000
        for i in range(count):
            bodies[first + i] = "<< /N %d /Next %d 0 R >>" % (i, first + i + 1 if i + 1 < count else 1)
        write_classic(path, bodies)
        return
    # 50,000 pages of 19 annotations: the page tree's kids are spread over
    # every object stream.
    pages, annots = 50_000, 19
    members = {}
    kids = []
    for p in range(pages):
        page = first + p * (annots + 1)
        refs = " ".join("%d 0 R" % (page + 1 + k) for k in range(annots))
        members[page] = ("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> "
                         ">> /Contents 4 0 R /Annots [%s] >>" % refs)
        for k in range(annots):
            members[page + 1 + k] = annotation(p, k)
        kids.append("%d 0 R" % page)
    bodies[2] = "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(kids), pages)
    del bodies[3]
    write_packed(path, bodies, members)


def pages_of_annotations(pages, annots, first, members=None):
    """The bodies of a catalog (1), page tree (2), font (3) and `pages` pages
    numbered from `first`, each a page, its own content stream and `annots`
    annotations; the pages and annotations go to `members` when given."""
    bodies = {1: "<< /Type /Catalog /Pages 2 0 R >>",
              3: "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}
    held = bodies if members is None else members
    kids = []
    for i in range(pages):
        page = first + (annots + 2) * i
        content = page + 1
        text = PAGE_TEXT % (i + 1)
        refs = " ".join("%d 0 R" % (content + 1 + k) for k in range(annots))
        held[page] = ("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents %d 0 R /Annots [%s] >>" % (content, refs))
        bodies[content] = "<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text)
        for k in range(annots):
            held[content + 1 + k] = annotation(i, k)
        kids.append("%d 0 R" % page)
    bodies[2] = "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(kids), pages)
    return bodies


def make_page_fonts(path, pages=50_000, in_streams=False):
    """`pages` pages, each of a page dictionary, its own content stream and
    its own font dictionary (a standard font not embedded, the names taken
    in turn); the page and font dictionaries in object streams of 100 by
    number when `in_streams`, else all in the file with a plain table."""
    names = ("Helvetica", "Times-Roman", "Courier", "Helvetica-Bold", "Times-Italic", "Courier-Oblique")
    bodies = {1: "<< /Type /Catalog /Pages 2 0 R >>"}
    members = {}
    held = members if in_streams else bodies
    kids = []
    for i in range(pages):
        page = 3 + 3 * i
        text = PAGE_TEXT % (i + 1)
        held[page] = ("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 %d 0 R >> "
                      ">> /Contents %d 0 R >>" % (page + 2, page + 1))
        bodies[page + 1] = "<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text)
        held[page + 2] = ("<< /Type /Font /Subtype /Type1 /BaseFont /%s /Encoding /WinAnsiEncoding >>"
                          % names[i % len(names)])
        kids.append("%d 0 R" % page)
    bodies[2] = "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(kids), len(kids))
    if in_streams:
        write_packed(path, bodies, members)
    else:
        write_classic(path, bodies)


def make_million_pages(path, in_streams):
    members = {}
    bodies = pages_of_annotations(50_000, 18, 4, members if in_streams else None)
    if in_streams:
        write_packed(path, bodies, members)
    else:
        write_classic(path, bodies)


def write_packed(path, bodies, members):
    """bodies as write_classic's, stored directly; members ({number: text})
    in object streams of 100 by number, then a cross-reference stream."""
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    rows = {}
    for num in sorted(bodies):
        rows[num] = (1, len(out), 0)
        out += b"%d 0 obj\n%s\nendobj\n" % (num, bodies[num].encode())
    numbers = sorted(members)
    stream_num = max(numbers[-1], max(bodies)) + 1
    for start in range(0, len(numbers), 100):
        head, data = [], bytearray()
        for k, num in enumerate(numbers[start:start + 100]):
            head.append("%d %d" % (num, len(data)))
            data += members[num].encode() + b"\n"
            rows[num] = (2, stream_num, k)
        header = (" ".join(head) + "\n").encode()
        packed = zlib.compress(bytes(header + data), 6)
        rows[stream_num] = (1, len(out), 0)
        out += b"%d 0 obj\n<< /Type /ObjStm /N %d /First %d /Filter /FlateDecode /Length %d >>\nstream\n" % (
            stream_num, len(head), len(header), len(packed))
        out += packed + b"\nendstream\nendobj\n"
        stream_num += 1
    xref_num = stream_num
    rows[xref_num] = (1, len(out), 0)
    table = bytearray()
    for num in range(xref_num + 1):
        kind, f2, f3 = rows.get(num, (0, 0, 0))
        table += bytes([kind]) + f2.to_bytes(4, "big") + f3.to_bytes(2, "big")
    packed = zlib.compress(bytes(table), 6)
    out += b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /Length %d >>\nstream\n" % (
        xref_num, xref_num + 1, len(packed))
    out += packed + b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % rows[xref_num][1]
    with open(path, "wb") as f:
        f.write(out)


def make_packed(path):
    """million's objects, the page's among them, in object streams; its
    content stream alone stored directly."""
    bodies = one_page_bodies()
    count, first = 1_000_000, 6
    for i in range(count):
        bodies[first + i] = "<< /N %d /Next %d 0 R >>" % (i, first + i + 1 if i + 1 < count else 1)
    members = {num: text for num, text in bodies.items() if num != 4}
    write_packed(path, {4: bodies[4]}, members)


def padded_deflate(pieces):
    """A zlib stream of pieces (bytes, or an int: that many zero bytes),
    each deflated on its own and flushed to a byte boundary, the check value
    combined; a run of zeros as one deflated MiB repeated."""
    mib = 1 << 20

    def deflated(data, flush):
        z = zlib.compressobj(9, zlib.DEFLATED, -15)
        return z.compress(data) + z.flush(flush)

    zero_mib = deflated(bytes(mib), zlib.Z_FULL_FLUSH)
    out = bytearray(b"\x78\x9c")
    a, b = 1, 0  # adler32 of what came before

    def add(data_len, data_a, data_b):
        nonlocal a, b
        # adler32_combine.
        mod = 65521
        rem = data_len % mod
        sum1 = a % mod
        sum2 = (rem * sum1) % mod
        sum1 += (data_a & 0xFFFF) + mod - 1
        sum2 += ((b % mod) + (data_b) + mod - rem) % mod
        if sum1 >= mod:
            sum1 -= mod
        if sum1 >= mod:
            sum1 -= mod
        if sum2 >= (mod << 1):
            sum2 -= (mod << 1)
        if sum2 >= mod:
            sum2 -= mod
        a, b = sum1, sum2

    def check_of(data):
        c = zlib.adler32(data)
        return c & 0xFFFF, c >> 16

    zero_a, zero_b = check_of(bytes(mib))
    for piece in pieces:
        if isinstance(piece, int):
            n = piece
            while n >= mib:
                out += zero_mib
                add(mib, zero_a, zero_b)
                n -= mib
            piece = bytes(n)
        out += deflated(piece, zlib.Z_FULL_FLUSH)
        add(len(piece), *check_of(piece))
    out += deflated(b"", zlib.Z_FINISH)
    out += ((b << 16) | a).to_bytes(4, "big")
    return bytes(out)


def write_padded(path, bodies, streams):
    """bodies as write_classic's, stored directly; streams: (number,
    {member number: text}, zero bytes after the members), each an object
    stream so padded; then a cross-reference stream."""
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    rows = {}
    for num in sorted(bodies):
        rows[num] = (1, len(out), 0)
        out += b"%d 0 obj\n%s\nendobj\n" % (num, bodies[num].encode())
    for stream_num, members, padding in streams:
        head, data = [], bytearray()
        for k, (num, text) in enumerate(sorted(members.items())):
            head.append("%d %d" % (num, len(data)))
            data += text.encode() + b"\n"
            rows[num] = (2, stream_num, k)
        header = (" ".join(head) + "\n").encode()
        packed = padded_deflate([header + bytes(data), padding])
        rows[stream_num] = (1, len(out), 0)
        out += b"%d 0 obj\n<< /Type /ObjStm /N %d /First %d /Filter /FlateDecode /Length %d >>\nstream\n" % (
            stream_num, len(head), len(header), len(packed))
        out += packed + b"\nendstream\nendobj\n"
    xref_num = max(rows) + 1
    rows[xref_num] = (1, len(out), 0)
    table = bytearray()
    for num in range(xref_num + 1):
        kind, f2, f3 = rows.get(num, (0, 0, 0))
        table += bytes([kind]) + f2.to_bytes(4, "big") + f3.to_bytes(2, "big")
    out += b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Root 1 0 R /Length %d >>\nstream\n" % (
        xref_num, xref_num + 1, len(table))
    out += table + b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % rows[xref_num][1]
    with open(path, "wb") as f:
        f.write(out)


PADDING = 150 << 20


def make_padded_pages(path):
    bodies = one_page_bodies()
    streams = [(100 + s, {}, PADDING) for s in range(8)]
    kids = []
    for k in range(48):
        page = 10 + k
        streams[k % 8][1][page] = ("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
                                   "/F1 5 0 R >> >> /Contents 4 0 R >>")
        kids.append("%d 0 R" % page)
    bodies[2] = "<< /Type /Pages /Kids [%s] /Count 48 >>" % " ".join(kids)
    del bodies[3]
    write_padded(path, bodies, streams)


def make_padded_lengths(path):
    bodies = one_page_bodies()
    streams = []
    kids = []
    for k in range(8):
        page, content, length = 10 + 3 * k, 11 + 3 * k, 12 + 3 * k
        text = PAGE_TEXT % (k + 1)
        bodies[page] = ("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> "
                        ">> /Contents %d 0 R >>" % content)
        bodies[content] = "<< /Length %d 0 R >>\nstream\n%s\nendstream" % (length, text)
        streams.append((100 + k, {length: str(len(text))}, PADDING))
        kids.append("%d 0 R" % page)
    bodies[2] = "<< /Type /Pages /Kids [%s] /Count 8 >>" % " ".join(kids)
    del bodies[3]
    del bodies[4]
    write_padded(path, bodies, streams)


def make_objstm(path, work):
    bodies = pages_of_annotations(5000, 18, 10)
    plain = os.path.join(work, "objstm-plain.pdf")
    write_classic(plain, bodies)
    run(["qpdf", "--object-streams=generate", plain, path])


def run(argv):
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # qpdf exits 3 on warnings, with its output written.
    if r.returncode not in (0, 3):
        sys.exit("%s failed: %s" % (" ".join(argv), r.stderr.decode(errors="replace")))


def make_big(path, work):
    sources = sorted(glob.glob("/usr/share/doc/**/*.pdf", recursive=True))[:20]
    if not sources:
        sources = sorted(glob.glob("/usr/share/**/*.pdf", recursive=True))[:20]
    if not sources:
        return False
    joined = os.path.join(work, "joined.pdf")
    run(["qpdf", "--empty", "--pages"] + [sources[i % len(sources)] for i in range(400)] + ["--", joined])
    run(["qpdf", "--empty", "--pages", joined, "1-2000", "--", path])
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--cores", default="2,3")
    parser.add_argument("--dir", default="/tmp/vl-first-page")
    parser.add_argument("--only", default="")
    parser.add_argument("--check", default="")
    parser.add_argument("--before", default="")
    parser.add_argument("bench_pdfium")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    files = {}
    big = os.path.join(args.dir, "big.pdf")
    if os.path.exists(big) or make_big(big, args.dir):
        files["big"] = big
        huge = os.path.join(args.dir, "huge.pdf")
        if not os.path.exists(huge):
            run(["qpdf", "--empty", "--pages"] + [big] * 10 + ["--", huge])
        files["huge"] = huge
    else:
        print("no PDF files on this machine for the 2,000-page file")
    makers = {
        "objstm": lambda p: make_objstm(p, args.dir),
        "million": lambda p: make_million(p, False),
        "million-objstm": lambda p: make_million(p, True),
        "million-packed": make_packed,
        "million-pages": lambda p: make_million_pages(p, False),
        "million-pages-objstm": lambda p: make_million_pages(p, True),
        "page-fonts": make_page_fonts,
        "page-fonts-objstm": lambda p: make_page_fonts(p, in_streams=True),
        "one-page": lambda p: write_classic(p, one_page_bodies()),
        "padded-pages": make_padded_pages,
        "padded-lengths": make_padded_lengths,
    }
    only = set(filter(None, args.only.split(",")))
    searched = ("page-fonts", "page-fonts-objstm")
    for name, make in makers.items():
        path = os.path.join(args.dir, name + ".pdf")
        # With --only, the files it names (and the search's) alone are made.
        if only and name not in only and not (name in searched and "search" in only):
            continue
        if not os.path.exists(path):
            make(path)
        files[name] = path
    pin = ["taskset", "-c", args.cores]
    for name, path in files.items():
        if only and name not in only:
            continue
        size = os.path.getsize(path)
        ours = " ".join(pin + [args.bench_pdfium, "--first", path])
        mutool = " ".join(pin + ["mutool", "draw", "-q", "-r", "150", "-o", "/dev/null", path, "1"])
        subprocess.run([sys.executable, INTERLEAVE, "--runs", str(args.runs),
                        "--label", "first page of %s (%.1f MB)" % (name, size / 1e6),
                        "ours=" + ours, "mutool=" + mutool], check=True)
    if args.check and (not only or "check" in only):
        path = files["padded-lengths"]
        ours = " ".join(pin + [args.check, path])
        qpdf = " ".join(pin + ["qpdf", "--check", path])
        subprocess.run([sys.executable, INTERLEAVE, "--runs", str(max(1, args.runs // 2)),
                        "--label", "signature check of padded-lengths",
                        "ours=" + ours, "qpdf=" + qpdf], check=True)
    # The page text of 100 pages (each character's box mapped to the view)
    # beside mutool's text of the same pages, and a search of every page
    # beside pdftotext of every page: the least a search must read, and the
    # peer whose peak a search is held to.
    if "big" in files and (not only or "search" in only):
        # 40,000 pages (big twenty times) for the search alone: what a
        # search holds is held to 1.2 x pdftotext's peak there.
        forty = os.path.join(args.dir, "forty.pdf")
        if not os.path.exists(forty):
            run(["qpdf", "--empty", "--pages"] + [files["big"]] * 20 + ["--", forty])
        files["forty"] = forty
    # Search of every page of the two 50,000-page files of a font a page,
    # beside pdftotext (whose peak a search is held to, 1.5 x) and, with
    # --before DIR (a directory holding the build before's libpdfium.so),
    # the same bench over that library.
    for name in searched:
        if name not in files or (only and "search" not in only and name not in only):
            continue
        path = files[name]
        ours = " ".join(pin + [args.bench_pdfium, "--search", path, "the"])
        commands = ["ours=" + ours]
        if args.before:
            commands.append("before=" + " ".join(["env", "LD_LIBRARY_PATH=" + args.before] + pin +
                                                  [args.bench_pdfium, "--search", path, "the"]))
        commands.append("pdftotext=" + " ".join(pin + ["pdftotext", "-q", path, "/dev/null"]))
        subprocess.run([sys.executable, INTERLEAVE, "--runs", str(max(1, args.runs // 3)),
                        "--label", "search of every page of %s for 'the'" % name] + commands, check=True)
    for name in ("big", "huge", "forty"):
        if name not in files:
            continue
        path = files[name]
        if (not only or "text" in only) and name == "big":
            ours = " ".join(pin + [args.bench_pdfium, "--text", path, "100"])
            mutool = " ".join(pin + ["mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null", path, "1-100"])
            subprocess.run([sys.executable, INTERLEAVE, "--runs", str(args.runs),
                            "--label", "page text of 100 pages of %s" % name,
                            "ours=" + ours, "mutool=" + mutool], check=True)
        if not only or "search" in only:
            ours = " ".join(pin + [args.bench_pdfium, "--search", path, "the"])
            peer = " ".join(pin + ["pdftotext", "-q", path, "/dev/null"])
            runs = max(1, args.runs // (10 if name == "forty" else 2))
            subprocess.run([sys.executable, INTERLEAVE, "--runs", str(runs),
                            "--label", "search of every page of %s for 'the'" % name,
                            "ours=" + ours, "pdftotext=" + peer], check=True)


if __name__ == "__main__":
    main()
