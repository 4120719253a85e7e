#include "output/skip_info.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

#include <cstring>
#include <initializer_list>

namespace {

// An MP3 decoder's own delay, in samples: a LAME tag counts the encoder's delay on top of it.
constexpr uint32_t AE_MP3_DECODER_DELAY = 528 + 1;

bool is_ogg(const char *muxer)
{
    for (const char *name : {"ogg", "oga", "opus", "spx"})
        if (std::strcmp(muxer, name) == 0)
            return true;
    return false;
}

}  // namespace

void ae_fit_skip_info(const AVFormatContext *mux, AVPacket *pkt, bool padded_durations)
{
    size_t size = 0;
    uint8_t *skip = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
    if (!skip || size < 8)
        return;
    const char *muxer = mux->oformat->name;
    // The MP3 muxer writes the LAME tag's encoder delay as the first skip it meets minus the decoder's
    // delay; up to FFmpeg 7.1 a skip below that (the last block of a Matroska file carries a skip of 0
    // beside its end padding) wrapped around, and the tag told readers to drop 85 ms of heard audio. A skip
    // that small means no encoder delay, and says so.
    if (std::strcmp(muxer, "mp3") == 0 && AV_RL32(skip) < AE_MP3_DECODER_DELAY)
        AV_WL32(skip, AE_MP3_DECODER_DELAY);
    // Ogg ends a stream where its last page's granule says, which the muxer counts from the packets'
    // durations: the end padding a decoder drops (Matroska's DiscardPadding) leaves the last packet's
    // duration where it is still counted there, or it would be heard.
    const AVStream *st = mux->streams[0];
    const uint32_t padding = AV_RL32(skip + 4);
    if (padded_durations && is_ogg(muxer) && padding > 0 && st->codecpar->sample_rate > 0 && pkt->duration > 0) {
        const int64_t drop = av_rescale_q(padding, AVRational{1, st->codecpar->sample_rate}, st->time_base);
        pkt->duration = drop < pkt->duration ? pkt->duration - drop : 0;
    }
}
