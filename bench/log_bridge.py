#!/usr/bin/env python3
"""What routing FFmpeg's log into Python's logging costs a copy: one file extracted again and again by the
Python package with the log quiet, at "warning" and at "debug" (each line formatted and queued by the
library's worker, taken by the package's log thread), the three interleaved in one process, medians and
their ratio to quiet reported. The logger itself stays at WARNING, as a service's would.

    /usr/bin/python3 bench/log_bridge.py [--build DIR] [--runs N] FILE
"""
import argparse
import logging
import os
import statistics
import sys
import tempfile
import time


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=15)
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import audioextract as ae

    logging.basicConfig(level=logging.WARNING)
    logging.getLogger("audioextract").setLevel(logging.WARNING)
    out = os.path.join(tempfile.mkdtemp(), "out" + os.path.splitext(args.file)[1])
    times: dict[str, list[float]] = {"quiet": [], "warning": [], "debug": []}
    for _ in range(args.runs):
        for level, seen in times.items():
            ae.set_log_level(level)
            t0 = time.perf_counter()
            ae.extract(args.file, out, overwrite=True)
            seen.append(time.perf_counter() - t0)
    ae.set_log_level("quiet")
    quiet = statistics.median(times["quiet"])
    for level, seen in times.items():
        median = statistics.median(seen)
        print(f"{level:8s} median {median * 1000:8.1f} ms   {median / quiet:.3f}x quiet")


if __name__ == "__main__":
    main()
