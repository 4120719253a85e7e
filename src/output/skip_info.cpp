#include "output/skip_info.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

#include <cstring>

namespace {

// An MP3 decoder's own delay, in samples: a LAME tag counts the encoder's delay on top of it.
constexpr uint32_t AE_MP3_DECODER_DELAY = 528 + 1;

}  // namespace

void ae_fit_skip_info(const AVOutputFormat *oformat, AVPacket *pkt)
{
    size_t size = 0;
    uint8_t *skip = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
    if (!skip || size < 8)
        return;
    // The MP3 muxer writes the LAME tag's encoder delay as the first skip it meets minus the decoder's
    // delay; up to FFmpeg 7.1 a skip below that (the last block of a Matroska file carries a skip of 0
    // beside its end padding) wrapped around, and the tag told readers to drop 85 ms of heard audio. A skip
    // that small means no encoder delay, and says so.
    if (std::strcmp(oformat->name, "mp3") == 0 && AV_RL32(skip) < AE_MP3_DECODER_DELAY)
        AV_WL32(skip, AE_MP3_DECODER_DELAY);
}
