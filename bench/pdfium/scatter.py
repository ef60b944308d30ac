#!/usr/bin/python3
"""A scatter plot of 600,000 markers as plotting libraries write one (each
marker a translation and a `Do` of one small form; 5 MB deflated), drawn
at 72 dpi by the viewer's library (`bench_pdfium --drawn`, which fails
unless the page is drawn, not declined as damaged) beside `mutool draw`
of the same page, each a fresh process, run in turn by bench/interleave.py:
medians of CPU time, wall time and peak resident size, and our ratios.
The file is made by `bench_pdfium --scatter PATH` (the generator the
`--work` cases draw from), once, in the work folder.

    bench/pdfium/scatter.py [--runs N] [--work DIR] BENCH_PDFIUM
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
INTERLEAVE = os.path.join(HERE, "..", "interleave.py")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "vl_bench_scatter"))
    parser.add_argument("bench_pdfium")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    path = os.path.join(args.work, "scatter.pdf")
    if not os.path.exists(path):
        subprocess.run([args.bench_pdfium, "--scatter", path], check=True)
    subprocess.run([sys.executable, INTERLEAVE, "--runs", str(args.runs),
                    "--label", "600,000 marker forms at 72 dpi",
                    f"ours={args.bench_pdfium} --drawn {path} 72",
                    f"mutool=mutool draw -q -r 72 -o /dev/null {path} 1"], check=True)


if __name__ == "__main__":
    main()
