// How an opened input is read once its stream is chosen: the readers that leave other streams' data out
// put in place, the reads shaped for the container, and each packet taken as the copy needs it.
#include "input/input.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

#include <new>

#include "input/formats.h"
#include "input/reading.h"
#include "io/read_plan.h"
#include "network/http_ranges.h"
#include "platform/platform.h"

// MP4/MOV demuxers seek from one audio sample to the next: small reads keep each seek from pulling in the
// video samples around it; when the index shows the samples far apart (a fragmented or camera-like file),
// their ranges are asked for ahead. Interleaved containers such as MKV and TS are read front to back, which
// the kernel is told so its read-ahead grows; asking for their data explicitly was measured to cost more
// than it saved (the kernel's own read-ahead keeps up with `cat`).
constexpr int64_t AE_MOV_READ_BLOCK = 4096;

namespace {

// An MPEG-TS demuxer parses every packet of every stream; from here on it is handed only the packets of the
// PIDs it may still need (ts_filter.h). A stream's id is its PID. Streams that share the chosen stream's PID
// (a TrueHD track's AC-3 core) and the program tables are kept; a file with more programs than the filter
// watches is read whole.
void filter_transport_stream(ae_input *in, int stream)
{
    const AVFormatContext *ctx = in->ctx;
    ae_ts_filter *f = &in->reading->ts;
    if (!ae_ts_filter_watch(f, 0))
        return;
    for (unsigned i = 0; i < ctx->nb_programs; ++i)
        if (!ae_ts_filter_watch(f, ctx->programs[i]->pmt_pid & 0x1FFF))
            return;
    const int chosen = ctx->streams[stream]->id;
    bool dropping = false;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const int pid = ctx->streams[i]->id;
        if (pid >= 0x20 && pid < 0x1FFF && pid != chosen) {
            ae_ts_filter_drop(f, pid);
            dropping = true;
        }
    }
    if (!dropping)
        return;
    ae_ts_filter_drop(f, 0x1FFF);  // null packets, which carry nothing
    if (ae_ts_filter_read_from(f, in->top))
        in->top = ae_ts_filter_reader(f);
}

// The skim reads headers back from the file itself, at their offsets, apart from the demuxer's reading.
int64_t read_file_at(void *ctx, uint8_t *buf, size_t n, int64_t at)
{
    return ae_read_at(static_cast<ae_fd_io *>(ctx)->fd, buf, n, at);
}

// A Matroska demuxer copies every block into memory before it drops another track's (mkv_skim.h).
void skim_matroska(ae_input *in)
{
    if (in->ctx->nb_streams < 2)
        return;
    ae_mkv_skim_init(&in->reading->mkv, read_file_at, &in->io);
    if (ae_mkv_skim_read_from(&in->reading->mkv, in->top))
        in->top = ae_mkv_skim_reader(&in->reading->mkv);
}

// Over http(s), fetching the chosen stream's regions costs a request each, and pays when they cover little
// of what they span (the read planner's measure); a finely interleaved file is read through as it comes.
void fetch_ranges(ae_input *in, int stream)
{
    ae_read_plan *plan = &in->reading->plan;
    plan->stream = stream;
    // From then on every seek reaches the reader, which only notes where the next read goes. Buffered, the
    // demuxer would read over the gaps between runs instead (for a file whose streams lie far apart it
    // grows the buffer to span them, so that a plain reader streams rather than seeks).
    if (ae_plan_refresh(plan, in->ctx) && ae_plan_is_coarse(plan) && !ae_plan_index_is_partial(plan, in->ctx) &&
        ae_http_ranges_start(in->http, plan->regions, plan->count))
        in->pb->direct = 1;
    ae_plan_free(plan);
    plan->stream = -1;
}

// A planned input asks the system for what its index says comes next; a failure to plan only loses the
// hint.
void ask_ahead(ae_input *in)
{
    ae_read_plan *plan = &in->reading->plan;
    if (plan->stream >= 0 && ae_plan_refresh(plan, in->ctx))
        ae_plan_advise(plan, in->io.fd, in->io.pos, av_gettime_relative());
}

}  // namespace

void ae_input_keep_only(ae_input *in, int stream)
{
    // Without it the input is read as it comes, FFmpeg filling the packets in: slower, never wrong.
    if (!in->reading && !(in->reading = new (std::nothrow) ae_input_reading))
        return;
    AVFormatContext *ctx = in->ctx;
    in->io.scanning = false;  // the header is read: from here on the index or the kernel leads the reads
    // Told that no other stream is wanted, the demuxer can skip their data instead of reading it into packets.
    for (unsigned i = 0; i < ctx->nb_streams; ++i)
        if (static_cast<int>(i) != stream)
            ctx->streams[i]->discard = AVDISCARD_ALL;
    ae_packet_fill_take_over(&in->reading->fill, ctx, stream);
    if (in->http && ae_format_is_mov(ctx->iformat->name)) {
        fetch_ranges(in, stream);
        return;
    }
    if (!in->local || !in->pb->seekable)
        return;
    if (ae_format_is_mov(ctx->iformat->name)) {
        in->io.max_read = AE_MOV_READ_BLOCK;
        ae_read_plan *plan = &in->reading->plan;
        plan->stream = stream;
        if (!ae_plan_refresh(plan, ctx) || !(ae_plan_is_coarse(plan) || ae_plan_index_is_partial(plan, ctx))) {
            ae_plan_free(plan);
            plan->stream = -1;
        }
        ask_ahead(in);
    } else {
        if (ae_format_is_mpegts(ctx->iformat->name))
            filter_transport_stream(in, stream);
        else if (ae_format_is_matroska(ctx->iformat->name))
            skim_matroska(in);
        ae_advise_sequential(in->io.fd);
    }
}

void ae_input_took(ae_input *in, AVPacket *pkt)
{
    if (!in->reading)
        return;
    if (in->reading->fill.on)
        ae_packet_fill_in(&in->reading->fill, in->ctx->streams[pkt->stream_index], pkt);
    ask_ahead(in);
    if (in->top.self == &in->reading->mkv && pkt->pos >= 0)
        ae_mkv_skim_place(&in->reading->mkv, pkt->pos, pkt->size, in->reading->mkv.pos);
}

void ae_input_reading_free(ae_input_reading **r)
{
    if (!*r)
        return;
    ae_ts_filter_free(&(*r)->ts);
    ae_plan_free(&(*r)->plan);
    delete *r;
    *r = nullptr;
}
