#!/usr/bin/env bash
# Small media files of many containers, the fuzzers' starting corpus.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/media_common.sh"
out=$1
mkdir -p "$out"
cd "$out"
V=(-f lavfi -i "testsrc=size=32x32:rate=5:duration=0.4")
A=(-f lavfi -i "sine=frequency=440:sample_rate=8000:duration=0.3")
make_file aac.mp4 "${V[@]}" "${A[@]}" -c:v mpeg4 -c:a aac -b:a 16k
make_file pcm.mov "${A[@]}" -c:a pcm_s16le
make_file opus.mkv "${A[@]}" -c:a libopus -b:a 8k
make_file mp2.mkv "${V[@]}" "${A[@]}" -c:v mpeg4 -c:a mp2 -b:a 32k
make_file vorbis.webm "${A[@]}" -c:a libvorbis
make_file mp3.avi "${A[@]}" -c:a libmp3lame -b:a 8k
make_file two.ts "${A[@]}" "${A[@]}" -map 0 -map 1 -c:a:0 mp2 -c:a:1 aac -b:a 16k
make_file aac.flv "${A[@]}" -c:a aac -b:a 16k
make_file vorbis.ogg "${A[@]}" -c:a libvorbis
make_file flac.flac "${A[@]}" -c:a flac
make_file pcm.wav "${A[@]}" -c:a pcm_u8
make_file ac3.ac3 "${A[@]}" -c:a ac3 -b:a 32k
make_file adts.aac "${A[@]}" -c:a aac -b:a 16k
make_file mp3.mp3 "${A[@]}" -c:a libmp3lame -b:a 8k
make_file video.ts "${V[@]}" "${A[@]}" -c:v mpeg2video -c:a mp2 -b:a 32k -f mpegts
make_file video.m2ts "${V[@]}" "${A[@]}" -c:v mpeg2video -c:a mp2 -b:a 32k -mpegts_m2ts_mode 1 -f mpegts
# A concat script listing the file the fuzzer writes its other inputs to, twice, with a duration.
printf 'ffconcat version 1.0\nfile input\nduration 0.3\nfile '"'"'input'"'"'\n' > list.ffconcat
# The MPEG-TS filter's seeds (in ts/): 16 bytes that set a run up (where it starts; the video's PID and null
# packets dropped; the PMT watched), then a transport stream.
mkdir -p ts
for f in two.ts video.ts video.m2ts; do
    [ -s "ts/$f" ] || { printf '\x64\x00\x00\x01\xff\x1f\x11\x10\x00\x00\x00\x10\x05\x07\x20\x03' | cat - "$f" > "ts/$f"; }
done
# The Matroska skim's seeds (in mkv/): 10 bytes that set a run up (the first audio block's payload offset, as
# ffprobe finds it; reading 300 bytes past it; pieces of 1000; the packet's size), then the file.
mkdir -p mkv
for f in mp2.mkv opus.mkv; do
    [ -s "mkv/$f" ] && continue
    IFS=, read -r size pos < <(ffprobe -v error -select_streams a:0 -show_entries packet=pos,size -of csv=p=0 "$f" | sed -n 1p)
    python3 -c 'import sys; sys.stdout.buffer.write(int(sys.argv[1]).to_bytes(3, "little") + bytes([44, 1, 232, 3])
                + int(sys.argv[2]).to_bytes(3, "little"))' "$pos" "$size" | cat - "$f" > "mkv/$f"
done
# Reading for one stream (in one-stream/): the transport streams and Matroska files with more than one stream.
mkdir -p one-stream
cp two.ts video.ts video.m2ts mp2.mkv one-stream/
# Files whose declared sizes ask for gigabytes: a bound on allocations that regresses shows at once.
"$here/../tests/make_bombs.sh" .
# Answers to the library's first look at a remote file (in http/): a redirect, a version by ETag and by date,
# and addresses as the gate walks them.
mkdir -p http
printf 'HTTP/1.1 302 Found\r\nLocation: //cdn.example/b.mp4\r\nContent-Length: 0\r\n\r\n' > http/redirect
printf 'HTTP/1.1 206 Partial Content\r\nETag: "v1"\r\nContent-Range: bytes 0-0/9\r\n\r\nx' > http/etag
printf 'HTTP/1.0 200 OK\r\nLast-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n\r\n' > http/dated
printf 'async:cache:crypto+concat:file:/a|subfile,,start,0,end,9,,:http://h/x' > http/address
# HLS masters (in hls/): an audio rendition also named as a variant, and audio muxed into variants.
mkdir -p hls
printf '#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="a",NAME="English",LANGUAGE="eng",URI="../a/en.m3u8"\n#EXT-X-STREAM-INF:BANDWIDTH=180400,RESOLUTION=160x90,CODECS="avc1.f4000b,mp4a.40.2",AUDIO="a"\nv0.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=70400,CODECS="mp4a.40.2",AUDIO="a"\n../a/en.m3u8\n' > hls/rendition
printf '#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="in",NAME="Main",DEFAULT=YES\n#EXT-X-STREAM-INF:BANDWIDTH=900000,CODECS="avc1.4d401f,mp4a.40.2",AUDIO="in"\nhi.m3u8?x=1\n#EXT-X-STREAM-INF:BANDWIDTH=300000,CODECS="avc1.4d401e,ec-3"\n//other/lo.m3u8\n' > hls/muxed
