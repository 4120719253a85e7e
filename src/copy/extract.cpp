// The extraction worker: copies one audio stream's packets into a new container, no re-encoding.
//
// One run owns an input, an output and a packet, created in that order and released in reverse by one
// path out. Each step returns null or the text of its failure; one place then decides how the session
// ends, and the final state is stored last.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/time.h>
}

#include <cstdio>
#include <cstring>
#include <exception>

#include "input/input.h"
#include "input/input_reason.h"
#include "copy/chained_streams.h"
#include "input/presentation.h"
#include "output/output.h"
#include "rules/addresses.h"
#include "output/output_check.h"
#include "output/skip_info.h"
#include "output/suggested_ext.h"
#include "platform/platform.h"
#include "copy/session_record.h"
#include "copy/tags.h"
#include "copy/timeline.h"

namespace {

// Output is written in large blocks, flushed when the buffer fills rather than after every packet.
constexpr int AE_OUTPUT_BUFFER = 256 * 1024;

// Returned by a step that stopped because the host cancelled.
const char *const AE_CANCELLED = "cancelled";

struct ae_job {
    ae_session *s;
    ae_input in;
    AVFormatContext *mux = nullptr;
    ae_output out;
    AVPacket *pkt = nullptr;
    bool out_resolved = false;  // out.path holds the local file the output path leads to
    int idx = -1;
    int64_t out_size = 0;
    char error[AE_ERROR_CAP];  // a failure text composed for this run
};

bool cancel_seen(const ae_job &j)
{
    return ae_load(j.s->cancel_requested) != 0;
}

// The chosen stream's index, or -1: a requested index must name an audio stream; a negative request
// takes the first audio stream.
int choose_stream(const AVFormatContext *in, int32_t requested)
{
    auto is_audio = [in](unsigned i) { return in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO; };
    if (requested >= 0)
        return static_cast<unsigned>(requested) < in->nb_streams && is_audio(requested) ? requested : -1;
    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (is_audio(i))
            return static_cast<int>(i);
    return -1;
}

// "cannot open output file: WHY", kept in the job's own text.
const char *output_refused(ae_job &j, const char *why)
{
    std::snprintf(j.error, sizeof j.error, "%s: %s", AE_TEXT_OPEN_OUTPUT, why);
    return j.error;
}

// "TEXT: the system's reason", kept in the job's own text: the fixed beginning a host matches, then why.
const char *failed_with(ae_job &j, const char *text, int e)
{
    char reason[128];
    av_strerror(e, reason, sizeof reason);
    std::snprintf(j.error, sizeof j.error, "%s: %s", text, reason);
    return j.error;
}

// "no audio stream: stream 0 is video", "no audio stream: there is no stream 99": why the stream asked for
// cannot be copied. Without a request the fixed text says it all.
const char *no_audio(ae_job &j)
{
    const int32_t want = j.s->stream_index;
    if (want < 0)
        return AE_TEXT_NO_AUDIO_STREAM;
    if (static_cast<unsigned>(want) >= j.in.ctx->nb_streams) {
        std::snprintf(j.error, sizeof j.error, "%s: there is no stream %d", AE_TEXT_NO_AUDIO_STREAM, want);
    } else {
        const char *type = av_get_media_type_string(j.in.ctx->streams[want]->codecpar->codec_type);
        std::snprintf(j.error, sizeof j.error, "%s: stream %d is %s", AE_TEXT_NO_AUDIO_STREAM, want,
                      type ? type : "of no known type");
    }
    return j.error;
}

// "write header failed (codec/container mismatch?): aac cannot be stored in .flac; .m4a can": the container
// the output's name chose cannot hold the stream (or, `what`, holds it where no reader finds it), and the
// extension that can. Where that is the output's own, the system's reason e, if any, says more.
const char *mismatch(ae_job &j, const char *what, int e = 0)
{
    const AVCodecParameters *par = j.in.ctx->streams[j.idx]->codecpar;
    char ext[16];
    ae_suggested_ext(par, ext, sizeof ext);
    const char *path = j.s->out_path, *name = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    const char *dot = std::strrchr(name, '.');
    const char *own = dot ? dot + 1 : j.mux->oformat->name;
    if (av_strcasecmp(own, ext) != 0) {
        std::snprintf(j.error, sizeof j.error, "%s: %s %s .%s; .%s can", AE_TEXT_WRITE_HEADER,
                      avcodec_get_name(par->codec_id), what, own, ext);
    } else if (e < 0) {
        char reason[128];
        av_strerror(e, reason, sizeof reason);
        std::snprintf(j.error, sizeof j.error, "%s: %s", AE_TEXT_WRITE_HEADER, reason);
    } else {
        return AE_TEXT_WRITE_HEADER;
    }
    return j.error;
}

const char *started(ae_job &j);

// "cannot open input: WHY".
const char *open_failed(ae_job &j, int e)
{
    // A followed playlist that led to the output was refused for the output's sake.
    if (j.in.read_avoided)
        return output_refused(j, AE_WHY_INPUT);
    char reason[128];
    ae_input_reason(e, j.s->in_path, &j.in.irq, reason, sizeof reason);
    std::snprintf(j.error, sizeof j.error, "%s: %s", AE_TEXT_OPEN_INPUT, reason);
    return j.error;
}

// "no audio stream: stream 1 is video" for a presentation's stream, as for a file's.
const char *no_planned_audio(ae_job &j, const ae_presentation &p)
{
    const int32_t want = j.s->stream_index;
    if (want < 0)
        return AE_TEXT_NO_AUDIO_STREAM;
    if (static_cast<size_t>(want) >= p.streams.size()) {
        std::snprintf(j.error, sizeof j.error, "%s: there is no stream %d", AE_TEXT_NO_AUDIO_STREAM, want);
    } else {
        const char *type = av_get_media_type_string(p.streams[want].type);
        std::snprintf(j.error, sizeof j.error, "%s: stream %d is %s", AE_TEXT_NO_AUDIO_STREAM, want,
                      type ? type : "of no known type");
    }
    return j.error;
}

// Where the input is an HLS master whose layout is known from its text (presentation.h): the playlist that
// carries the chosen stream is opened alone, and j.idx set to the stream within it. Null with j.idx still
// -1 where the input is not one: it is then opened as any other.
const char *open_planned(ae_job &j)
{
    ae_session *s = j.s;
    ae_presentation p;
    if (!ae_presentation_load(s->in_path, &j.in.irq, &p))
        return nullptr;
    int want = s->stream_index;
    if (want < 0)
        for (size_t i = 0; i < p.streams.size() && want < 0; ++i)
            if (p.streams[i].type == AVMEDIA_TYPE_AUDIO)
                want = static_cast<int>(i);
    if (want < 0 || static_cast<size_t>(want) >= p.streams.size() || p.streams[want].type != AVMEDIA_TYPE_AUDIO)
        return no_planned_audio(j, p);
    if (const int e = ae_input_open_playlist(&j.in, s->in_path, p, p.streams[want].entry); e < 0)
        return open_failed(j, e);
    if (avformat_find_stream_info(j.in.ctx, nullptr) < 0)
        return AE_TEXT_NO_STREAM_INFO;
    j.idx = ae_presentation_local_index(p, want, j.in.ctx);
    if (j.idx < 0) {
        std::snprintf(j.error, sizeof j.error, "%s: stream %d is not in the playlist its master names",
                      AE_TEXT_NO_AUDIO_STREAM, want);
        return j.error;
    }
    ae_presentation_tag(p, want, j.in.ctx->streams[j.idx]);
    return nullptr;
}

const char *open_input(ae_job &j)
{
    ae_session *s = j.s;
    j.in.irq.cancel = &s->cancel_requested;
    j.in.copies = true;
    // The input must never read the file the output will replace, even through a playlist entry.
    j.out_resolved = ae_output_resolve(&j.out, s->out_path);
    if (j.out_resolved) {
        bool exists = false;
        ae_output_writable(&j.out, &j.in.avoid, &exists);
        j.in.has_avoid = exists;
    }
    // A presentation whose streams lie in playlists of their own: only the chosen stream's is opened.
    if (const char *planned = open_planned(j); planned)
        return planned;
    if (j.idx >= 0)
        return started(j);
    if (const int e = ae_input_open(&j.in, s->in_path); e < 0)
        return open_failed(j, e);
    if (avformat_find_stream_info(j.in.ctx, nullptr) < 0)
        return AE_TEXT_NO_STREAM_INFO;
    j.idx = choose_stream(j.in.ctx, s->stream_index);
    if (j.idx < 0)
        return no_audio(j);
    return started(j);
}

// The stream is chosen: the reads are shaped for it, and the host is told its codec and length.
const char *started(ae_job &j)
{
    ae_session *s = j.s;
    ae_input_keep_only(&j.in, j.idx);

    const AVStream *ist = j.in.ctx->streams[j.idx];
    const char *name = avcodec_get_name(ist->codecpar->codec_id);
    std::snprintf(s->codec, sizeof s->codec, "%s", name && *name ? name : "?");
    ae_store(s->codec_ready, int32_t{1}, std::memory_order_release);
    ae_store(s->total_ms, j.in.ctx->duration == AV_NOPTS_VALUE ? int64_t{0} : j.in.ctx->duration / 1000);
    return nullptr;
}

// Writing replaces the file at the output's name: never when that file is something the input reads.
bool output_is_input(const ae_job &j, const ae_file_id &existing)
{
    return (j.in.local && j.in.id == existing) || ae_input_reads(j.s->in_path, existing) || j.in.read_avoided;
}

const char *open_output(ae_job &j)
{
    ae_session *s = j.s;
    const char *local = ae_local_path(s->out_path);
    // A folder is said to be one, whatever its name's extension.
    if (local && j.out_resolved && ae_path_stat(j.out.path, nullptr) == ae_path_kind::folder)
        return output_refused(j, AE_WHY_FOLDER);
    if (avformat_alloc_output_context2(&j.mux, nullptr, nullptr, local ? local : s->out_path) < 0 || !j.mux ||
        !ae_muxer_writes_one_file(j.mux->oformat))
        return AE_TEXT_BAD_EXTENSION;
    AVStream *ost = avformat_new_stream(j.mux, nullptr);
    if (!ost)
        return AE_TEXT_NEW_STREAM;
    const AVStream *ist = j.in.ctx->streams[j.idx];
    if (avcodec_parameters_copy(ost->codecpar, ist->codecpar) < 0)
        return AE_TEXT_PARAM_COPY;
    ost->codecpar->codec_tag = 0;  // let the output container pick its own tag
    ost->time_base = ist->time_base;
    if (!ae_muxer_takes(j.mux->oformat, ost->codecpar))
        return mismatch(j, "cannot be stored in");
    ae_carry_tags(j.mux, ost, j.in.ctx, ist);

    ae_file_id existing{};
    bool exists = false;
    // Looked at again just before writing: what is at the name now is what the rename would replace.
    const char *why = nullptr;
    if (!local)
        return output_refused(j, AE_WHY_NOT_LOCAL);
    if (!j.out_resolved)
        return output_refused(j, "its symbolic links cannot be followed");
    if (!ae_output_writable(&j.out, &existing, &exists, &why))
        return output_refused(j, why);
    if (exists && output_is_input(j, existing))
        return output_refused(j, AE_WHY_INPUT);
    if (exists && ae_replace_refused(j.out.path))
        return output_refused(j, AE_WHY_NOT_OWNER);
    if (!ae_output_create(&j.out, AE_OUTPUT_BUFFER, exists)) {
        if (!j.out.error)
            return AE_TEXT_OPEN_OUTPUT;
        char reason[128];
        av_strerror(AVERROR(j.out.error), reason, sizeof reason);
        return output_refused(j, reason);
    }
    j.mux->pb = j.out.pb;

    j.mux->flush_packets = 0;
    AVDictionary *opts = nullptr;
    // A WAV that outgrows 4 GiB becomes RF64 instead of carrying sizes that wrapped.
    if (std::strcmp(j.mux->oformat->name, "wav") == 0)
        av_dict_set(&opts, "rf64", "auto", 0);
    const int e = avformat_write_header(j.mux, &opts);
    av_dict_free(&opts);
    if (e < 0)
        return mismatch(j, "cannot be stored in", e);

    j.pkt = av_packet_alloc();
    return j.pkt ? nullptr : AE_TEXT_NO_MEMORY;
}

// Whether a failed read means the data could not be read (an I/O error, a stalled or interrupted source)
// rather than that it ended; a damaged or truncated file ends like a complete one.
bool read_broke(const ae_job &j, int e)
{
    // A demuxer that meets data it cannot read on ("patches welcome") would end the copy early.
    if (e == AVERROR_EXIT || e == AVERROR(EIO) || e == AVERROR(ETIMEDOUT) || e == AVERROR_PATCHWELCOME)
        return true;
    const AVIOContext *pb = j.in.ctx->pb;
    return pb && pb->error < 0 && pb->error != AVERROR_EOF;
}

// A decoding time that does not rise (a recorder's repeated time at a chunk boundary, or one that a coarser
// output time base makes equal) moves one tick past the one before, and the presentation time with it where
// it would come first, as the ffmpeg tool's copy does. The payload is untouched.
void keep_rising(int64_t *last_dts, AVPacket *pkt)
{
    if (pkt->dts != AV_NOPTS_VALUE && *last_dts != AV_NOPTS_VALUE && pkt->dts <= *last_dts &&
        !__builtin_add_overflow(*last_dts, 1, &pkt->dts) && pkt->pts != AV_NOPTS_VALUE && pkt->pts < pkt->dts)
        pkt->pts = pkt->dts;
    if (pkt->dts != AV_NOPTS_VALUE)
        *last_dts = pkt->dts;
}

// The time the stream is first heard, from its first packet: after the samples that packet says a decoder
// skips (its skip information, else the codec's own priming, Opus's pre-skip in Matroska), and never before
// where the input says the stream starts (an edit list's start, Ogg's first granule).
int64_t first_heard(const AVStream *ist, const AVPacket *pkt)
{
    size_t size = 0;
    const uint8_t *skip = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
    const int64_t samples = skip && size >= 4 ? AV_RL32(skip) : ist->codecpar->initial_padding;
    int64_t heard = pkt->pts;
    const int rate = ist->codecpar->sample_rate;
    if (rate > 0 && samples > 0)
        ae_shift(&heard, av_rescale_q(samples, AVRational{1, rate}, ist->time_base));
    if (ist->start_time != AV_NOPTS_VALUE && (heard == AV_NOPTS_VALUE || ist->start_time > heard))
        heard = ist->start_time;
    return heard;
}

const char *copy_packets(ae_job &j)
{
    ae_session *s = j.s;
    const AVStream *ist = j.in.ctx->streams[j.idx];
    // What the output's header was written from: a later link coded another way cannot go on under it.
    const ae_stream_shape shape = ae_shape_of(ist);
    const AVRational tb_in = shape.time_base;
    const AVStream *ost = j.mux->streams[0];
    ae_timeline timeline;
    timeline.mend_jumps = (j.in.ctx->iformat->flags & AVFMT_TS_DISCONT) != 0;
    int64_t last_dts = AV_NOPTS_VALUE;  // in the output's time base
    AVPacket *pkt = j.pkt;

    for (;;) {
        const int e = av_read_frame(j.in.ctx, pkt);
        if (j.in.entry_failed && !cancel_seen(j)) {
            av_packet_unref(pkt);
            return AE_TEXT_READ_FAILED;  // a playlist entry could not be read: the copy would have a hole
        }
        if (e < 0 && cancel_seen(j))
            return AE_CANCELLED;
        // Newer Ogg readers refuse a chained link coded another way themselves, instead of handing on its
        // headers: the same fault as the one found below, and told the same way.
        if (e == AVERROR_PATCHWELCOME && std::strcmp(j.in.ctx->iformat->name, "ogg") == 0)
            return AE_TEXT_FORMAT_CHANGES;
        if (e < 0)
            return read_broke(j, e) ? AE_TEXT_READ_FAILED : nullptr;
        if (cancel_seen(j)) {
            av_packet_unref(pkt);
            return AE_CANCELLED;
        }
        if (pkt->stream_index != j.idx) {
            av_packet_unref(pkt);
            continue;
        }
        ae_input_took(&j.in, pkt);
        if (!(ae_shape_after(ist, pkt) == shape)) {
            av_packet_unref(pkt);
            return AE_TEXT_FORMAT_CHANGES;
        }

        // A later link's headers carry no time of their own: they go where the stream has got to.
        if (ae_link_header(shape.codec, pkt)) {
            ae_timeline_place_between(&timeline, &pkt->pts, &pkt->dts);
        } else {
            if (timeline.offset == AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE)
                timeline.heard = first_heard(ist, pkt);
            if (ae_timeline_place(&timeline, &pkt->pts, &pkt->dts, pkt->duration)) {
                const int64_t ms = av_rescale_q(pkt->pts, tb_in, AVRational{1, 1000});
                if (ms > s->processed_ms)
                    ae_store(s->processed_ms, ms);
            }
        }
        av_packet_rescale_ts(pkt, tb_in, ost->time_base);
        keep_rising(&last_dts, pkt);
        pkt->stream_index = 0;
        pkt->pos = -1;
        ae_fit_skip_info(j.mux->oformat, pkt);
        ae_store(s->packets, s->packets + 1);  // counted before the write: a packet that fails counts
        const int ret = av_interleaved_write_frame(j.mux, pkt);
        av_packet_unref(pkt);
        if (ret < 0)
            return failed_with(j, AE_TEXT_WRITE_FRAME, ret);
    }
}

// Buffered output reaches the file only here: a full disk shows now, and a file without its trailer (an
// MP4 without its index) is no result. The finished file then takes the output's name in one step.
const char *finish_output(ae_job &j)
{
    const int trailer = av_write_trailer(j.mux);
    const bool closed = ae_output_close(&j.out, &j.out_size);
    if (trailer < 0)
        return failed_with(j, AE_TEXT_WRITE_TRAILER, trailer);
    if (!closed)
        return AE_TEXT_WRITE_TRAILER;
    if (j.in.read_avoided)
        return output_refused(j, AE_WHY_INPUT);
    // Removed or replaced by another process while it was written: what was written cannot take the name.
    if (!ae_output_intact(&j.out))
        return AE_TEXT_RENAME;
    // A container that took the packets but keeps them where no reader finds or decodes them (FLAC in
    // MPEG-TS becomes a data stream; AAC without its configuration in W64) is refused here, before the
    // file takes the output's name.
    if (!ae_output_plays(j.out.temp, j.out.path, j.mux->oformat, j.mux->streams[0]->codecpar->codec_id, &j.in.irq))
        return cancel_seen(j) ? AE_CANCELLED : mismatch(j, "does not read back from");
    if (!ae_output_commit(&j.out))
        return AE_TEXT_RENAME;
    return nullptr;
}

// Releases everything the run created, in reverse order. A temporary file still there is deleted; the
// output's name is never touched here.
void release(ae_job &j)
{
    av_packet_free(&j.pkt);
    ae_output_discard(&j.out);
    if (j.mux)
        j.mux->pb = nullptr;
    avformat_free_context(j.mux);
    j.mux = nullptr;
    ae_input_close(&j.in);
}

}  // namespace

int32_t extract_thread(ae_session *s)
{
    ae_store(s->state, int32_t{AE_STATE_RUNNING});
    const int64_t t0 = av_gettime();
    ae_job j{};
    j.s = s;

    // No exception may leave the thread's entry, which would end the host: a step that cannot allocate
    // what it needs fails the copy instead. (FFmpeg's callbacks catch their own, so none crosses C code.)
    const char *err = nullptr;
    try {
        err = open_input(j);
        if (!err)
            err = open_output(j);
        if (!err)
            err = copy_packets(j);
        if (!err)
            err = finish_output(j);
    } catch (const std::exception &) {  // an allocation, or a lock the system could not give
        err = AE_TEXT_NO_MEMORY;
    }
    release(j);

    // A step that failed while the host was cancelling failed because of the cancel (an interrupted open
    // or read): the session is cancelled, not failed.
    int32_t state = AE_STATE_DONE;
    if (err == AE_CANCELLED || (err && cancel_seen(j))) {
        state = AE_STATE_CANCELLED;
    } else if (err) {
        std::snprintf(s->error, sizeof s->error, "%s", err);
        state = AE_STATE_FAILED;
    } else {
        ae_store(s->out_size_bytes, j.out_size);
        ae_store(s->elapsed_ms, (av_gettime() - t0) / 1000);
    }
    ae_store(s->state, state, std::memory_order_release);
    return 0;
}
