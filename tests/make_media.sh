#!/usr/bin/env bash
# Generates the test media into $1 with the ffmpeg command-line tool: short files of many containers and
# audio codecs. Each file is written under a temporary name and renamed, so a half-made file never counts.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/media_common.sh"
out=$1
mkdir -p "$out"
cd "$out"

V=(-f lavfi -i "testsrc=size=160x120:rate=25:duration=2")
A1=(-f lavfi -i "sine=frequency=440:sample_rate=48000:duration=2")
A2=(-f lavfi -i "sine=frequency=660:sample_rate=44100:duration=2")

make_file mp4_aac.mp4 "${V[@]}" "${A1[@]}" -map 0:v -map 1:a -c:v mpeg4 -c:a aac -b:a 96k -f mp4
make_file mp4_two.mp4 "${V[@]}" "${A1[@]}" "${A2[@]}" -map 0:v -map 1:a -map 2:a -c:v mpeg4 -c:a:0 aac -c:a:1 ac3 \
    -metadata:s:a:0 language=eng -metadata:s:a:1 language=fra -f mp4
# The same with its index ahead of the media data, as files for streaming are written: readable from the
# network without seeking.
make_file mp4_faststart.mp4 -i mp4_two.mp4 -map 0 -c copy -movflags +faststart -f mp4
# Encoder priming that the container tells a reader to skip: an edit list in QuickTime, and an MP3's in MP4.
make_file delay_aac.mov "${A1[@]}" -c:a aac -f mov
make_file delay_mp3.mp4 "${A1[@]}" -c:a libmp3lame -f mp4
make_file mov_pcm.mov "${A1[@]}" -c:a pcm_s16le -f mov
make_file alac.m4a "${A2[@]}" -c:a alac -f ipod
make_file mkv_many.mkv "${V[@]}" "${A1[@]}" -map 0:v \
    -map 1:a -map 1:a -map 1:a -map 1:a -map 1:a -map 1:a -map 1:a -map 1:a -c:v mpeg4 \
    -c:a:0 libopus -c:a:1 libvorbis -c:a:2 flac -c:a:3 ac3 -c:a:4 eac3 -c:a:5 libmp3lame -c:a:6 mp2 \
    -c:a:7 pcm_s16le \
    -metadata:s:a:0 language=eng -metadata:s:a:1 language=fra -metadata:s:a:2 language=deu \
    -metadata:s:a:3 language=spa -metadata:s:a:4 language=ita -metadata:s:a:5 language=jpn \
    -metadata:s:a:6 language=por -f matroska
printf '1\n00:00:00,000 --> 00:00:01,000\nhello\n\n' > subs.srt
printf 'attached font bytes' > font.ttf
make_file mkv_sub.mkv "${V[@]}" "${A1[@]}" -i subs.srt -map 0:v -map 1:a -map 2:s -c:v mpeg4 -c:a libvorbis -c:s srt \
    -attach font.ttf -metadata:s:t mimetype=application/x-truetype-font -f matroska
make_file webm_opus.webm "${V[@]}" "${A1[@]}" -map 0:v -map 1:a -c:v libvpx -deadline realtime -b:v 200k -c:a libopus \
    -f webm
make_file avi_mp3.avi "${V[@]}" "${A2[@]}" -map 0:v -map 1:a -c:v mpeg4 -c:a libmp3lame -f avi
make_file ts_two.ts "${V[@]}" "${A1[@]}" "${A2[@]}" -map 0:v -map 1:a -map 2:a -c:v mpeg2video -c:a:0 mp2 -c:a:1 aac \
    -metadata:s:a:0 language=eng -metadata:s:a:1 language=ger -f mpegts
make_file flv_aac.flv "${V[@]}" "${A2[@]}" -map 0:v -map 1:a -c:v flv1 -c:a aac -f flv
make_file vorbis.ogg "${A1[@]}" -c:a libvorbis -f ogg
make_file opus.opus "${A1[@]}" -c:a libopus -f opus
make_file flac.flac "${A2[@]}" -c:a flac -f flac
make_file wav.wav "${A1[@]}" -c:a pcm_s16le -f wav
make_file adts.aac "${A1[@]}" -c:a aac -f adts
# An MP4 whose 11th audio sample repeats the 10th's decoding time, as some recorders write at a chunk
# boundary: the ffmpeg tool nudges a repeated time by one tick when it writes (a sample lasting one tick),
# and that one tick is then set to none in the time-to-sample table.
if [ ! -s repeated_dts.mp4 ]; then
    "${FF[@]}" -i adts.aac -c copy -bsf:a "setts=dts=if(eq(N\,10)\,PREV_INDTS\,DTS):pts=if(eq(N\,10)\,PREV_INPTS\,PTS)" \
        tmp.$$.repeated_dts.mp4
    python3 - "tmp.$$.repeated_dts.mp4" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
at = data.find(b"stts") + 12
entries = [struct.unpack_from(">II", data, at + 8 * k) for k in range(struct.unpack_from(">I", data, at - 4)[0])]
one = [k for k, (count, delta) in enumerate(entries) if (count, delta) == (1, 1)]
assert len(one) == 1, entries
struct.pack_into(">I", data, at + 8 * one[0] + 4, 0)
open(sys.argv[1], "wb").write(data)
PY
    mv tmp.$$.repeated_dts.mp4 repeated_dts.mp4
fi
# Tagged files, as a music library or an audiobook holds them: global tags, a language and a title on each
# audio stream, and two chapters.
printf ';FFMETADATA1\ntitle=Night Train\nartist=The Examples\nalbum=Fixtures\ndate=2024\ngenre=Test\ncomment=made by make_media.sh\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=Opening\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Closing\n' \
    > tags.ffmeta
TAGS=(-i tags.ffmeta -map_metadata 1 -map_chapters 1)
make_file tags.mkv "${A1[@]}" "${TAGS[@]}" -map 0:a -map 0:a -map 0:a -map 0:a -c:a:0 aac -c:a:1 libvorbis \
    -c:a:2 libmp3lame -c:a:3 flac -metadata:s:a language=eng -metadata:s:a title=Commentary -f matroska
make_file tags.m4b "${A1[@]}" "${TAGS[@]}" -c:a aac -metadata:s:a language=eng -metadata:s:a title=Commentary -f ipod
make_file tags.ogg "${A1[@]}" "${TAGS[@]}" -c:a libvorbis -metadata:s:a language=eng -metadata:s:a title=Commentary -f ogg
# Tracks people choose by title and flags: a main track, a commentary, a described track for the blind
# that is also forced, as Matroska and MP4 hold them.
TRACKS=(-map 0:a -map 0:a -map 0:a -c:a aac -b:a 32k -metadata:s:a:0 title=Main
        -metadata:s:a:1 "title=Director's commentary" -metadata:s:a:2 "title=Beschreibung \"Hörfilm\""
        -disposition:a:0 default -disposition:a:1 comment -disposition:a:2 forced+visual_impaired+hearing_impaired)
make_file tracks.mkv "${A1[@]}" "${TRACKS[@]}" -f matroska
make_file tracks.mp4 "${A1[@]}" "${TRACKS[@]}" -f mp4
# G.722, whose raw form is known only by its extension.
make_file g722.wav -f lavfi -i "sine=frequency=440:sample_rate=16000:duration=1" -c:a g722 -f wav
make_file cover.png -f lavfi -i "color=c=red:size=32x32:duration=0.04" -frames:v 1 -f image2
make_file mp3_cover.mp3 "${A2[@]}" -i cover.png -map 0:a -map 1:v -c:a libmp3lame -c:v copy -id3v2_version 3 \
    -metadata:s:v title=Cover -metadata:s:v comment="Cover (front)" -f mp3
make_file video_only.mp4 "${V[@]}" -c:v mpeg4 -f mp4
make_file video_only.mkv "${V[@]}" -c:v mpeg4 -f matroska
# Fragmented MP4 (as streaming and some recorders write it), with enough video between the audio runs that
# the reader plans its reads from the index.
make_file frag_mp4.mp4 -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=2" "${A1[@]}" "${A2[@]}" -map 0:v -map 1:a \
    -map 2:a -c:v mpeg4 -b:v 20M -g 12 -c:a:0 aac -c:a:1 ac3 \
    -movflags +frag_keyframe+empty_moov+delay_moov -frag_duration 500000 -f mp4
# An HLS playlist with its segments, cut from ts_two.ts's first audio stream, for tests of inputs that name
# other files.
if [ ! -s hls/list.m3u8 ]; then
    rm -rf hls.tmp && mkdir hls.tmp
    (cd hls.tmp && "${FF[@]}" -i ../ts_two.ts -map 0:a:0 -c copy -f hls -hls_time 1 -hls_list_size 0 \
        -hls_segment_filename 'seg%d.ts' list.m3u8)
    rm -rf hls && mv hls.tmp hls
fi
# HLS presentations as the ffmpeg tool packages them, three seconds in one-second segments: two video
# variants beside an audio rendition of its own (MPEG-TS and fMP4 segments), and two variants that each
# carry the same audio muxed (at 64 and 96 kb/s).
make_presentation() {  # make_presentation NAME SEGMENT-EXTENSION FFMPEG-ARGS...: NAME/master.m3u8 and its playlists
    local name=$1 ext=$2; shift 2
    [ -s "$name/master.m3u8" ] && return
    rm -rf "$name.tmp" && mkdir "$name.tmp"
    (cd "$name.tmp" && "${FF[@]}" -f lavfi -i "testsrc=size=320x180:rate=25:duration=3" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=3" -c:v libx264 -preset ultrafast -g 25 \
        -s:v:0 160x90 -b:v:0 100k -b:v:1 300k -c:a aac -b:a 64k "$@" -f hls -hls_time 1 -hls_playlist_type vod \
        -master_pl_name master.m3u8 -hls_segment_filename "v%v_%d.$ext" 'v%v.m3u8')
    rm -rf "$name" && mv "$name.tmp" "$name"
}
make_presentation hls_rendition ts -map 0:v -map 0:v -map 1:a \
    -var_stream_map "v:0,agroup:aud v:1,agroup:aud a:0,agroup:aud,language:eng,name:English"
make_presentation hls_rendition_fmp4 m4s -map 0:v -map 0:v -map 1:a -hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 \
    -var_stream_map "v:0,agroup:aud v:1,agroup:aud a:0,agroup:aud,language:eng,name:English"
make_presentation hls_muxed ts -map 0:v -map 0:v -map 1:a -map 1:a -b:a:1 96k -var_stream_map "v:0,a:0 v:1,a:1"
# Recordings joined byte for byte: two MPEG-TS captures (timestamps jump back at the join) and chained Ogg
# links (each link restarts its timestamps and carries its own headers), with equal links and with links
# that differ in sample rate or channels.
join_files() {  # join_files NAME PARTS...
    local name=$1; shift
    [ -s "$name" ] || { cat "$@" > "tmp.$$.$name" && mv "tmp.$$.$name" "$name"; }
}
make_file link_vorbis_44k.ogg "${A2[@]}" -c:a libvorbis -f ogg
make_file link_opus_stereo.ogg "${A2[@]}" -ac 2 -c:a libopus -f ogg
join_files joined.ts ts_two.ts ts_two.ts
join_files chain_vorbis.ogg vorbis.ogg vorbis.ogg
join_files chain_opus.ogg opus.opus opus.opus
join_files chain_vorbis_rates.ogg vorbis.ogg link_vorbis_44k.ogg
join_files chain_opus_channels.ogg opus.opus link_opus_stereo.ogg
# MPEG-TS read for one stream, long enough that most of it is read after the stream is chosen: in each packet
# size (M2TS's 192 bytes; 204 with error correction, made by giving each packet 16 bytes more), recordings
# joined whose second part moves the audio to a new PID or swaps it with the video's, and a file damaged part
# way (bytes lost, so packets no longer line up) and cut off inside its last packet.
TS_LONG=(-f lavfi -i "testsrc=size=320x240:rate=25:duration=20" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=20"
         -f lavfi -i "sine=frequency=660:sample_rate=44100:duration=20" -map 0:v -map 1:a -map 2:a -c:v mpeg2video
         -b:v 1500k -c:a:0 mp2 -c:a:1 aac)
make_file ts_long.ts "${TS_LONG[@]}" -f mpegts
make_file ts_long.m2ts "${TS_LONG[@]}" -mpegts_m2ts_mode 1 -f mpegts
make_file ts_part_moved.ts "${V[@]}" "${A1[@]}" -map 0:v -map 1:a -c:v mpeg2video -c:a mp2 -mpegts_start_pid 0x105 \
    -f mpegts
make_file ts_part_swapped.ts "${V[@]}" "${A1[@]}" -map 1:a -map 0:v -c:v mpeg2video -c:a mp2 -f mpegts
join_files ts_pid_moved.ts ts_long.ts ts_part_moved.ts
join_files ts_pid_swapped.ts ts_long.ts ts_part_swapped.ts
remake() {  # remake NAME SOURCE PYTHON: NAME from SOURCE's bytes (data) through the Python code
    [ -s "$1" ] && return 0
    python3 -c "import sys; data = open(sys.argv[1], 'rb').read(); $3; open(sys.argv[2], 'wb').write(data)" \
        "$2" "tmp.$$.$1"
    mv "tmp.$$.$1" "$1"
}
# Matroska read for one track, the same way: long, with clusters of unknown size, and damaged.
make_file mkv_long.mkv "${TS_LONG[@]}" -f matroska
# EBML read in the remakes below: a variable-length integer's length and value, and an element's ID, body
# offset and end.
EBML_PY='
def vint(at):
    n = 8 - data[at].bit_length() + 1
    return n, int.from_bytes(data[at:at + n], "big") & ((1 << (7 * n)) - 1)
def element(at):
    id_len = 9 - data[at].bit_length()
    n, size = vint(at + id_len)
    return data[at:at + id_len], at + id_len + n, at + id_len + n + size
'
remake mkv_unknown_sizes.mkv mkv_long.mkv "$EBML_PY"'
data = bytearray(data)
at = 4 + sum(vint(4))                              # past the EBML header
n = vint(at + 4)[0]                                # into the segment, whose size is unknown too
data[at + 4:at + 4 + n] = bytes([0xFF >> (n - 1)]) + b"\xff" * (n - 1)
at += 4 + n
while at < len(data):
    id_len = 9 - data[at].bit_length()
    n, size = vint(at + id_len)
    if data[at:at + 4] == b"\x1f\x43\xb6\x75":     # a cluster: its size unknown
        data[at + 4:at + 4 + n] = bytes([0xFF >> (n - 1)]) + b"\xff" * (n - 1)
    at += id_len + n + size
data = bytes(data)'
# Both audio tracks' blocks laced in pairs (Xiph lacing): in each cluster, a track's block takes in the
# frame of its next block, which goes. A Void ends the cluster where it ended, so later clusters stay in place.
remake mkv_laced.mkv mkv_long.mkv "$EBML_PY"'
def sized(eid, body):
    n = next(n for n in range(1, 9) if len(body) < (1 << (7 * n)) - 1)
    return eid + ((1 << (7 * n)) | len(body)).to_bytes(n, "big") + body
data = bytearray(data)
at = element(0)[2]
_, at, end = element(at)
laced = 0
while at < end:
    eid, body, after = element(at)
    if eid == b"\x1f\x43\xb6\x75":                   # a cluster: its blocks, paired per audio track
        out, waiting, k = [], {}, body
        while k < after:
            bid, bbody, bafter = element(k)
            track = data[bbody]
            if bid == b"\xa3" and track in (0x82, 0x83) and not data[bbody + 3] & 0x06:
                if track in waiting:
                    i, head, first = waiting.pop(track)
                    second = bytes(data[bbody + 4:bafter])
                    out[i] = sized(b"\xa3", head[:3] + bytes([head[3] | 0x02, 1]) + b"\xff" * (len(first) // 255)
                                   + bytes([len(first) % 255]) + first + second)
                    laced += 1
                else:
                    waiting[track] = (len(out), bytes(data[bbody:bbody + 4]), bytes(data[bbody + 4:bafter]))
                    out.append(bytes(data[k:bafter]))
            else:
                out.append(bytes(data[k:bafter]))
            k = bafter
        content = b"".join(out)
        fill = after - body - len(content)
        if fill >= 2:
            n = next(n for n in range(1, 9) if fill - 1 - n < (1 << (7 * n)) - 1)
            data[body:after] = content + b"\xec" + ((1 << (7 * n)) | (fill - 1 - n)).to_bytes(n, "big") + bytes(fill - 1 - n)
    at = after
assert laced > 100, laced
data = bytes(data)'
remake mkv_damaged.mkv mkv_long.mkv 'data = data[:2000003] + data[2001000:len(data) - 100]'
remake ts_long_204.ts ts_long.ts 'data = b"".join(data[i:i + 188] + bytes(16) for i in range(0, len(data), 188))'
remake ts_damaged.ts ts_long.ts 'data = data[:2000003] + data[2001000:len(data) - 100]'
"$here/make_bombs.sh" .
# One short file of every audio codec this machine's ffmpeg encodes, at the encoder's first sample rate and
# channel layout (or 8 kHz mono), in the first container that takes it: the inputs of the test that every extension the
# probe suggests is written. Encoders that none of these containers takes are left out.
if [ ! -f codecs/.done ]; then
    rm -rf codecs.tmp && mkdir codecs.tmp
    for enc in $("${FF[@]}" -encoders 2>/dev/null | awk '$1 ~ /^A/ && $2 != "=" {print $2}'); do
        help=$("${FF[@]}" -h "encoder=$enc" 2>/dev/null)
        rate=$(echo "$help" | sed -n 's/.*Supported sample rates: *\([0-9]*\).*/\1/p')
        channels=2
        echo "$help" | grep -q 'Supported channel layouts: *mono' && channels=1
        for shape in "${rate:-48000} $channels" "8000 1"; do  # telephony codecs list no rate of their own
            set -- $shape
            # The encoder's own name is its raw format's extension for some (tta, g722, sbc, aptx). NUT keeps
            # no block alignment, which ADPCM, G.726 and WMA need: those go in WAV. A file counts only when
            # it decodes without a complaint.
            case $enc in adpcm_* | g726* | wmav*) order="wav nut caf mka" ;; *) order="$enc nut wav caf mka" ;; esac
            for ext in $order; do
                f=codecs.tmp/$enc.$ext
                "${FF[@]}" -f lavfi -i "sine=frequency=440:sample_rate=$1:duration=0.5" -ac "$2" -strict -2 \
                    -c:a "$enc" "$f" 2>/dev/null &&
                    [ -z "$("${FF[@]}" -strict -2 -i "$f" -f null - 2>&1)" ] && break 2
                rm -f "$f"
            done
        done
    done
touch codecs.tmp/.done
    rm -rf codecs && mv codecs.tmp codecs
fi
"$here/make_tls.sh" tls
# A longer file for tests that need a worker still busy when they act.
make_file long.mkv -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=600" -c:a pcm_s16le -f matroska
make_file three_audio.mkv "${V[@]}" "${A1[@]}" "${A2[@]}" -map 0:v -map 1:a -map 2:a -map 1:a -c:v mpeg4 \
    -c:a:0 aac -c:a:1 ac3 -c:a:2 libopus -metadata:s:a:0 language=eng -metadata:s:a:1 language=fra -f matroska
