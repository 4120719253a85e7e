// The encoder delay: a copy keeps the priming its source carries where its container can say so, so that
// it decodes to the very samples the source decodes to, with the first heard sample at time zero.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "session_fixture.h"
#include "support.h"

using namespace ae_test;

namespace {

// What a decoder hears from one stream: its first channel's samples, as bytes, and the time of the first
// frame that has any.
struct heard {
    std::string samples;
    int bytes_per_sample = 0;
    double first_time = NAN;
    bool ok = false;
    size_t count() const { return bytes_per_sample ? samples.size() / bytes_per_sample : 0; }
};

// Decodes the stream as any player would (the decoder drops what the packets and the codec say to skip).
heard decode(const std::string &path, int stream)
{
    heard h;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return h;
    AVCodecContext *dec = nullptr;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    const AVCodec *codec = nullptr;
    if (avformat_find_stream_info(fmt, nullptr) >= 0 && stream < static_cast<int>(fmt->nb_streams) &&
        (codec = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id)) &&
        (dec = avcodec_alloc_context3(codec)) &&
        avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar) >= 0) {
        dec->pkt_timebase = fmt->streams[stream]->time_base;
        if (avcodec_open2(dec, codec, nullptr) >= 0) {
            h.ok = true;
            auto drain = [&] {
                while (avcodec_receive_frame(dec, frame) >= 0) {
                    h.bytes_per_sample = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format));
                    if (frame->nb_samples > 0 && std::isnan(h.first_time) &&
                        frame->best_effort_timestamp != AV_NOPTS_VALUE)
                        h.first_time = frame->best_effort_timestamp * av_q2d(fmt->streams[stream]->time_base);
                    // Planar or packed, the first channel's samples are the first of every group.
                    const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format));
                    const int step = planar ? 1 : frame->ch_layout.nb_channels;
                    for (int i = 0; i < frame->nb_samples; ++i)
                        h.samples.append(reinterpret_cast<const char *>(frame->extended_data[0]) +
                                             static_cast<size_t>(i) * step * h.bytes_per_sample,
                                         h.bytes_per_sample);
                    av_frame_unref(frame);
                }
            };
            while (av_read_frame(fmt, pkt) >= 0) {
                if (pkt->stream_index == stream && avcodec_send_packet(dec, pkt) >= 0)
                    drain();
                av_packet_unref(pkt);
            }
            avcodec_send_packet(dec, nullptr);
            drain();
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return h;
}

struct delay_case {
    const char *fixture;
    int stream;
    const char *ext;
    // Samples the copy's decoder hears before (positive) or no longer hears at the start of (negative)
    // what the source's hears, where the output's container cannot say what the source's does.
    int lead;
    // How many samples the copy's end may differ by, where the output cannot trim the last packet as the
    // source does (ADTS keeps no end padding; Matroska keeps durations in milliseconds).
    int end_slack;
    // The copy's first heard sample is at time zero. (A raw stream keeps no time; Vorbis's first packet
    // only primes the decoder, and where the output cannot place it before zero the heard audio starts
    // one packet later, as in the ffmpeg tool's copy.)
    bool heard_at_zero;
};

void PrintTo(const delay_case &c, std::ostream *os)
{
    *os << c.fixture << " stream " << c.stream << " to ." << c.ext;
}

class EncoderDelay : public Sessions, public ::testing::WithParamInterface<delay_case> {};

TEST_P(EncoderDelay, CopyDecodesToTheSourcesSamples)
{
    const delay_case &c = GetParam();
    const std::string in = media(c.fixture), out = scratch_dir() + "/o." + c.ext;
    const AVCodecParameters *par = nullptr;
    AVFormatContext *fmt = nullptr;
    ASSERT_GE(avformat_open_input(&fmt, in.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    par = fmt->streams[c.stream]->codecpar;
    const bool decodable = avcodec_find_decoder(par->codec_id) != nullptr;
    avformat_close_input(&fmt);
    if (!decodable)
        GTEST_SKIP() << "this FFmpeg cannot decode the stream";  // the Windows build has no Opus decoder

    const int32_t id = audioextract_start(in.c_str(), out.c_str(), c.stream);
    ASSERT_GE(id, 0);
    ASSERT_EQ(wait_final(id), AE_STATE_DONE) << audioextract_result(id);
    audioextract_free(id);

    const heard source = decode(in, c.stream), copy = decode(out, 0);
    // An MP3 copy's LAME tag says the encoder's delay, and a reader drops the decoder's own 529 samples
    // beside it. Where the source's reader gave the priming it knew (Matroska's CodecDelay, which FFmpeg 9
    // reads as skip information) the source drops them too: the samples are compared either way.
    const int lead = c.lead < 0 && copy.count() == source.count() ? 0 : c.lead;
    ASSERT_TRUE(source.ok && copy.ok);
    ASSERT_GT(source.count(), 0u);
    const size_t bps = static_cast<size_t>(source.bytes_per_sample);
    ASSERT_EQ(copy.bytes_per_sample, source.bytes_per_sample);
    // The heard samples begin alike; the counts differ by the lead, and at the end by no more than the slack.
    const size_t skip_copy = lead > 0 ? lead : 0, skip_source = lead < 0 ? -lead : 0;
    ASSERT_GE(copy.count(), skip_copy);
    ASSERT_GE(source.count(), skip_source);
    const size_t common = std::min(copy.count() - skip_copy, source.count() - skip_source);
    EXPECT_NEAR(static_cast<double>(copy.count()) - lead, static_cast<double>(source.count()), c.end_slack);
    EXPECT_TRUE(copy.samples.compare(skip_copy * bps, common * bps, source.samples, skip_source * bps, common * bps) ==
                0)
        << "the copy's samples differ from the source's";
    if (c.heard_at_zero)
        EXPECT_NEAR(copy.first_time, 0.0, 0.001) << "the first heard sample is at zero";
}

// An ADTS file says nothing of an AAC encoder's priming: where the source's container said it, the copy
// hears it, as the ffmpeg tool's copy does. An MP3 copy's LAME tag says the encoder's delay, which a reader
// adds to the decoder's own 529 samples: from a container that said nothing, those are no longer heard.
// FFmpeg 7.1 writes an MP3's CodecDelay into Matroska and moves the packets by it, but its reader gives no
// skip from it: there the first decoded MP3 sample lies before zero, though the samples are the source's.
INSTANTIATE_TEST_SUITE_P(
    Containers, EncoderDelay,
    ::testing::Values(
        delay_case{"mp4_aac.mp4", 1, "m4a", 0, 0, true}, delay_case{"delay_aac.mov", 0, "mov", 0, 0, true},
        delay_case{"delay_aac.mov", 0, "m4a", 0, 0, true}, delay_case{"mp4_aac.mp4", 1, "aac", 1024, 1024, false},
        delay_case{"ts_two.ts", 2, "m4a", 0, 0, true}, delay_case{"ts_two.ts", 2, "mka", 0, 0, true},
        delay_case{"opus.opus", 0, "opus", 0, 0, true}, delay_case{"opus.opus", 0, "mka", 0, 0, true},
        delay_case{"mkv_many.mkv", 1, "opus", 0, 960, true}, delay_case{"mkv_many.mkv", 1, "webm", 0, 0, true},
        delay_case{"vorbis.ogg", 0, "ogg", 0, 0, true}, delay_case{"vorbis.ogg", 0, "mka", 0, 0, false},
        delay_case{"mkv_many.mkv", 2, "ogg", 0, 1024, false}, delay_case{"delay_mp3.mp4", 0, "mp3", 0, 0, false},
        delay_case{"delay_mp3.mp4", 0, "mp4", 0, 0, true}, delay_case{"mkv_many.mkv", 6, "mka", 0, 0, false},
        delay_case{"mkv_many.mkv", 6, "mp3", -529, 0, false}),
    [](const auto &info) {
        return name_of_file(info.param.fixture) + "_" + std::to_string(info.param.stream) + "_" + info.param.ext;
    });

}  // namespace
