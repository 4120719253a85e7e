// Where a copy can go: every extension the probe suggests is written, and pairs that FFmpeg's muxers write
// are taken.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "session_fixture.h"
#include "support.h"

using namespace ae_test;

namespace {

class Fidelity : public Sessions {};

int copy_to(const std::string &in, const std::string &out, int32_t stream, std::string *error)
{
    const int32_t id = audioextract_start(in.c_str(), out.c_str(), stream);
    const int state = wait_final(id);
    *error = parse(audioextract_result(id)).value("error", "");
    audioextract_free(id);
    return state;
}

// One file of every audio codec that the machine's ffmpeg tool encodes (made by make_media.sh): the
// extension the probe suggests for it is written, and the copy decodes.
TEST_F(Fidelity, EverySuggestedExtensionIsWritten)
{
    const std::string dir = scratch_dir();
    int tried = 0;
    for (const auto &entry : std::filesystem::directory_iterator(media("codecs"))) {
        const std::string in = entry.path().string(), name = entry.path().filename().string();
        if (name[0] == '.')
            continue;
        SCOPED_TRACE(name);
        const json p = parse(audioextract_probe(in.c_str()));
        ASSERT_EQ(p["ok"], true) << p.dump();
        for (const json &a : p["audio_streams"]) {
            const std::string out = dir + "/" + name + "." + a["suggested_ext"].get<std::string>();
            std::string error;
            EXPECT_EQ(copy_to(in, out, a["index"], &error), AE_STATE_DONE) << out << ": " << error;
            if (decoded_samples(in, a["index"]) > 0)  // ffprobe decodes no experimental codec (Sonic)
                EXPECT_GT(decoded_samples(out, 0), 0) << out;
            ++tried;
        }
    }
    EXPECT_GT(tried, 40) << "the media script made too few codec files";
}

// Pairs that a header-time question refused though the muxer writes them and the copy decodes.
TEST_F(Fidelity, PairsTheMuxerWritesAreTaken)
{
    const std::string dir = scratch_dir();
    const std::pair<const char *, const char *> cases[] = {
        {"wavpack", "mka"},
        {"pcm_mulaw", "mkv"},
        {"pcm_s64le", "mkv"},
        {"pcm_mulaw", "mka"},
    };
    for (const auto &[codec, ext] : cases) {
        std::string in;
        for (const auto &entry : std::filesystem::directory_iterator(media("codecs")))
            if (entry.path().stem() == codec)
                in = entry.path().string();
        SCOPED_TRACE(in);
        ASSERT_NE(in, "") << "no " << codec << " file was made";
        const std::string out = dir + "/" + codec + "." + ext;
        std::string error;
        EXPECT_EQ(copy_to(in, out, -1, &error), AE_STATE_DONE) << error;
        EXPECT_EQ(probe_packets(out, 0).size(), probe_packets(in, 0).size());
    }
}

#ifndef _WIN32  // the oracle is the ffmpeg tool, which the Windows stage does not have
// What a player shows of a file: its global tags, one stream's language, title and default flag, and the
// chapters' times and titles, as ffprobe reads them (tag names in lower case: Ogg and FLAC write upper).
json shown(const std::string &path, int stream)
{
    const json p = json::parse(ffprobe({"-show_format", "-show_streams", "-show_chapters", "-of", "json", path}));
    auto lower = [](const json &tags) {
        json out = json::object();
        for (const auto &[k, v] : tags.items()) {
            std::string key = k;
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
            out[key] = v;
        }
        return out;
    };
    json c;
    const json format_tags = lower(p["format"].value("tags", json::object()));
    for (const char *k : {"title", "artist", "album", "date", "genre", "comment"})
        c["format"][k] = format_tags.value(k, "");
    for (const json &s : p["streams"]) {
        if (s["index"] != stream)
            continue;
        const json tags = lower(s.value("tags", json::object()));
        c["stream"] = {tags.value("language", ""), tags.value("title", ""), s["disposition"].value("default", 0)};
    }
    c["chapters"] = json::array();
    for (const json &ch : p.value("chapters", json::array()))
        c["chapters"].push_back(
            {ch["start_time"], ch["end_time"], lower(ch.value("tags", json::object())).value("title", "")});
    return c;
}

// A copy carries what the ffmpeg tool's copy of the same stream carries, into each container as it can hold
// it: tags, language, title, disposition and chapters.
TEST_F(Fidelity, TagsLanguageAndChaptersAreCarriedAsTheFfmpegToolCarriesThem)
{
    const std::string dir = scratch_dir();
    const struct {
        const char *in;
        int stream;
        const char *ext;
    } cases[] = {
        {"tags.mkv", 0, "mka"}, {"tags.mkv", 0, "m4a"},  {"tags.mkv", 1, "ogg"},
        {"tags.mkv", 2, "mp3"}, {"tags.mkv", 3, "flac"}, {"tags.m4b", 0, "m4a"},
        {"tags.m4b", 0, "mka"}, {"tags.ogg", 0, "ogg"},  {"tags.ogg", 0, "mka"},
    };
    for (const auto &c : cases) {
        const std::string name = std::string(c.in) + "." + std::to_string(c.stream) + "." + c.ext;
        SCOPED_TRACE(name);
        const std::string ours = dir + "/ours." + name, tool = dir + "/tool." + name;
        std::string error;
        ASSERT_EQ(copy_to(media(c.in), ours, c.stream, &error), AE_STATE_DONE) << error;
        const std::string command = "ffmpeg -nostdin -v error -y -i '" + media(c.in) +
                                    "' -map 0:" + std::to_string(c.stream) + " -c copy '" + tool + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const json got = shown(ours, 0), want = shown(tool, 0);
        EXPECT_EQ(got, want);
        // Into the container that holds everything, from the two that keep global tags and chapters apart
        // from the stream (Ogg keeps them in the stream's own comments): nothing was lost on the way.
        if (std::string(c.ext) == "mka" && std::string(c.in) != "tags.ogg") {
            EXPECT_EQ(got["stream"][0], "eng");
            EXPECT_EQ(got["format"]["title"], "Night Train");
            EXPECT_EQ(got["chapters"].size(), 2u);
        }
    }
}

// A decoding time repeated at a chunk boundary (as recorders write MP4) moves one tick on, as the ffmpeg
// tool moves it; every payload is copied unchanged.
TEST_F(Fidelity, RepeatedDecodingTimeIsMovedOnATick)
{
    const std::string out = scratch_dir() + "/o.m4a";
    std::string error;
    ASSERT_EQ(copy_to(media("repeated_dts.mp4"), out, -1, &error), AE_STATE_DONE) << error;
    const auto in = probe_packets(media("repeated_dts.mp4"), 0), copied = probe_packets(out, 0);
    ASSERT_EQ(copied.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(copied[i].hash, in[i].hash) << i;
        if (i > 0)
            EXPECT_GT(copied[i].dts, copied[i - 1].dts) << i;
    }
}
#endif

}  // namespace
