#!/usr/bin/env python3
"""Extraction over http: the command-line host against the ffmpeg command line (`-map 0:a:0 -c copy`), both
reading from a loopback server that serves byte ranges, throttled the way object storage answers a client
far away: 50 MB/s for everything it sends together, and 20 ms before each answer.

    python3 bench/remote.py --build build-bundled [--build OTHER] [--runs N] [--data DIR] [--fragmented]
                            [--only TEXT] [--section FILE]

Inputs (360 s of 720p video with AAC 192k and AC3 448k, about 530 MB): the MP4 as FFmpeg writes it (a few
packets per run), and the same packets rewritten by bench's ae_rechunk into 1 s runs per stream, as cameras
write them; with --fragmented also an MP4 fragmented at every keyframe (about 0.5 s), whose header scan
jumps from fragment to fragment. Runs are interleaved (each build, ffmpeg, each build, ...); the medians of time and of the bytes
the server sent are reported, and each build's output is checked against its extraction of the local file
(the packets' checksums, `ffmpeg -f framemd5`).
"""
import argparse
import datetime
import os
import statistics
import subprocess
import sys
import time

from instructions import inputs
from media import ffmpeg, make_clip

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from range_server import Throttle, serve  # noqa: E402  (the tests' server, throttled)

RATE = 50e6     # bytes per second, for all connections together
DELAY = 0.020   # seconds before each answer


def run(cmd, throttle):
    before = throttle.sent
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start, throttle.sent - before


def packet_sums(path):
    out = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-map", "0", "-c", "copy",
                          "-f", "framemd5", "-"], capture_output=True, text=True, check=True).stdout
    return [line.split(",")[-1].strip() for line in out.splitlines() if not line.startswith("#")]


def camera_like(data, mp4, build):
    path = os.path.join(data, "camera360.mp4")
    if not os.path.exists(path):
        print(f"generating {path} (1 s runs per stream) ...", flush=True)
        subprocess.run([os.path.join(build, "ae_rechunk"), mp4, path + ".tmp.mp4", "1"], check=True)
        os.rename(path + ".tmp.mp4", path)
    return path


def fragmented(data):
    path = os.path.join(data, "fragmented360.mp4")
    if not os.path.exists(path):
        print(f"generating {path} (a fragment at every keyframe) ...", flush=True)
        clip = make_clip(os.path.join(data, "clip60-gop12.mkv"))
        ffmpeg("-stream_loop", "5", "-i", clip, "-map", "0", "-c", "copy", "-movflags",
               "+frag_keyframe+empty_moov+delay_moov", path + ".tmp.mp4")
        os.rename(path + ".tmp.mp4", path)
    return path


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", required=True, help="a build folder with the audioextract host")
    ap.add_argument("--data", default="build-bench/data")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--fragmented", action="store_true", help="also an MP4 fragmented at every keyframe")
    ap.add_argument("--only", help="only the inputs whose name holds this text")
    ap.add_argument("--section", help="also write the table, as a section of bench/results.md, here")
    args = ap.parse_args()
    mp4 = inputs(args.data)["MP4"]
    paths = {"MP4, 1 s runs (camera-like)": camera_like(args.data, mp4, args.build[0]),
             "MP4 as FFmpeg writes it": mp4}
    if args.fragmented:
        paths["MP4 fragmented at every keyframe"] = fragmented(args.data)
    if args.only:
        paths = {name: path for name, path in paths.items() if args.only in name}
    files = {os.path.basename(p): p for p in paths.values()}
    throttle = Throttle(RATE)
    server = serve(files, throttle, DELAY)
    port = server.server_address[1]
    out = os.path.join(args.data, "http-out.m4a")
    local = os.path.join(args.data, "http-local.m4a")

    head = "| input | " + " | ".join(f"{b} time | {b} bytes" for b in args.build) + \
        " | ffmpeg time | ffmpeg bytes | " + " | ".join(f"{b} / ffmpeg time" for b in args.build) + " |"
    rows = [head, "|---" * (head.count("|") - 1) + "|"]
    for name, path in paths.items():
        url = f"http://127.0.0.1:{port}/{os.path.basename(path)}"
        size = os.path.getsize(path)
        cmds = [[os.path.join(b, "audioextract"), "extract", url, out, "--force", "--quiet"] for b in args.build]
        cmds.append(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", url, "-map", "0:a:0", "-c", "copy", out])
        for b, cmd in zip(args.build, cmds):
            subprocess.run([os.path.join(b, "audioextract"), "extract", path, local, "--force", "--quiet"], check=True)
            run(cmd, throttle)
            if packet_sums(out) != packet_sums(local):
                sys.exit(f"remote.py: {b}'s copy over http differs from its copy of the local file ({name})")
        seconds = [[] for _ in cmds]
        sent = [[] for _ in cmds]
        for _ in range(args.runs):
            for i, cmd in enumerate(cmds):
                t, n = run(cmd, throttle)
                seconds[i].append(t)
                sent[i].append(n)
        t = [statistics.median(s) for s in seconds]
        n = [statistics.median(s) for s in sent]
        cells = [f"{t[i]:.2f} s | {n[i] / 1e6:.1f} MB ({n[i] / size:.1%})" for i in range(len(cmds))]
        cells += [f"**{t[i] / t[-1]:.2f}x**" for i in range(len(args.build))]
        rows.append(f"| {name} ({size / 1e6:.0f} MB) | " + " | ".join(cells) + " |")
        print(rows[-1], flush=True)
    server.shutdown()
    only = f' --only "{args.only}"' if args.only else ""
    text = "\n".join([
        "### Extraction over http (loopback server, 50 MB/s, 20 ms per request)", "",
        f"Measured {datetime.datetime.now():%Y-%m-%d %H:%M} on {os.cpu_count()} cores, medians of {args.runs} "
        f"interleaved runs; bytes are what the server sent. Each build's output over http has the packets of its "
        f"copy of the local file. Repeat with `python3 bench/remote.py "
        f"{' '.join('--build ' + b for b in args.build)} --runs {args.runs}{' --fragmented' if args.fragmented else ''}{only}`.",
        "", *rows, ""])
    if args.section:
        with open(args.section, "w") as f:
            f.write(text)
    print(text)


if __name__ == "__main__":
    main()
