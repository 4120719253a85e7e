#!/usr/bin/env python3
"""Instructions one extraction takes, whole process, counted by callgrind: repeatable on a shared, noisy
machine, where timings are not. Each build's host extracts the first audio stream of the same 360 s inputs
(720p MPEG-4 video, AAC 192k, AC3 448k; MP4, MKV and MPEG-TS; MPEG-TS with H.264 video too), and each count is shown against the first
build's. With --runs, each build and the ffmpeg command line (`-map 0:a:0 -c copy`) are also timed, warm,
interleaved, and the medians shown against the ffmpeg command line's.

    python3 bench/instructions.py --build build-before --build build-bundled [--runs N] [--data DIR]
                                  [--section FILE]

Builds on the system's FFmpeg 5.1 cannot be counted: one of the libraries Debian's libavcodec loads executes
an instruction valgrind does not know while it is loaded. The bundled build (scripts/ffmpeg.sh linux) loads
nothing but its own FFmpeg.
"""
import argparse
import datetime
import os
import re
import statistics
import subprocess
import sys
import time

from media import ffmpeg, make_clip


def looped(clip, path):
    if not os.path.exists(path):
        print(f"generating {path} (360 s) ...", flush=True)
        ext = os.path.splitext(path)[1]
        ffmpeg("-stream_loop", "5", "-i", clip, "-map", "0", "-c", "copy", path + ".tmp" + ext)
        os.rename(path + ".tmp" + ext, path)
    return path


def inputs(data):
    """The inputs by name. MPEG-TS comes twice: with the benchmark clip's MPEG-4 Visual video, and with H.264,
    what transport streams carry; the bundled FFmpeg finds no picture size for the first, so reading the stream
    information goes on for seconds of video there."""
    os.makedirs(data, exist_ok=True)
    clip = make_clip(os.path.join(data, "clip60.mkv"))
    paths = {name: looped(clip, os.path.join(data, f"movie360.{ext}"))
             for name, ext in (("MP4", "mp4"), ("MKV", "mkv"), ("MPEG-TS", "ts"))}
    h264 = os.path.join(data, "clip60h.mkv")
    if not os.path.exists(h264):
        print(f"generating {h264} (the clip's video as H.264) ...", flush=True)
        ffmpeg("-i", clip, "-map", "0", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "13500k", "-c:a", "copy",
               h264 + ".tmp.mkv")
        os.rename(h264 + ".tmp.mkv", h264)
    paths["MPEG-TS, H.264"] = looped(h264, os.path.join(data, "movie360h.ts"))
    return paths


def count(build, path, out):
    log = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                          os.path.join(build, "audioextract"), "extract", path, out, "--force", "--quiet"],
                         capture_output=True, text=True, check=True).stderr
    found = re.search(r"Collected : (\d+)", log)
    if not found:
        sys.exit(f"instructions.py: no count from callgrind for {build} on {path}:\n{log}")
    return int(found.group(1))


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def times(builds, path, out, runs):
    """Median seconds of each build's extraction and of the ffmpeg command line's, interleaved."""
    cmds = [[os.path.join(b, "audioextract"), "extract", path, out, "--force", "--quiet"] for b in builds]
    cmds.append(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", path, "-map", "0:a:0", "-c", "copy", out])
    for cmd in cmds:  # warm the page cache and the libraries
        timed(cmd)
    seconds = [[] for _ in cmds]
    for _ in range(runs):
        for i, cmd in enumerate(cmds):
            seconds[i].append(timed(cmd))
    return [statistics.median(s) for s in seconds]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", required=True, help="a build folder with the audioextract host")
    ap.add_argument("--data", default="build-bench/data")
    ap.add_argument("--runs", type=int, default=0, help="also time each build and the ffmpeg command line")
    ap.add_argument("--section", help="also write the table, as a section of bench/results.md, here")
    args = ap.parse_args()
    paths = inputs(args.data)
    out = os.path.join(args.data, "out.m4a")
    head = "| input | " + " | ".join(args.build) + " | " + " | ".join(f"{b} / {args.build[0]}" for b in args.build[1:]) + " |"
    if args.runs:
        head += " " + " | ".join(f"{b} time" for b in args.build) + " | ffmpeg time | " + \
            " | ".join(f"{b} / ffmpeg" for b in args.build) + " |"
    rows = [head, "|---" * (head.count("|") - 1) + "|"]
    for name, path in paths.items():
        counts = [count(b, path, out) for b in args.build]
        size = os.path.getsize(path) / 1e6
        cells = [f"{c / 1e6:,.1f} M" for c in counts] + [f"**{c / counts[0]:.2f}x**" for c in counts[1:]]
        if args.runs:
            t = times(args.build, path, out, args.runs)
            cells += [f"{s * 1000:.0f} ms" for s in t] + [f"**{s / t[-1]:.2f}x**" for s in t[:-1]]
        rows.append(f"| {name} ({size:.0f} MB) | " + " | ".join(cells) + " |")
        print(rows[-1], flush=True)
    text = "\n".join([
        "### Instructions per extraction (callgrind, whole process)", "",
        f"Measured {datetime.datetime.now():%Y-%m-%d %H:%M} on {os.cpu_count()} cores"
        f"{f', times the medians of {args.runs} interleaved warm runs' if args.runs else ''}. Repeat with "
        f"`python3 bench/instructions.py {' '.join('--build ' + b for b in args.build)}"
        f"{f' --runs {args.runs}' if args.runs else ''}`.", "", *rows, ""])
    if args.section:
        with open(args.section, "w") as f:
            f.write(text)
    print(text)


if __name__ == "__main__":
    main()
