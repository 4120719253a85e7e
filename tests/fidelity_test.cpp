// Where a copy can go: every extension the probe suggests is written, and pairs that FFmpeg's muxers write
// are taken.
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
        {"wavpack", "mka"}, {"pcm_mulaw", "mkv"}, {"pcm_s64le", "mkv"}, {"pcm_mulaw", "mka"},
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

}  // namespace
