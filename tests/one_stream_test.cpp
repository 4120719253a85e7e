// Reading a file for one stream (an MPEG-TS filtered under the demuxer, a Matroska file's other tracks'
// blocks renamed as they pass, an MP4's packets filled in by the copy rather than FFmpeg's generic pass):
// the chosen stream's packets are exactly what ffprobe reads from the whole file, for clean, joined and
// damaged files alike.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/hash.h>
}

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "input/input.h"
#include "input/reading.h"
#include "io/read_plan.h"
#include "support.h"

using namespace ae_test;

namespace {

// The packets of one stream as the library's demuxer hands them over once the stream is chosen (as the
// copy does), hashed as ffprobe hashes them, and what the reading did.
struct read_back {
    std::vector<packet> packets;
    int64_t left_out = 0;  // MPEG-TS bytes not handed over, Matroska blocks renamed
    bool whole = false;    // from some point on, the file was read as it is
    bool filled = false;   // the copy filled the packets in
};

read_back read_stream(const std::string &path, int stream)
{
    read_back r;
    ae_input in;
    in.copies = true;
    AVPacket *pkt = av_packet_alloc();
    AVHashContext *hash = nullptr;
    if (ae_input_open(&in, path.c_str()) == 0 && avformat_find_stream_info(in.ctx, nullptr) >= 0 &&
        av_hash_alloc(&hash, "CRC32") >= 0 && pkt) {
        ae_input_keep_only(&in, stream);
        while (av_read_frame(in.ctx, pkt) >= 0) {
            if (pkt->stream_index == stream) {
                ae_input_took(&in, pkt);
                packet k;
                k.pts = pkt->pts == AV_NOPTS_VALUE ? INT64_MIN : pkt->pts;
                k.dts = pkt->dts == AV_NOPTS_VALUE ? INT64_MIN : pkt->dts;
                k.duration = pkt->duration;
                k.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
                char hex[2 * AV_HASH_MAX_SIZE + 1];
                av_hash_init(hash);
                av_hash_update(hash, pkt->data, pkt->size);
                av_hash_final_hex(hash, reinterpret_cast<uint8_t *>(hex), sizeof hex);
                k.hash = std::string("CRC32:") + hex;
                r.packets.push_back(k);
            }
            av_packet_unref(pkt);
        }
        const ae_input_reading &reading = *in.reading;
        if (in.top.self == &reading.ts) {
            r.left_out = reading.ts.dropped;
            r.whole = reading.ts.plain_from != INT64_MAX;
        } else if (in.top.self == &reading.mkv) {
            r.left_out = reading.mkv.renamed;
            r.whole = reading.mkv.state != ae_mkv_skim::in_step;
        }
        r.filled = reading.fill.on;
    }
    av_hash_freep(&hash);
    av_packet_free(&pkt);
    ae_input_close(&in);
    return r;
}

// Every packet read matches ffprobe's of the whole file: payload and times, and where `fields`, the
// duration and key flag too.
void expect_as_probed(const read_back &got, const std::string &in, int stream, bool fields)
{
    const std::vector<packet> want = probe_packets(in, stream);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(got.packets.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got.packets[i].hash, want[i].hash) << "packet " << i;
        ASSERT_EQ(got.packets[i].pts, want[i].pts) << "packet " << i;
        ASSERT_EQ(got.packets[i].dts, want[i].dts) << "packet " << i;
        if (fields) {
            ASSERT_EQ(got.packets[i].duration, want[i].duration) << "packet " << i;
            ASSERT_EQ(got.packets[i].key, want[i].key) << "packet " << i;
        }
    }
}

// A case's name from its fixture and stream: "mkv_long_mkv_1".
struct case_name {
    template <class Info>
    std::string operator()(const Info &info) const
    {
        return name_of_file(info.param.fixture) + "_" + std::to_string(info.param.stream);
    }
};

struct file_case {
    const char *fixture;
    int stream;
    bool whole;  // the reading must give up part way
};

class OneStream : public ::testing::TestWithParam<file_case> {};

TEST_P(OneStream, TheDemuxerHandsOverWhatFfprobeReadsFromTheWholeFile)
{
    const file_case &c = GetParam();
    const std::string in = media(c.fixture);
    const read_back got = read_stream(in, c.stream);
    expect_as_probed(got, in, c.stream, false);
    // Much of each file is video read after the stream was chosen: most of an MPEG-TS file's bytes, and
    // hundreds of Matroska blocks, are left out.
    const bool ts = std::string(c.fixture).find(".mkv") == std::string::npos;
    if (ts)
        EXPECT_GT(got.left_out, static_cast<int64_t>(std::filesystem::file_size(in) / 3))
            << "of " << std::filesystem::file_size(in);
    else
        EXPECT_GT(got.left_out, 300);
    EXPECT_EQ(got.whole, c.whole);
}

INSTANTIATE_TEST_SUITE_P(Files, OneStream,
                         ::testing::Values(file_case{"ts_long.ts", 1, false}, file_case{"ts_long.ts", 2, false},
                                           file_case{"ts_long.m2ts", 1, false}, file_case{"ts_long_204.ts", 2, false},
                                           file_case{"ts_pid_moved.ts", 1, true},
                                           file_case{"ts_pid_swapped.ts", 1, true}, file_case{"ts_damaged.ts", 1, true},
                                           file_case{"mkv_long.mkv", 1, false}, file_case{"mkv_long.mkv", 2, false},
                                           file_case{"mkv_unknown_sizes.mkv", 2, false},
                                           file_case{"mkv_laced.mkv", 1, false}, file_case{"mkv_laced.mkv", 2, false},
                                           file_case{"mkv_damaged.mkv", 1, true}),
                         case_name());

// MP4s whose AAC or ALAC packets the copy fills in: every packet's times, duration and key flag are
// ffprobe's. Each file has packets that lack something the generic pass gives: a sample the time table
// gives no duration (repeated_dts.mp4), a fragmented file whose fragments carry no durations for FFmpeg
// 5.1's reader, AAC's priming before zero. An AC-3 stream in MP4 is parsed, and keeps the generic pass.
struct mp4_case {
    const char *fixture;
    int stream;
    bool filled;
};

class FilledIn : public ::testing::TestWithParam<mp4_case> {};

TEST_P(FilledIn, EveryPacketIsWhatFfprobeReads)
{
    const mp4_case &c = GetParam();
    const std::string in = media(c.fixture);
    const read_back got = read_stream(in, c.stream);
    EXPECT_EQ(got.filled, c.filled);
    expect_as_probed(got, in, c.stream, true);
}

INSTANTIATE_TEST_SUITE_P(Files, FilledIn,
                         ::testing::Values(mp4_case{"mp4_two.mp4", 1, true}, mp4_case{"mp4_two.mp4", 2, false},
                                           mp4_case{"repeated_dts.mp4", 0, true}, mp4_case{"frag_mp4.mp4", 1, true},
                                           mp4_case{"tags.m4b", 0, true}, mp4_case{"alac.m4a", 0, true},
                                           mp4_case{"mov_pcm.mov", 0, false}),
                         case_name());

}  // namespace
