// Where network inputs may lead, tried in a lab: this process runs in a network namespace of its own (as
// root), whose loopback interface also holds an outside address (8.8.8.8), a private one (10.9.9.9) and the
// cloud metadata address (169.254.169.254), so that servers of every class answer here and nothing leaves
// the machine. Each refused address is shown to have received no connection.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/aes.h>
#include <libavutil/mem.h>
}

#include "loopback_http.h"
#include "session_fixture.h"
#include "support.h"

using namespace ae_test;
using namespace std::chrono_literals;

namespace {

constexpr const char *OUTSIDE = "8.8.8.8", *PRIVATE = "10.9.9.9", *METADATA = "169.254.169.254", *LOOP = "127.0.0.1";

std::string g_no_lab;  // why there is no lab, or ""

// The lab, for this process and the threads it starts from here on.
std::string make_lab()
{
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("no network namespace of its own (root is needed): ") + std::strerror(errno);
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &lo) == 0;
    int n = 0;
    for (const char *address : {OUTSIDE, PRIVATE, METADATA}) {
        ifreq alias{};
        std::snprintf(alias.ifr_name, sizeof alias.ifr_name, "lo:%d", ++n);
        auto *in = reinterpret_cast<sockaddr_in *>(&alias.ifr_addr);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, address, &in->sin_addr);
        ok = ok && ioctl(s, SIOCSIFADDR, &alias) == 0;
    }
    const std::string why = ok ? "" : std::string("the lab's addresses could not be set: ") + std::strerror(errno);
    if (s >= 0)
        close(s);
    return why;
}

class Lab : public Sessions {
protected:
    void SetUp() override
    {
        if (!g_no_lab.empty())
            GTEST_SKIP() << g_no_lab;
    }
};

// Starts an extraction of url into dir/o.mka and waits for its end: its error text, "" when done.
std::string extract_error(const std::string &url, const std::string &dir)
{
    const int32_t id = audioextract_start(url.c_str(), (dir + "/o.mka").c_str(), -1);
    const int state = wait_final(id, 60s);
    const std::string error = state == AE_STATE_DONE ? "" : parse(audioextract_result(id)).value("error", "?");
    audioextract_free(id);
    remove_tree(dir + "/o.mka");
    return error;
}

size_t connections_to(loopback_http &server, const std::string &address)
{
    const std::vector<std::string> at = server.reached_at();
    return static_cast<size_t>(std::count(at.begin(), at.end(), address));
}

std::string playlist(const std::string &segment, const std::string &key_line = "")
{
    return "#EXTM3U\n#EXT-X-TARGETDURATION:2\n" + key_line + "#EXTINF:2.0,\n" + segment + "\n#EXT-X-ENDLIST\n";
}

// A playlist's reach comes from where the playlist itself was fetched: an address of this machine that
// redirects to an outside playlist does not lend that playlist its own class.
TEST_F(Lab, AListLeadsFromWhereItWasFetched)
{
    const std::string dir = scratch_dir();
    loopback_http segments({{"seg0.ts", read_file(media("ts_two.ts"))}}, loopback_http::ranges::ignored, {},
                           loopback_http::listen_on::every_address);
    for (const std::string host : {OUTSIDE, LOOP, PRIVATE, METADATA}) {
        SCOPED_TRACE(host);
        loopback_http lists({{"list.m3u8", playlist(segments.url_at(host, "seg0.ts"))}}, loopback_http::ranges::ignored,
                            {}, loopback_http::listen_on::every_address);
        loopback_http front({}, loopback_http::ranges::ignored, {{"list.m3u8", lists.url_at(OUTSIDE, "list.m3u8")}},
                            loopback_http::listen_on::every_address);
        const size_t before = connections_to(segments, host);
        const std::string error = extract_error(front.url_at(LOOP, "list.m3u8"), dir);
        if (host == OUTSIDE) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(error.rfind(AE_TEXT_OPEN_INPUT ": ", 0), 0u) << error;
            EXPECT_EQ(connections_to(segments, host), before);
        }
    }
}

// Each redirect is judged from the class of the address that moved, so a chain that has once led outwards
// cannot lead back in; a chain that stays in its class or leads outwards is followed, credentials and all.
TEST_F(Lab, RedirectsAreJudgedFromTheAddressThatMoved)
{
    const std::string dir = scratch_dir(), wav = read_file(media("wav.wav"));
    loopback_http media_server({{"a.wav", wav}}, loopback_http::ranges::served, {},
                               loopback_http::listen_on::every_address);
    const struct {
        std::string first, second, last;  // the input's host, where it moves, where that moves
        bool credentials, done;
    } cases[] = {
        {LOOP, OUTSIDE, OUTSIDE, false, true},
        {LOOP, OUTSIDE, LOOP, false, false},
        {LOOP, LOOP, LOOP, false, true},
        {PRIVATE, OUTSIDE, PRIVATE, false, false},
        {OUTSIDE, OUTSIDE, METADATA, false, false},
        {OUTSIDE, OUTSIDE, OUTSIDE, true, true},
        {OUTSIDE, OUTSIDE, LOOP, true, false},
        {LOOP, LOOP, OUTSIDE, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first + " -> " + c.second + " -> " + c.last + (c.credentials ? ", with credentials" : ""));
        // The second redirect comes from an address that carries credentials (FFmpeg's reader would follow
        // it itself, by name, were the library not to).
        auto with_credentials = [&](std::string url) { return c.credentials ? url.insert(7, "user:secret@") : url; };
        loopback_http hops({}, loopback_http::ranges::ignored, {{"hop.wav", media_server.url_at(c.last, "a.wav")}},
                           loopback_http::listen_on::every_address);
        loopback_http front({}, loopback_http::ranges::ignored,
                            {{"moved.wav", with_credentials(hops.url_at(c.second, "hop.wav"))}},
                            loopback_http::listen_on::every_address);
        const int asked = media_server.requests();
        const std::string error = extract_error(front.url_at(c.first, "moved.wav"), dir);
        if (c.done) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(error.rfind(AE_TEXT_OPEN_INPUT ": ", 0), 0u) << error;
            EXPECT_EQ(media_server.requests(), asked) << "a refused address was asked";
        }
    }
}

// A manifest's segments pass the gate, or the manifest is not followed: an outside manifest whose segment is
// on this machine, its private network or the metadata address never reaches it; one whose segment is
// outside reaches it, where this FFmpeg's demuxer asks the gate for its segments at all.
TEST_F(Lab, AManifestLeadsOnlyWhereTheGateAllows)
{
    if (!av_find_input_format("dash"))
        GTEST_SKIP() << "this FFmpeg has no DASH demuxer (it needs libxml2)";
    const std::string dir = scratch_dir();
    const bool asks = avformat_version() >= AV_VERSION_INT(61, 0, 0);
    loopback_http segments({{"seg0.ts", read_file(media("ts_two.ts"))}}, loopback_http::ranges::ignored, {},
                           loopback_http::listen_on::every_address);
    for (const std::string host : {LOOP, PRIVATE, METADATA, OUTSIDE}) {
        SCOPED_TRACE(host);
        loopback_http manifests(
            {{"a.mpd", "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
                       "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" type=\"static\" "
                       "mediaPresentationDuration=\"PT2S\" minBufferTime=\"PT1S\"><Period><AdaptationSet "
                       "mimeType=\"video/mp2t\"><Representation id=\"a\" bandwidth=\"96000\"><BaseURL>" +
                           segments.url_at(host, "seg0.ts") +
                           "</BaseURL></Representation></AdaptationSet></Period></MPD>\n"}},
            loopback_http::ranges::ignored, {}, loopback_http::listen_on::every_address);
        const int asked = segments.requests();
        const std::string error = extract_error(manifests.url_at(OUTSIDE, "a.mpd"), dir);
        if (!asks) {  // its demuxer would open the segment unseen
            EXPECT_EQ(error, AE_TEXT_OPEN_INPUT ": " AE_REASON_LIST_UNCHECKED);
            EXPECT_EQ(segments.requests(), asked);
        } else if (host == OUTSIDE) {
            // Reached: what DASH then makes of a bare transport stream is not the gate's to say.
            EXPECT_GT(segments.requests(), asked);
        } else {
            EXPECT_EQ(error.rfind(AE_TEXT_OPEN_INPUT ": ", 0), 0u) << error;
            EXPECT_EQ(segments.requests(), asked);
        }
    }
}

// data encrypted as HLS's AES-128 does it: CBC with the given key and IV, PKCS#7 padding.
std::string aes_128_cbc(const std::string &data, const uint8_t key[16], const uint8_t iv_in[16])
{
    std::string padded = data;
    padded.append(16 - data.size() % 16, static_cast<char>(16 - data.size() % 16));
    std::string out(padded.size(), '\0');
    uint8_t iv[16];
    std::memcpy(iv, iv_in, 16);
    AVAES *aes = av_aes_alloc();
    av_aes_init(aes, key, 128, 0);
    av_aes_crypt(aes, reinterpret_cast<uint8_t *>(out.data()), reinterpret_cast<const uint8_t *>(padded.data()),
                 static_cast<int>(padded.size() / 16), iv, 0);
    av_free(aes);
    return out;
}

// An encrypted segment is read through the decrypting layer, and a redirect beneath it is judged as any
// other: followed outwards, refused inwards before it is asked.
TEST_F(Lab, EncryptedSegmentsAreJudgedAtEveryRedirect)
{
    const std::string dir = scratch_dir(), plain = read_file(media("ts_two.ts"));
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, iv[16] = {};
    const std::string key_line = "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\",IV=0x00000000000000000000000000000000\n";
    loopback_http store({{"enc.ts", aes_128_cbc(plain, key, iv)}}, loopback_http::ranges::ignored, {},
                        loopback_http::listen_on::every_address);
    for (const std::string host : {OUTSIDE, LOOP, PRIVATE}) {
        SCOPED_TRACE(host);
        loopback_http lists({{"list.m3u8", playlist("moved.ts", key_line)},
                             {"key.bin", std::string(reinterpret_cast<const char *>(key), 16)}},
                            loopback_http::ranges::ignored, {{"moved.ts", store.url_at(host, "enc.ts")}},
                            loopback_http::listen_on::every_address);
        const int asked = store.requests();
        const std::string error = extract_error(lists.url_at(OUTSIDE, "list.m3u8"), dir);
        if (host == OUTSIDE) {
            EXPECT_EQ(error, "");
            EXPECT_GT(store.requests(), asked);
        } else {
            EXPECT_EQ(error.rfind(AE_TEXT_OPEN_INPUT ": ", 0), 0u) << error;
            EXPECT_EQ(store.requests(), asked);
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    g_no_lab = make_lab();
    return RUN_ALL_TESTS();
}
