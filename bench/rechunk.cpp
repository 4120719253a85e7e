// Rewrites a media file's packets, unchanged, into an MP4 whose streams lie in runs of a few seconds each, as
// cameras write them (FFmpeg's MP4 writer interleaves packet by packet): the benchmark's camera-like input.
//   ae_rechunk IN OUT SECONDS
extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

namespace {

int fail(const char *what)
{
    std::fprintf(stderr, "ae_rechunk: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
        return fail("usage: ae_rechunk IN OUT SECONDS");
    const double run = std::atof(argv[3]);
    AVFormatContext *in = nullptr, *out = nullptr;
    if (avformat_open_input(&in, argv[1], nullptr, nullptr) < 0 || avformat_find_stream_info(in, nullptr) < 0)
        return fail("cannot read the input");
    if (avformat_alloc_output_context2(&out, nullptr, "mp4", argv[2]) < 0)
        return fail("cannot make the output");
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        AVStream *st = avformat_new_stream(out, nullptr);
        if (!st || avcodec_parameters_copy(st->codecpar, in->streams[i]->codecpar) < 0)
            return fail("cannot copy a stream");
        st->codecpar->codec_tag = 0;
        st->time_base = in->streams[i]->time_base;
    }
    if (avio_open(&out->pb, argv[2], AVIO_FLAG_WRITE) < 0 || avformat_write_header(out, nullptr) < 0)
        return fail("cannot write the header");

    // Packets wait per stream until every stream has reached the end of the current run; then each stream's
    // part of the run is written, one stream after another.
    std::vector<std::deque<AVPacket *>> queued(in->nb_streams);
    std::vector<bool> reached(in->nb_streams, false);
    double end = run;
    auto seconds = [&](const AVPacket *p) {
        return static_cast<double>(p->dts) * av_q2d(in->streams[p->stream_index]->time_base);
    };
    auto flush = [&](bool all) {
        for (unsigned s = 0; s < queued.size(); ++s) {
            while (!queued[s].empty() && (all || seconds(queued[s].front()) < end)) {
                AVPacket *p = queued[s].front();
                queued[s].pop_front();
                av_packet_rescale_ts(p, in->streams[s]->time_base, out->streams[s]->time_base);
                if (av_write_frame(out, p) < 0)
                    std::exit(fail("cannot write a packet"));
                av_packet_free(&p);
            }
        }
    };
    for (;;) {
        AVPacket *p = av_packet_alloc();
        if (!p || av_read_frame(in, p) < 0) {
            av_packet_free(&p);
            break;
        }
        if (p->dts == AV_NOPTS_VALUE) {
            av_packet_free(&p);
            continue;
        }
        p->pos = -1;
        const unsigned s = static_cast<unsigned>(p->stream_index);
        reached[s] = reached[s] || seconds(p) >= end;
        queued[s].push_back(p);
        bool every = true;
        for (bool r : reached)
            every = every && r;
        if (every) {
            flush(false);
            end += run;
            for (unsigned k = 0; k < reached.size(); ++k)
                reached[k] = !queued[k].empty() && seconds(queued[k].back()) >= end;
        }
    }
    flush(true);
    if (av_write_trailer(out) < 0)
        return fail("cannot write the trailer");
    avio_closep(&out->pb);
    avformat_free_context(out);
    avformat_close_input(&in);
    return 0;
}
