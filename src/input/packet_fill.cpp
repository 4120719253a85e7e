#include "input/packet_fill.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <cstring>

#include "input/formats.h"

void ae_packet_fill_take_over(ae_packet_fill *f, AVFormatContext *ctx, int stream)
{
    const AVStream *st = ctx->streams[stream];
    const AVCodecParameters *par = st->codecpar;
    // Only where no parser joins or splits packets: a parser's output lacks the times the pass interpolates.
    // The MP4 reader has MP3, MP2, AC-3 and E-AC-3 parsed (MP3 from any packet on), and may have more parsed
    // in a later FFmpeg, and whether it does is not public: so the codecs it hands over whole are named.
    // Timestamps must not wrap.
    const bool whole_packets = par->codec_id == AV_CODEC_ID_AAC || par->codec_id == AV_CODEC_ID_ALAC;
    if (!ae_format_is_mov(ctx->iformat->name) || par->codec_type != AVMEDIA_TYPE_AUDIO || !whole_packets ||
        st->pts_wrap_bits < 63 || (ctx->flags & AVFMT_FLAG_IGNDTS))
        return;
    const AVCodecDescriptor *d = avcodec_descriptor_get(par->codec_id);
    f->intra_only = d && (d->props & AV_CODEC_PROP_INTRA_ONLY);
    f->on = true;
    ctx->flags |= AVFMT_FLAG_NOFILLIN;
}

void ae_packet_fill_in(const ae_packet_fill *f, const AVStream *st, AVPacket *pkt)
{
    // A duration of one frame of the codec, rounded down into the stream's time base.
    if (pkt->duration <= 0) {
        const int frame = av_get_audio_frame_duration2(st->codecpar, pkt->size);
        const int64_t rate = st->codecpar->sample_rate;
        if (frame > 0 && rate > 0 && st->time_base.num > 0)
            pkt->duration = av_rescale_rnd(1, frame * static_cast<int64_t>(st->time_base.den), rate * st->time_base.num,
                                           AV_ROUND_DOWN);
    }
    // Audio presented no later than it is decoded is decoded when it is presented.
    const bool delayed = pkt->pts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE && pkt->pts > pkt->dts;
    if (!delayed) {
        if (pkt->pts == AV_NOPTS_VALUE)
            pkt->pts = pkt->dts;
        pkt->dts = pkt->pts;
    }
    if (f->intra_only)
        pkt->flags |= AV_PKT_FLAG_KEY;
}
