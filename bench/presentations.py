#!/usr/bin/env python3
"""HLS presentations read for their audio: the command-line host against the ffmpeg command line
(`-map 0:a:0 -c copy`), both reading the master from a loopback server throttled as in remote.py (50 MB/s for
everything it sends together, 20 ms before each answer), counting the bytes it sends by kind.

    python3 bench/presentations.py --build build [--runs N] [--data DIR] [--section FILE]

Presentations (360 s, made once with the ffmpeg command line; three video variants, 1280x720, 960x540 and
640x360, the largest named first): an audio rendition of its own with MPEG-TS segments, the same with fMP4
segments, and the audio muxed into each variant (at 128, 96 and 64 kb/s). The floor is what the audio alone
costs: the rendition's playlist, initialisation and segments; for muxed audio, the cheapest variant whole.
"Not its audio" counts media files outside the copied stream's playlist (another variant's or video's).
The host takes the cheapest variant's audio by default; ffmpeg's `0:a:0` is the first variant's. Runs are
interleaved; medians are reported. Each host copy is checked against ffmpeg's copy of the same playlist.
"""
import argparse
import datetime
import os
import statistics
import subprocess
import sys
import time

from media import ffmpeg

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from range_server import Throttle, serve  # noqa: E402  (the tests' server, throttled)

RATE = 50e6     # bytes per second, for all connections together
DELAY = 0.020   # seconds before each answer
SECONDS = 360
SIZES = [("1280x720", "3000k"), ("960x540", "1600k"), ("640x360", "800k")]


def sources(data):
    """60 s of each variant's video and of the audio at each rate, encoded once."""
    path = os.path.join(data, "variants60.mkv")
    if not os.path.exists(path):
        print("generating 60 s of three video variants and three audio rates ...", flush=True)
        args = ["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=60,noise=alls=12:allf=t",
                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=60"]
        for i, (size, rate) in enumerate(SIZES):
            args += ["-map", "0:v", f"-s:v:{i}", size, f"-b:v:{i}", rate, f"-maxrate:v:{i}", rate,
                     f"-bufsize:v:{i}", rate]
        for i, rate in enumerate(["128k", "96k", "64k"]):
            args += ["-map", "1:a", f"-b:a:{i}", rate]
        ffmpeg(*args, "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-c:a", "aac", "-ac", "2",
               path + ".tmp.mkv")
        os.rename(path + ".tmp.mkv", path)
    return path


def presentation(data, name, segment_type, muxed):
    """A 360 s presentation under data/name, packaged by stream copy from the sources."""
    out = os.path.join(data, name)
    if os.path.exists(os.path.join(out, "master.m3u8")):
        return out
    print(f"packaging {name} ...", flush=True)
    tmp = out + ".tmp"
    subprocess.run(["rm", "-rf", tmp, out], check=True)
    os.makedirs(tmp)
    ext = "m4s" if segment_type == "fmp4" else "ts"
    if muxed:
        maps = ["-map", "0:v:0", "-map", "0:a:0", "-map", "0:v:1", "-map", "0:a:1", "-map", "0:v:2", "-map", "0:a:2"]
        stream_map = "v:0,a:0 v:1,a:1 v:2,a:2"
    else:
        maps = ["-map", "0:v:0", "-map", "0:v:1", "-map", "0:v:2", "-map", "0:a:0"]
        stream_map = "v:0,agroup:aud v:1,agroup:aud v:2,agroup:aud a:0,agroup:aud,language:eng,name:English"
    ffmpeg("-stream_loop", str(SECONDS // 60 - 1), "-i", sources(data), *maps, "-c", "copy", "-f", "hls",
           "-hls_time", "6", "-hls_playlist_type", "vod", "-hls_segment_type", segment_type,
           "-hls_fmp4_init_filename", "init.mp4", "-var_stream_map", stream_map,
           "-hls_segment_filename", os.path.join(tmp, f"v%v_%d.{ext}"), os.path.join(tmp, "v%v.m3u8"))
    # The muxer writes a master only with bit rates it measured itself (an encode): here it is written as a
    # packager would, each variant's BANDWIDTH from its own bytes.
    def rate(playlist):
        size = sum(os.path.getsize(os.path.join(tmp, f)) for f in media_of(tmp, playlist))
        return size * 8 // SECONDS
    lines = ["#EXTM3U", "#EXT-X-VERSION:7" if segment_type == "fmp4" else "#EXT-X-VERSION:3"]
    audio = "" if muxed else rate("vEnglish.m3u8")
    if not muxed:
        lines.append('#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="English",DEFAULT=YES,LANGUAGE="eng",'
                     'URI="vEnglish.m3u8"')
    for i, (size, _) in enumerate(SIZES):
        bandwidth = rate(f"v{i}.m3u8") + (0 if muxed else audio)
        group = "" if muxed else ',AUDIO="aud"'
        lines += [f'#EXT-X-STREAM-INF:BANDWIDTH={bandwidth},RESOLUTION={size},CODECS="avc1.64001f,mp4a.40.2"{group}',
                  f"v{i}.m3u8"]
    with open(os.path.join(tmp, "master.m3u8"), "w") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(tmp, out)
    return out


def media_of(folder, playlist):
    """The files a media playlist names: its segments and its initialisation section."""
    names = set()
    for line in open(os.path.join(folder, playlist)).read().splitlines():
        if line.startswith("#EXT-X-MAP:") and 'URI="' in line:
            names.add(line.split('URI="', 1)[1].split('"', 1)[0])
        elif line and not line.startswith("#"):
            names.add(line)
    return names


def kind(name, audio):
    if name.endswith(".m3u8"):
        return "playlists"
    return "audio" if name in audio else "other"


def packet_sums(path, stream="0:a:0"):
    out = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-map", stream, "-c", "copy",
                          "-f", "framemd5", "-"], capture_output=True, text=True, check=True).stdout
    return [line.split(",")[-1].strip() for line in out.splitlines() if not line.startswith("#")]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build", help="a build folder with the audioextract host")
    ap.add_argument("--data", default="build-bench/data")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--section", help="also write the table, as a section of bench/results.md, here")
    args = ap.parse_args()
    os.makedirs(args.data, exist_ok=True)
    layouts = [  # name, folder, the playlist that carries the audio the host copies
        ("HLS, separate audio rendition, MPEG-TS segments", presentation(args.data, "hls_rendition_ts", "mpegts", False),
         "vEnglish"),
        ("HLS, separate audio rendition, fMP4 segments", presentation(args.data, "hls_rendition_fmp4", "fmp4", False),
         "vEnglish"),
        ("HLS, audio muxed into each variant", presentation(args.data, "hls_muxed", "mpegts", True), "v2"),
    ]
    host = os.path.join(args.build, "audioextract")
    out = os.path.join(args.data, "hls-out.m4a")
    rows = ["| layout | floor (the audio's bytes) | host bytes | ffmpeg bytes | host time | ffmpeg time "
            "| host / ffmpeg time |", "|---|---|---|---|---|---|---|"]
    for title, folder, playlist in layouts:
        files = {f: os.path.join(folder, f) for f in os.listdir(folder)}
        audio = media_of(folder, playlist + ".m3u8")
        floor = sum(os.path.getsize(files[f]) for f in audio | {playlist + ".m3u8"})
        sent = {}
        throttle = Throttle(RATE)
        server = serve(files, throttle, DELAY, sent_by_name=sent)
        url = f"http://127.0.0.1:{server.server_address[1]}/master.m3u8"
        cmds = {"host": [host, "extract", url, out, "--force", "--quiet"],
                "ffmpeg": ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", url, "-map", "0:a:0", "-c", "copy",
                           out]}
        subprocess.run(cmds["host"], check=True)
        ref = os.path.join(args.data, "hls-ref.m4a")
        ffmpeg("-i", os.path.join(folder, playlist + ".m3u8"), "-map", "0:a:0", "-c", "copy", ref)
        if packet_sums(out) != packet_sums(ref):
            sys.exit(f"presentations.py: the host's copy is not its playlist's audio ({title})")
        seconds = {k: [] for k in cmds}
        by_kind = {k: [] for k in cmds}
        for _ in range(args.runs):
            for k, cmd in cmds.items():
                sent.clear()
                start = time.perf_counter()
                subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
                seconds[k].append(time.perf_counter() - start)
                kinds = {"playlists": 0, "audio": 0, "other": 0}
                for name, n in sent.items():
                    kinds[kind(name, audio)] += n
                by_kind[k].append(kinds)
        server.shutdown()
        t = {k: statistics.median(v) for k, v in seconds.items()}

        def bytes_of(k):
            total = statistics.median(sum(x.values()) for x in by_kind[k])
            other = statistics.median(x["other"] for x in by_kind[k])
            return f"{total / 1e6:.2f} MB ({total / floor:.2f}x; {other / 1e6:.2f} MB not its audio)"
        rows.append(f"| {title} | {floor / 1e6:.2f} MB | {bytes_of('host')} | {bytes_of('ffmpeg')} | "
                    f"{t['host']:.2f} s | {t['ffmpeg']:.2f} s | **{t['host'] / t['ffmpeg']:.2f}x** |")
        print(rows[-1], flush=True)
    version = subprocess.run(["ffmpeg", "-version"], capture_output=True, text=True).stdout.split("\n")[0]
    text = "\n".join([
        "### HLS presentations over http: the audio alone (loopback server, 50 MB/s, 20 ms per request)", "",
        f"Measured {datetime.datetime.now():%Y-%m-%d %H:%M} with {version}, on {os.cpu_count()} cores; medians of "
        f"{args.runs} interleaved runs; bytes are what the server sent, by file. 360 s presentations, three video "
        f"variants (720p first, 540p, 360p). For muxed audio the host copies the cheapest variant's (its default), "
        f"ffmpeg `0:a:0`, the first variant's. Repeat with `python3 bench/presentations.py --build "
        f"{args.build} --runs {args.runs}`.", "", *rows, ""])
    if args.section:
        with open(args.section, "w") as f:
            f.write(text)
    print(text)


if __name__ == "__main__":
    main()
