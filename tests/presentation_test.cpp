// An HLS presentation read for its audio only: masters laid out from their text (a table), and over a
// loopback server that counts what is asked, copies that fetch only their stream's playlist, packet for
// packet what that playlist holds, and a probe that fetches no video segment.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "input/hls_master.h"
#include "input/presentation.h"
#include "session_fixture.h"
#include "support.h"
#ifndef _WIN32  // the Windows build's FFmpeg has no network protocols
#  include "loopback_http.h"
#endif

using namespace ae_test;

namespace {

struct layout_case {
    const char *why;
    const char *master;
    const char *streams;  // each stream as type letter and playlist number: "a0 v1 v2"; "" when left to FFmpeg
    const char *same;     // for each audio stream with others like it, "i:j,k"; "" for none
};

std::string layout_of(const ae_presentation &p)
{
    std::string out;
    for (const auto &s : p.streams)
        out +=
            std::string(out.empty() ? "" : " ") + (s.type == AVMEDIA_TYPE_AUDIO ? "a" : "v") + std::to_string(s.entry);
    return out;
}

std::string same_of(const ae_presentation &p)
{
    std::string out;
    for (size_t i = 0; i < p.streams.size(); ++i) {
        const auto same = ae_presentation_same_audio(p, static_cast<int>(i));
        if (same.empty())
            continue;
        out += std::string(out.empty() ? "" : " ") + std::to_string(i) + ":";
        for (size_t k = 0; k < same.size(); ++k)
            out += (k ? "," : "") + std::to_string(same[k]);
    }
    return out;
}

// Renditions first as the master names them, a variant's video before its own audio, a playlist named twice
// once; masters whose layout cannot be told are left to FFmpeg's reader.
TEST(Presentation, LaysOutMastersAsCurrentFFmpegNumbersThem)
{
    const std::vector<layout_case> cases = {
        {"a rendition and two video variants, the rendition named again as a variant",
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"eng\",URI=\"a/en.m3u8\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=180000,RESOLUTION=160x90,CODECS=\"avc1.4d401e,mp4a.40.2\",AUDIO=\"aud\"\nv0."
         "m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=400000,CODECS=\"avc1.4d401f,mp4a.40.2\",AUDIO=\"aud\"\nv1.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=70000,CODECS=\"mp4a.40.2\",AUDIO=\"aud\"\na/en.m3u8\n",
         "a0 v1 v2", ""},
        {"variants that carry the same audio muxed",
         "#EXT-X-STREAM-INF:BANDWIDTH=900000,CODECS=\"avc1.4d401f,mp4a.40.2\"\nhi.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=300000,CODECS=\"avc1.4d401e,mp4a.40.2\"\nlo.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=200000,CODECS=\"avc1.4d401e,ac-3\"\nac3.m3u8\n",
         "v0 a0 v1 a1 v2 a2", "1:3 3:1"},
        {"a group whose rendition has no playlist: the audio is in the variant",
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"in\",NAME=\"Main\",DEFAULT=YES\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"hvc1.1.6.L93.B0,ec-3\",AUDIO=\"in\"\nv.m3u8\n",
         "v0 a0", ""},
        {"an audio-only variant, I-frame playlists and closed captions",
         "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"CC\",INSTREAM-ID=\"CC1\"\n"
         "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"iframes.m3u8\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.5\"\naudio.m3u8\n",
         "a0", ""},
        {"no CODECS", "#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n", "", ""},
        {"a codec the layout cannot place", "#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"wvtt\"\nv.m3u8\n", "", ""},
        {"subtitles of their own",
         "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"en\",URI=\"s.m3u8\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"avc1.4d401e,mp4a.40.2\",SUBTITLES=\"s\"\nv.m3u8\n",
         "", ""},
        {"a media playlist", "#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nseg0.ts\n", "", ""},
    };
    for (const auto &c : cases) {
        ae_presentation p;
        p.base = "https://cdn.example/show/master.m3u8";
        const std::string text = std::string("#EXTM3U\n") + c.master;
        const bool laid_out = ae_hls_master_parse(text, &p.master) && ae_presentation_plan(&p);
        EXPECT_EQ(laid_out ? layout_of(p) : "", c.streams) << c.why;
        EXPECT_EQ(laid_out ? same_of(p) : "", c.same) << c.why;
    }
}

TEST(Presentation, ResolvesReferencesAsAUrlResolverDoes)
{
    const std::vector<std::vector<std::string>> cases = {
        {"https://h/a/b/master.m3u8", "v0.m3u8", "https://h/a/b/v0.m3u8"},
        {"https://h/a/b/master.m3u8?token=1", "../c/v.m3u8?x=2", "https://h/a/c/v.m3u8?x=2"},
        {"https://h/a/b/master.m3u8", "/root.m3u8", "https://h/root.m3u8"},
        {"https://h/a/master.m3u8", "//other/x.m3u8", "https://other/x.m3u8"},
        {"https://h/a/master.m3u8", "http://elsewhere/x.m3u8", "http://elsewhere/x.m3u8"},
        {"https://h", "x.m3u8", "https://h/x.m3u8"},
        {"/srv/show/master.m3u8", "audio/en.m3u8", "/srv/show/audio/en.m3u8"},
        {"master.m3u8", "en.m3u8", "en.m3u8"},
        {"C:\\show\\master.m3u8", "en.m3u8", "C:\\show\\en.m3u8"},
        {"C:\\show\\master.m3u8", "D:\\x.m3u8", "D:\\x.m3u8"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ae_hls_resolve(c[0], c[1]), c[2]) << c[0] << " + " << c[1];
}

// The copy of each audio stream holds the packets of the playlist that carries it, from a local master.
class Presentations : public Sessions {
protected:
    void SetUp() override
    {
        if (!av_find_input_format("hls") || !av_find_input_format("mpegts"))
            GTEST_SKIP() << "this FFmpeg reads no HLS";
    }

    // ADTS framing stays where the segments carry it (MPEG-TS): the copy is to .aac there, byte for byte.
    static void expect_copy_of(const std::string &master, int stream, const std::string &playlist, int in_playlist,
                               const char *ext)
    {
        const std::string out = scratch_dir() + "/o." + ext;
        const int32_t id = audioextract_start(master.c_str(), out.c_str(), stream);
        ASSERT_GE(id, 0);
        ASSERT_EQ(wait_final(id), AE_STATE_DONE) << audioextract_result(id);
        audioextract_free(id);
        const std::vector<packet> want = probe_packets(playlist, in_playlist), got = probe_packets(out, 0);
        ASSERT_GT(want.size(), 0u);
        ASSERT_EQ(got.size(), want.size()) << master << " stream " << stream;
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(got[i].hash, want[i].hash) << master << " stream " << stream << " packet " << i;
    }
};

TEST_F(Presentations, CopiesHoldTheirPlaylistsPackets)
{
    expect_copy_of(media("hls_rendition/master.m3u8"), -1, media("hls_rendition/vEnglish.m3u8"), 0, "aac");
    expect_copy_of(media("hls_rendition_fmp4/master.m3u8"), 0, media("hls_rendition_fmp4/vEnglish.m3u8"), 0, "m4a");
    expect_copy_of(media("hls_muxed/master.m3u8"), 3, media("hls_muxed/v1.m3u8"), 1, "aac");

    // A stream that is video, or that the master does not name, is no audio stream.
    const std::string out = scratch_dir() + "/x.m4a";
    for (const auto &[stream, text] : std::map<int, std::string>{{1, "no audio stream: stream 1 is video"},
                                                                 {9, "no audio stream: there is no stream 9"}}) {
        const int32_t id = audioextract_start(media("hls_rendition/master.m3u8").c_str(), out.c_str(), stream);
        ASSERT_EQ(wait_final(id), AE_STATE_FAILED);
        EXPECT_EQ(parse(audioextract_result(id)).value("error", ""), text);
        audioextract_free(id);
    }
}

#ifndef _WIN32
// Every file of a fixture folder, served under its own name.
std::map<std::string, std::string> served(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const std::string &name : list_dir(media(dir)))
        files[name] = read_file(media(dir + "/" + name));
    return files;
}

// The names asked for that a test forbids: any that begins with one of the prefixes.
std::vector<std::string> asked_of(const std::vector<std::string> &asked, const std::vector<std::string> &prefixes)
{
    std::vector<std::string> out;
    for (const std::string &name : asked)
        for (const std::string &p : prefixes)
            if (name.rfind(p, 0) == 0)
                out.push_back(name);
    return out;
}

struct remote_case {
    const char *dir;
    int stream;
    const char *ext;
    const char *playlist;                                 // the playlist that carries it, and its segments' prefix
    std::vector<std::string> never_probed, never_copied;  // names (by prefix) each may not ask for
};

// Over http: a separate rendition costs its own playlist and segments; of variants that carry the audio
// muxed, the copy fetches the chosen one and the probe the cheapest. The report says which audio is the
// same, and what each variant costs.
TEST_F(Presentations, RemoteCopiesFetchOnlyTheirPlaylist)
{
    const std::vector<remote_case> cases = {
        {"hls_rendition", -1, "aac", "vEnglish", {"v0", "v1"}, {"v0", "v1"}},
        {"hls_rendition_fmp4",
         0,
         "m4a",
         "vEnglish",
         {"v0", "v1", "init_0", "init_1"},
         {"v0", "v1", "init_0", "init_1"}},
        {"hls_muxed", 3, "aac", "v1", {"v1"}, {"v0"}},  // the probe measures the cheapest variant's audio
    };
    for (const auto &c : cases) {
        loopback_http server(served(c.dir), loopback_http::ranges::served);
        const std::string master = server.url("master.m3u8");
        const json report = parse(audioextract_probe(master.c_str()));
        ASSERT_TRUE(report.value("ok", false)) << c.dir << ": " << report.dump();
        const std::vector<std::string> probed = server.names_asked();
        EXPECT_EQ(asked_of(probed, c.never_probed), std::vector<std::string>{}) << c.dir << ": the probe";

        const std::string out = scratch_dir() + "/o." + c.ext;
        const int32_t id = audioextract_start(master.c_str(), out.c_str(), c.stream);
        ASSERT_EQ(wait_final(id), AE_STATE_DONE) << audioextract_result(id);
        audioextract_free(id);
        const std::vector<std::string> all = server.names_asked();
        const std::vector<std::string> copied(all.begin() + static_cast<long>(probed.size()), all.end());
        EXPECT_EQ(asked_of(copied, c.never_copied), std::vector<std::string>{}) << c.dir << ": the copy";
        EXPECT_EQ(copied.front(), "master.m3u8");
        EXPECT_FALSE(asked_of(copied, {c.playlist}).empty()) << c.dir;

        const std::vector<packet> want = probe_packets(media(std::string(c.dir) + "/" + c.playlist + ".m3u8"),
                                                       std::string(c.dir) == "hls_muxed" ? 1 : 0),
                                  got = probe_packets(out, 0);
        ASSERT_EQ(got.size(), want.size()) << c.dir;
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(got[i].hash, want[i].hash) << c.dir << " packet " << i;
    }

    loopback_http server(served("hls_muxed"), loopback_http::ranges::served);
    const json report = parse(audioextract_probe(server.url("master.m3u8").c_str()));
    ae_hls_master m;
    ASSERT_TRUE(ae_hls_master_parse(read_file(media("hls_muxed/master.m3u8")), &m));
    ASSERT_EQ(m.variants.size(), 2u);
    ASSERT_EQ(report["audio_streams"].size(), 2u);
    const json &lo = report["audio_streams"][0], &hi = report["audio_streams"][1];
    EXPECT_EQ(lo.value("index", -1), 1);
    EXPECT_EQ(lo.value("variant_bandwidth", int64_t{0}), m.variants[0].bandwidth);
    EXPECT_EQ(lo["same_audio_as"], json::array({3}));
    EXPECT_EQ(hi.value("variant_bandwidth", int64_t{0}), m.variants[1].bandwidth);
    EXPECT_EQ(hi["same_audio_as"], json::array({1}));
    EXPECT_EQ(hi.value("codec", ""), "aac");
    EXPECT_EQ(hi.value("sample_rate", 0), 48000);
    const json &streams = report["streams"];
    ASSERT_EQ(streams.size(), 4u);
    EXPECT_EQ(streams[2].value("height", 0), 180);
}
#endif

}  // namespace
