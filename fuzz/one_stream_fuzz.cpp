// Reading an MPEG-TS or Matroska file for one stream, against reading it as it is: whatever the bytes, the
// demuxer hands over the chosen stream's packets exactly as it does without the MPEG-TS filter under it or
// the Matroska skim's renames (the same payloads and times, in the same order). Both reads open the file as
// the copy does and tell the demuxer to skip the other streams; only the second reads for one stream. The
// chosen stream is the first audio stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/crc.h>
}

#include "fuzz_common.h"
#include "input/input.h"
#include "io/read_plan.h"

namespace {

struct seen {
    int64_t pts, dts;
    int size;
    uint32_t crc;
    bool operator==(const seen &) const = default;
};

// The chosen stream's packets, read for that stream alone when one_stream; stream is set from the first
// read. False when the file is not one the check is for.
bool read_packets(const std::string &path, bool one_stream, int *stream, std::vector<seen> *out)
{
    ae_input in;
    in.copies = true;
    bool ok =
        ae_input_open(&in, path.c_str()) == 0 && avformat_find_stream_info(in.ctx, nullptr) >= 0 &&
        (std::strcmp(in.ctx->iformat->name, "mpegts") == 0 || std::strncmp(in.ctx->iformat->name, "matroska", 8) == 0);
    if (ok && *stream < 0)
        *stream = av_find_best_stream(in.ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    ok = ok && *stream >= 0 && *stream < static_cast<int>(in.ctx->nb_streams);
    AVPacket *pkt = ok ? av_packet_alloc() : nullptr;
    if (pkt) {
        if (one_stream) {
            ae_input_keep_only(&in, *stream);
        } else {
            for (unsigned i = 0; i < in.ctx->nb_streams; ++i)
                if (static_cast<int>(i) != *stream)
                    in.ctx->streams[i]->discard = AVDISCARD_ALL;
        }
        const AVCRC *table = av_crc_get_table(AV_CRC_32_IEEE);
        while (av_read_frame(in.ctx, pkt) >= 0) {
            if (pkt->stream_index == *stream) {
                if (one_stream)
                    ae_input_took(&in, pkt);
                out->push_back(
                    {pkt->pts, pkt->dts, pkt->size, av_crc(table, 0, pkt->data, static_cast<size_t>(pkt->size))});
            }
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
    ae_input_close(&in);
    return ok && pkt != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    av_log_set_level(AV_LOG_QUIET);
    const std::string path = fuzz_write_input(data, size);
    int stream = -1;
    std::vector<seen> as_is, for_one;
    if (!read_packets(path, false, &stream, &as_is))
        return 0;
    if (!read_packets(path, true, &stream, &for_one) || !(for_one == as_is))
        std::abort();
    return 0;
}
