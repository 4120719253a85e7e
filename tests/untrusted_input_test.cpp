// Inputs a host did not make: a file is read as what it is named, a run never hangs past cancel, free or
// the probe's limit, and a read that breaks is a failure.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#ifndef _WIN32
#  include <arpa/inet.h>
#  include <netinet/in.h>
#  include <sys/socket.h>
#  include <unistd.h>

#  include "loopback_http.h"
#endif
extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "rules/address_class.h"
#include "input/concat_held.h"
#include "network/http_look.h"
#include "session_fixture.h"
#include "support.h"

using namespace ae_test;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

// A media file that only a playlist in the same test names: nothing of it may reach a report or an output.
std::string place_secret(const std::string &dir, const std::string &fixture, const std::string &name)
{
    const std::string path = dir + "/" + name;
    std::filesystem::copy_file(media(fixture), path);
    return path;
}

struct disguise_case {
    const char *name;
    friend void PrintTo(const disguise_case &c, std::ostream *os) { *os << c.name; }
    const char *file_name;                                       // what the host is handed, after `scheme`
    std::function<std::string(const std::string &dir)> content;  // places its secret, returns the text
    const char *scheme = "";
};

// An HLS playlist that names a secret file by its absolute path.
std::string hls_naming_secret(const std::string &dir)
{
    return "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + place_secret(dir, "ts_two.ts", "secret.ts") +
           "\n#EXT-X-ENDLIST\n";
}

class Disguised : public Sessions, public ::testing::WithParamInterface<disguise_case> {};

TEST_P(Disguised, ReadsNothingTheFileNames)
{
    const disguise_case &c = GetParam();
    const std::string dir = scratch_dir();
    const std::string file = dir + "/" + c.file_name, in = c.scheme + file;
    write_file(file, c.content(dir));
    const auto before = list_dir(dir);

    json p = parse(audioextract_probe(in.c_str()));
    EXPECT_EQ(p["ok"], false) << p.dump();
    EXPECT_EQ(p.dump().find("secret"), std::string::npos);

    const int32_t id = audioextract_start(in.c_str(), (dir + "/o.mka").c_str(), -1);
    ASSERT_EQ(wait_final(id), AE_STATE_FAILED);
    EXPECT_EQ(parse(audioextract_result(id))["error"].get<std::string>().rfind("cannot open input: ", 0), 0u);
    EXPECT_EQ(list_dir(dir), before);
}

INSTANTIATE_TEST_SUITE_P(
    Playlists, Disguised,
    ::testing::Values(
        disguise_case{"HlsPlaylistNamedMp4", "clip.mp4",
                      [](const std::string &dir) {
                          return "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" +
                                 place_secret(dir, "ts_two.ts", "secret.ts") + "\n#EXT-X-ENDLIST\n";
                      }},
        disguise_case{"DashManifestNamedMp4", "clip.mp4",
                      [](const std::string &dir) {
                          return "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
                                 "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" type=\"static\" "
                                 "mediaPresentationDuration=\"PT2S\" minBufferTime=\"PT1S\"><Period>"
                                 "<AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"a\" bandwidth=\"96000\" "
                                 "codecs=\"mp4a.40.2\"><BaseURL>" +
                                 place_secret(dir, "mp4_aac.mp4", "secret.m4a") +
                                 "</BaseURL></Representation></AdaptationSet></Period></MPD>\n";
                      }},
        disguise_case{"ConcatScriptNamedMkv", "clip.mkv",
                      [](const std::string &dir) {
                          place_secret(dir, "mkv_many.mkv", "secret.mkv");
                          return std::string("ffconcat version 1.0\nfile secret.mkv\n");
                      }},
        // A genuine script whose entry is a playlist in disguise: the rule holds at every depth.
        disguise_case{"HlsBehindAConcatScript", "list.ffconcat",
                      [](const std::string &dir) {
                          write_file(dir + "/clip.mp4", hls_naming_secret(dir));
                          return std::string("ffconcat version 1.0\nfile clip.mp4\n");
                      }},
        disguise_case{"ScriptBehindAScript", "list.ffconcat",
                      [](const std::string &dir) {
                          place_secret(dir, "mkv_many.mkv", "secret.mkv");
                          write_file(dir + "/inner.ffconcat", "ffconcat version 1.0\nfile secret.mkv\n");
                          return std::string("ffconcat version 1.0\nfile inner.ffconcat\n");
                      }},
        disguise_case{"HlsBehindAWrappingScheme", "clip.mp4", hls_naming_secret, "concat:"},
        disguise_case{"HlsThroughItsProtocol", "list.m3u8", hls_naming_secret, "hls+file:"},
        disguise_case{"FileListProtocol", "list.txt",
                      [](const std::string &dir) { return place_secret(dir, "ts_two.ts", "secret.ts") + "\n"; },
                      "concatf:"}),
    [](const auto &info) { return std::string(info.param.name); });

class Playlist : public Sessions {};

// An HLS playlist (list.m3u8) of one second segments (seg0.ts, ...) cut from ts_two.ts's first audio stream.
void copy_playlist(const std::string &dir)
{
    for (const auto &e : std::filesystem::directory_iterator(media("hls")))
        std::filesystem::copy_file(e.path(), dir + "/" + e.path().filename().string());
}

// A host that hands over a playlist on purpose, under its own extension, keeps that use.
TEST_F(Playlist, GenuineLocalPlaylistsStillExtract)
{
    const std::string dir = scratch_dir();
    copy_playlist(dir);
    std::filesystem::copy_file(media("mkv_many.mkv"), dir + "/part.mkv");
    write_file(dir + "/list.ffconcat", "ffconcat version 1.0\nfile part.mkv\nfile part.mkv\n");

    for (const auto &[in, stream, want] :
         {std::tuple{"list.m3u8", -1, probe_packets(media("ts_two.ts"), 1).size()},
          std::tuple{"list.ffconcat", 3, 2 * probe_packets(media("mkv_many.mkv"), 3).size()}}) {
        SCOPED_TRACE(in);
        const std::string out = dir + "/" + in + ".mka";
        const int32_t id = audioextract_start((dir + "/" + in).c_str(), out.c_str(), stream);
        ASSERT_EQ(wait_final(id), AE_STATE_DONE) << audioextract_result(id);
        EXPECT_EQ(probe_packets(out, 0).size(), want);
        audioextract_free(id);
    }
}

// The files a concat script lists are held from their check on, and the script the demuxer reads names them
// by what holds them: what is put in an entry's place later (a FIFO that would block the copy past cancel,
// another file) is never read. A script whose names or directives FFmpeg's safe mode refuses is refused.
TEST_F(Playlist, ConcatEntriesReadAreTheFilesChecked)
{
    const std::string dir = scratch_dir(), script = dir + "/list.ffconcat";
    write_file(dir + "/a.bin", "first");
    write_file(dir + "/b.bin", "second");
    write_file(script, "ffconcat version 1.0\nfile a.bin\nduration 2\nfile 'b.bin'\nfile a.bin\n");
    ae_concat_held *held = nullptr;
    std::vector<std::string> checked;
    ASSERT_EQ(ae_concat_hold(
                  script.c_str(),
                  [&](const char *entry, int) {
                      checked.emplace_back(entry);
                      return 0;
                  },
                  &held),
              0);
    EXPECT_EQ(checked, (std::vector<std::string>{dir + "/a.bin", dir + "/b.bin"}));  // a file listed twice, once
    std::string text(4096, '\0');
    text.resize(static_cast<size_t>(
        std::max(0, avio_read(ae_concat_held_context(held), reinterpret_cast<unsigned char *>(text.data()), 4096))));
    EXPECT_NE(text.find("\nduration 2\n"), std::string::npos) << text;
#ifndef _WIN32  // there the held files cannot be replaced at all
    std::filesystem::remove(dir + "/a.bin");
    ASSERT_TRUE(make_fifo(dir + "/a.bin"));
    write_file(dir + "/other.bin", "other");
    std::filesystem::rename(dir + "/other.bin", dir + "/b.bin");
#endif
    std::vector<std::string> read;
    for (size_t at = 0; (at = text.find("file '", at)) != std::string::npos; at += 6)
        read.push_back(read_file(text.substr(at + 6, text.find('\'', at + 6) - at - 6)));
    EXPECT_EQ(read, (std::vector<std::string>{"first", "second", "first"})) << text;
    ae_concat_held_close(&held);
    EXPECT_EQ(held, nullptr);

    for (const auto &[lines, error] : {std::pair{"file ../a.bin", AVERROR(EPERM)},
                                       {"file /etc/hostname", AVERROR(EPERM)},
                                       {"file file:a.bin", AVERROR(EPERM)},
                                       {"file b.bin\noption protocol_whitelist file,http", AVERROR_INVALIDDATA}}) {
        SCOPED_TRACE(lines);
        write_file(script, std::string("ffconcat version 1.0\n") + lines + "\n");
        EXPECT_EQ(ae_concat_hold(
                      script.c_str(), [](const char *, int) { return 0; }, &held),
                  error);
        EXPECT_EQ(held, nullptr);
    }
}

// Under whatever name, link, scheme or wrapper, the output may not be the input's file: it is never truncated.
TEST_F(Playlist, OutputThatIsTheInputUnderAnyNameIsRefused)
{
    const std::string dir = scratch_dir();
    const std::string in = dir + "/in.ts";
    std::filesystem::copy_file(media("ts_two.ts"), in);
    std::filesystem::create_hard_link(in, dir + "/hard.ts");
    std::error_code ec;
    std::filesystem::create_symlink(in, dir + "/sym.ts", ec);
#ifndef _WIN32
    ASSERT_FALSE(ec) << ec.message();  // Windows makes links only with a privilege, which Wine does not have
#endif
    copy_playlist(dir);
    write_file(dir + "/list.ffconcat", "ffconcat version 1.0\nfile 'in.ts'\nfile list.ffconcat\n");
    const std::string seg = dir + "/seg0.ts", before = read_file(in), seg_before = read_file(seg);

    // Scripts the way FFmpeg reads them: lines that end in CR alone or in NUL, an entry past 1 MiB, and
    // scripts nested six deep.
    write_file(dir + "/cr.ffconcat", "ffconcat version 1.0\rfile seg1.ts\rfile in.ts\r");
    // (Not "nul.ffconcat": Windows reserves that name for its null device.)
    write_file(dir + "/zero.ffconcat", std::string("ffconcat version 1.0\nfile seg1.ts") + '\0' + "file in.ts\n");
    write_file(dir + "/long.ffconcat", "ffconcat version 1.0\n" + std::string(1 << 20, '#') + "\nfile in.ts\n");
    for (int level = 1; level <= 6; ++level)
        write_file(dir + "/deep" + std::to_string(level) + ".ffconcat",
                   "ffconcat version 1.0\nfile " +
                       (level < 6 ? "deep" + std::to_string(level + 1) + ".ffconcat" : "in.ts") + "\n");
    // A script that lists a script is refused as an input before the output comes into it.
    // A script too large to be read whole is refused as an input, with that reason.
    const std::string output_refused = "cannot open output file: the output is the input or a file it reads",
                      nested = "cannot open input: Operation not permitted",
                      too_large = "cannot open input: File too large";
    std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {in, in, output_refused},
        {in, dir + "/./in.ts", output_refused},
        {in, dir + "/hard.ts", output_refused},
        {dir + "/cr.ffconcat", in, output_refused},
        {dir + "/zero.ffconcat", in, output_refused},
        {dir + "/long.ffconcat", in, too_large},
        {dir + "/deep1.ffconcat", in, nested},
        {"file:" + in, in, output_refused},
        {in, "file:" + in, output_refused},
        {"async:file:" + in, in, output_refused},
        {"concat:" + in, in, output_refused},
        {"subfile,,start,0,end,0,,:" + in, in, output_refused},
        {dir + "/list.m3u8", seg, output_refused},     // a playlist entry that is the output
        {dir + "/list.ffconcat", in, output_refused},  // a script entry (then one listing the script itself)
    };
    if (!ec)
        cases.emplace_back(in, dir + "/sym.ts", output_refused);
    for (const std::string &name : other_spellings(in))
        cases.emplace_back(in, name, output_refused);
    for (const auto &[input, output, error] : cases) {
        SCOPED_TRACE(input + " -> " + output);
        const int32_t id = audioextract_start(input.c_str(), output.c_str(), -1);
        ASSERT_EQ(wait_final(id), AE_STATE_FAILED);
        EXPECT_EQ(parse(audioextract_result(id))["error"], error);
        audioextract_free(id);
        EXPECT_EQ(read_file(in), before);
        EXPECT_EQ(read_file(seg), seg_before);
        EXPECT_EQ(temp_output_in(dir), "");
    }
}

// Waits for the session to end after cancel, and returns how long free then took.
std::chrono::milliseconds cancel_and_free(int32_t id)
{
    const auto t0 = clock_type::now();
    audioextract_cancel(id);
    audioextract_free(id);
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
}

class Hang : public Sessions {};

#ifdef _WIN32
// The Windows build's FFmpeg has no network protocols: a URL is refused at once, as input and as probe.
TEST_F(Hang, UrlInputsAreRefusedWithoutNetworkSupport)
{
    const std::string dir = scratch_dir();
    const int32_t id = audioextract_start("http://127.0.0.1:9/a.ts", (dir + "/o.mka").c_str(), -1);
    ASSERT_EQ(wait_final(id, std::chrono::seconds(5)), AE_STATE_FAILED);
    EXPECT_EQ(parse(audioextract_result(id))["error"].get<std::string>().rfind("cannot open input: ", 0), 0u);
    EXPECT_EQ(parse(audioextract_probe("http://127.0.0.1:9/a.mp4"))["ok"], false);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
}
#else
TEST_F(Hang, CancelReturnsPromptlyFromAServerThatStalls)
{
    for (auto mode : {loopback_http::mode::silent, loopback_http::mode::stall}) {
        loopback_http server(mode, read_file(media("ts_two.ts")));
        const std::string dir = scratch_dir();
        const int32_t id = audioextract_start(server.url("a.ts").c_str(), (dir + "/o.mka").c_str(), -1);
        ASSERT_GE(id, 0);
        std::this_thread::sleep_for(300ms);  // connected, and waiting for bytes that do not come
        EXPECT_EQ(audioextract_status(id), AE_STATE_RUNNING);
        EXPECT_LT(cancel_and_free(id), 1000ms);
        EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
    }
}

TEST_F(Hang, ProbeOfASilentServerEndsWithItsFailureReport)
{
    loopback_http server(loopback_http::mode::silent, "");
    const auto t0 = clock_type::now();
    json p = parse(audioextract_probe(server.url("a.mp4").c_str()));
    EXPECT_LT(clock_type::now() - t0, 17s);
    EXPECT_EQ(p["ok"], false);
}

class Remote : public Sessions {};

// A list fetched from the network may lead to the network only: a local file it names, under any scheme
// and at any depth, is never read, and the copy fails instead of holding that file's audio.
TEST_F(Remote, ListsFromTheNetworkReachNoLocalFile)
{
    const std::string dir = scratch_dir(), secret = place_secret(dir, "ts_two.ts", "secret.ts");
    const std::string hls = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n", end = "\n#EXT-X-ENDLIST\n";
    write_file(dir + "/inner.m3u8", hls + secret + end);
    const std::pair<const char *, std::map<std::string, std::string>> cases[] = {
        {"HLS segment", {{"list.m3u8", hls + "file:" + secret + end}}},
        {"HLS segment decrypted on the way", {{"list.m3u8", hls + "crypto+file:" + secret + end}}},
        {"HLS variant that is a local playlist",
         {{"list.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=96000\nfile:" + dir + "/inner.m3u8\n"}}},
        {"concat script entry", {{"list.ffconcat", "ffconcat version 1.0\nfile file:" + secret + "\n"}}},
        {"DASH base address",
         {{"list.mpd", "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
                       "mediaPresentationDuration=\"PT2S\" minBufferTime=\"PT1S\"><Period><AdaptationSet "
                       "mimeType=\"video/mp2t\"><Representation id=\"a\" bandwidth=\"96000\"><BaseURL>file:" +
                           secret + "</BaseURL></Representation></AdaptationSet></Period></MPD>\n"}}},
    };
    for (const auto &[what, files] : cases) {
        SCOPED_TRACE(what);
        loopback_http server(files);
        const std::string url = server.url(files.begin()->first);
        const json p = parse(audioextract_probe(url.c_str()));
        EXPECT_FALSE(p.value("ok", false) && !p["audio_streams"].empty()) << p.dump();

        const int32_t id = audioextract_start(url.c_str(), (dir + "/o.mka").c_str(), -1);
        EXPECT_EQ(wait_final(id), AE_STATE_FAILED) << audioextract_result(id);
        audioextract_free(id);
        EXPECT_FALSE(exists(dir + "/o.mka"));
    }
}

// Where an address leads, judged on what it resolves to, and where a list read from each class may lead.
TEST_F(Remote, AddressesAreClassedByWhereTheyLead)
{
    using c = ae_address_class;
    const std::pair<const char *, c> cases[] = {
        {"http://127.0.0.1/x", c::this_machine},
        {"http://0.0.0.0/x", c::this_machine},
        {"https://[::1]:8443/x", c::this_machine},
        {"http://[::ffff:127.0.0.1]/x", c::this_machine},
        {"http://localhost/x", c::this_machine},
        {"http://169.254.169.254/latest", c::link_local},
        {"http://[fe80::1]/x", c::link_local},
        {"http://10.1.2.3/x", c::private_network},
        {"http://172.16.0.1/x", c::private_network},
        {"http://172.31.255.255/x", c::private_network},
        {"http://192.168.1.1/x", c::private_network},
        {"http://100.64.0.1/x", c::private_network},
        {"http://[fd00::1]/x", c::private_network},
        {"crypto+http://10.0.0.1/k", c::private_network},
        {"crypto:http://169.254.169.254/k", c::link_local},
        {"Crypto:http://10.0.0.1/k", c::private_network},
        {"http://[64:ff9b::a9fe:a9fe]/x", c::link_local},
        {"http://172.32.0.1/x", c::outside},
        {"http://100.128.0.1/x", c::outside},
        {"http://8.8.8.8/x", c::outside},
        {"https://[2001:4860::8888]/x", c::outside},
        {"http://192.0.2.2/x", c::private_network},
        {"http://203.0.113.9/x", c::private_network},
        {"http://[2001:db8::1]/x", c::private_network},
    };
    for (const auto &[url, want] : cases) {
        SCOPED_TRACE(url);
        ae_address_class got{};
        ASSERT_TRUE(ae_url_address_class(url, &got));
        EXPECT_EQ(got, want);
    }
    ae_address_class none{};
    EXPECT_FALSE(ae_url_address_class("http:///x", &none));
    EXPECT_TRUE(ae_reach_allowed(c::outside, c::outside));
    EXPECT_TRUE(ae_reach_allowed(c::link_local, c::outside));
    EXPECT_TRUE(ae_reach_allowed(c::this_machine, c::this_machine));
    for (c inward : {c::private_network, c::link_local, c::this_machine})
        EXPECT_FALSE(ae_reach_allowed(c::outside, inward));
    EXPECT_FALSE(ae_reach_allowed(c::this_machine, c::private_network));
    EXPECT_FALSE(ae_reach_allowed(c::private_network, c::link_local));
}

// A playlist leads only to the outside or to its own class: the same segment, on the same server, is read
// through the address of the playlist's class and refused through this machine's other class of address,
// whether the playlist names that address or a redirect leads there; a refused address is never asked.
TEST_F(Remote, ListsLeadOnlyOutwardsOrToTheirOwnClass)
{
    const std::string other = ae_test::machine_private_address();
    if (other.empty())
        GTEST_SKIP() << "this machine has no address in a private range";
    const std::string dir = scratch_dir(), loop = "127.0.0.1";
    loopback_http segments({{"seg0.ts", read_file(media("ts_two.ts"))}}, loopback_http::ranges::ignored, {},
                           loopback_http::listen_on::every_address);
    const struct {
        std::string list_host, seg_host, redirect_to;  // the segment's address, and where it redirects, if anywhere
        bool done;
    } cases[] = {
        {loop, loop, "", true},   {other, other, "", true},   {loop, other, "", false},    {other, loop, "", false},
        {loop, loop, loop, true}, {loop, loop, other, false}, {other, other, loop, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list_host + " lists " + c.seg_host + (c.redirect_to.empty() ? "" : " -> " + c.redirect_to));
        std::map<std::string, std::string> moved;
        std::string seg = segments.url_at(c.seg_host, "seg0.ts");
        if (!c.redirect_to.empty()) {
            moved["moved.ts"] = segments.url_at(c.redirect_to, "seg0.ts");
            seg = "moved.ts";  // on the lists' server, at the list's address
        }
        loopback_http lists(
            {{"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + seg + "\n#EXT-X-ENDLIST\n"}},
            loopback_http::ranges::ignored, moved, loopback_http::listen_on::every_address);
        const int asked_before = segments.requests();
        const int32_t id =
            audioextract_start(lists.url_at(c.list_host, "list.m3u8").c_str(), (dir + "/o.mka").c_str(), -1);
        EXPECT_EQ(wait_final(id, 30s), c.done ? AE_STATE_DONE : AE_STATE_FAILED) << audioextract_result(id);
        if (!c.done)
            EXPECT_EQ(segments.requests(), asked_before);
        if (!c.done)  // the list's only segment: nothing could be read
            EXPECT_EQ(parse(audioextract_result(id))["error"].get<std::string>().rfind("cannot open input: ", 0), 0u);
        audioextract_free(id);
        EXPECT_EQ(exists(dir + "/o.mka"), c.done);
        std::filesystem::remove(dir + "/o.mka");
    }
}

// The input's own address is the host's choice, but where it moves is judged as a list's entries are, before
// it is asked for: a redirect leads outwards or to the address's own class, one to a path stays on the
// same server, and a redirect that never ends fails instead of going round.
TEST_F(Remote, AnInputsRedirectsAreJudgedBeforeTheyAreAsked)
{
    const std::string other = ae_test::machine_private_address();
    if (other.empty())
        GTEST_SKIP() << "this machine has no address in a private range";
    const std::string dir = scratch_dir(), loop = "127.0.0.1", wav = read_file(media("wav.wav"));
    loopback_http media_server({{"a.wav", wav}}, loopback_http::ranges::served, {},
                               loopback_http::listen_on::every_address);
    const struct {
        std::string from, to;  // the input's host; where it moved ("": a path on the same server; "loop": itself)
        bool done;
    } cases[] = {
        {loop, loop, true},   {other, other, true}, {loop, other, false},
        {other, loop, false}, {loop, "", true},     {loop, "loop", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from + " -> " + (c.to.empty() ? "a path" : c.to));
        std::map<std::string, std::string> moved{{"moved.wav", "a.wav"}, {"loop.wav", "loop.wav"}};
        if (!c.to.empty() && c.to != "loop")
            moved["moved.wav"] = media_server.url_at(c.to, "a.wav");
        loopback_http front({{"a.wav", wav}}, loopback_http::ranges::served, moved,
                            loopback_http::listen_on::every_address);
        const int asked_before = media_server.requests();
        const std::string out = dir + "/moved.mka";
        const int32_t id = audioextract_start(front.url_at(c.from, c.to == "loop" ? "loop.wav" : "moved.wav").c_str(),
                                              out.c_str(), -1);
        const int32_t state = wait_final(id, 60s);
        EXPECT_EQ(state, c.done ? AE_STATE_DONE : AE_STATE_FAILED) << audioextract_result(id);
        if (!c.done)
            EXPECT_EQ(parse(audioextract_result(id))["error"].get<std::string>().rfind("cannot open input: ", 0), 0u);
        audioextract_free(id);
        EXPECT_EQ(exists(out), c.done);
        if (!c.done)
            EXPECT_EQ(media_server.requests(), asked_before) << "a refused address was asked";
        std::filesystem::remove(out);
    }
}

// Where a redirect leads, as the library resolves it against the address that moved.
TEST(RedirectTargets, AreResolvedAgainstTheAddressThatMoved)
{
    const struct {
        const char *location, *want;
    } cases[] = {
        {"https://cdn.example/x.mp4", "https://cdn.example/x.mp4"},
        {"//cdn.example/x.mp4", "http://cdn.example/x.mp4"},
        {"/top.mp4", "http://host.example:8080/top.mp4"},
        {"b.mp4?sig=1", "http://host.example:8080/dir/b.mp4?sig=1"},
        {"../up.mp4", "http://host.example:8080/dir/../up.mp4"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ae_http_resolve("http://host.example:8080/dir/a.mp4?x=1#f", c.location), c.want) << c.location;
    EXPECT_EQ(ae_http_resolve("http://host.example", "a.mp4"), "http://host.example/a.mp4");
    EXPECT_EQ(ae_http_resolve("https://host.example/", "//other.example/b"), "https://other.example/b");
}

// The same playlist with its segment on the server is copied whole.
TEST_F(Remote, PlaylistOnTheNetworkExtracts)
{
    const std::string dir = scratch_dir();
    loopback_http server({{"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nseg0.ts\n#EXT-X-ENDLIST\n"},
                          {"seg0.ts", read_file(media("ts_two.ts"))}});
    const int32_t id = audioextract_start(server.url("list.m3u8").c_str(), (dir + "/o.mka").c_str(), -1);
    ASSERT_EQ(wait_final(id), AE_STATE_DONE) << audioextract_result(id);
    audioextract_free(id);
    EXPECT_EQ(probe_packets(dir + "/o.mka", 0).size(), probe_packets(media("ts_two.ts"), 1).size());
}

// An address that cannot be opened says why in the library's own words, the same from the probe and from
// an extraction, whatever FFmpeg calls it: a host maps them without knowing FFmpeg's phrases.
TEST_F(Remote, AnAddressThatCannotBeOpenedSaysWhyInTheLibrarysWords)
{
    const std::string dir = scratch_dir();
    loopback_http files({{"a.wav", read_file(media("wav.wav"))}}, loopback_http::ranges::served);
    files.answer_with("forbidden.wav", 403);
    files.answer_with("private.wav", 401);
    loopback_http reset(loopback_http::mode::reset, "");
    // A port nobody listens on: bound, then closed.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &len), 0);
    close(s);
    const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/a.wav";
    const struct {
        std::string url, reason;
    } cases[] = {
        {files.url("missing.wav"), AE_REASON_NOT_FOUND " (HTTP 404)"},
        {files.url("forbidden.wav"), AE_REASON_PERMISSION " (HTTP 403)"},
        {files.url("private.wav"), AE_REASON_PERMISSION " (HTTP 401)"},
        {closed, AE_REASON_REFUSED},
        {reset.url("a.wav"), AE_REASON_RESET},
        {"http://no-such-host.invalid/a.wav", AE_REASON_NAME},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(parse(audioextract_probe(c.url.c_str()))["error"], "open: " + c.reason);
        const int32_t id = audioextract_start(c.url.c_str(), (dir + "/o.mka").c_str(), -1);
        EXPECT_EQ(wait_final(id), AE_STATE_FAILED);
        EXPECT_EQ(parse(audioextract_result(id))["error"], std::string(AE_TEXT_OPEN_INPUT ": ") + c.reason);
        audioextract_free(id);
    }
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
}

// An https peer is trusted when its certificate chains to a trusted authority and names the host asked for;
// SSL_CERT_FILE names the bundle of authorities, as OpenSSL and Python take it. A peer refused is an input
// that cannot be opened, with nothing written.
TEST_F(Remote, HttpsPeersAreVerified)
{
    const std::string tls = media("tls"), dir = scratch_dir();
    const char *const before = std::getenv("SSL_CERT_FILE");
    const std::string saved = before ? before : "";
    const struct {
        const char *what, *cert;
        bool trust_test_authority, opens;
    } cases[] = {
        {"signed for this host by an authority named in SSL_CERT_FILE", "good", true, true},
        {"the same, with the system's authorities only", "good", false, false},
        {"signed for another name", "other", true, false},
        {"signed by itself", "self", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        loopback_https server(tls + "/" + c.cert + ".pem", tls + "/" + c.cert + ".key", media("wav.wav"));
        if (c.trust_test_authority)
            setenv("SSL_CERT_FILE", (tls + "/ca.pem").c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
        const std::string url = server.url();
        EXPECT_EQ(parse(audioextract_probe(url.c_str()))["ok"], c.opens);

        const int32_t id = audioextract_start(url.c_str(), (dir + "/o.mka").c_str(), -1);
        const int state = wait_final(id);
        const std::string error = parse(audioextract_result(id)).value("error", "");
        audioextract_free(id);
        if (c.opens) {
            EXPECT_EQ(state, AE_STATE_DONE) << error;
            EXPECT_EQ(list_dir(dir), std::vector<std::string>{"o.mka"});
            remove_tree(dir + "/o.mka");
        } else {
            EXPECT_EQ(state, AE_STATE_FAILED);
            EXPECT_EQ(error, AE_TEXT_OPEN_INPUT ": " AE_REASON_TLS);
            EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
        }
    }
    if (before)
        setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else
        unsetenv("SSL_CERT_FILE");
}

#endif

// A FIFO that no program writes to, as the input or as a playlist's or a manifest's segment: the probe ends
// within its limit, and cancel and free end the session at once.
TEST_F(Hang, FifoWithoutAWriterWaitsOnlyAsLongAsAllowed)
{
    const std::string dir = scratch_dir();
    if (!make_fifo(dir + "/in.ts"))
        GTEST_SKIP() << "no FIFO in a folder on this platform";
    write_file(dir + "/list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nin.ts\n#EXT-X-ENDLIST\n");
    write_file(dir + "/list.mpd", "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
                                  "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" type=\"static\" "
                                  "mediaPresentationDuration=\"PT2S\" minBufferTime=\"PT1S\"><Period><AdaptationSet "
                                  "mimeType=\"video/mp2t\"><Representation id=\"a\" bandwidth=\"96000\"><BaseURL>" +
                                      dir + "/in.ts</BaseURL></Representation></AdaptationSet></Period></MPD>\n");
    for (const char *name : {"/in.ts", "/list.m3u8", "/list.mpd"}) {
        SCOPED_TRACE(name);
        const auto t0 = clock_type::now();
        EXPECT_EQ(parse(audioextract_probe((dir + name).c_str()))["ok"], false);
        EXPECT_LT(clock_type::now() - t0, 17s);

        const int32_t id = audioextract_start((dir + name).c_str(), (dir + "/o.mka").c_str(), -1);
        std::this_thread::sleep_for(300ms);
        EXPECT_LT(cancel_and_free(id), 1000ms);
        EXPECT_FALSE(exists(dir + "/o.mka"));
        EXPECT_EQ(temp_output_in(dir), "");
    }
}

// A live playlist (no end marker) with an hour between reloads would keep a reader waiting for ever.
TEST_F(Hang, LivePlaylistEndsOnCancelAndProbeEndsWithinItsLimit)
{
    const std::string dir = scratch_dir();
    // An AAC segment: with MPEG-TS holding MP2, FFmpeg 7.1 never completes the stream information of a live
    // playlist (its MP2 decoder fails to open) and waits for the reload before any packet.
    std::filesystem::copy_file(media("adts.aac"), dir + "/seg0.aac");
    write_file(dir + "/live.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:3600\n#EXTINF:2.0,\nseg0.aac\n");
    const int32_t id = audioextract_start((dir + "/live.m3u8").c_str(), (dir + "/o.mka").c_str(), -1);
    ASSERT_TRUE(wait_packets_flow(id));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(audioextract_status(id), AE_STATE_RUNNING);
    EXPECT_LT(cancel_and_free(id), 1000ms);
    EXPECT_FALSE(exists(dir + "/o.mka"));
    EXPECT_EQ(temp_output_in(dir), "");

    write_file(dir + "/missing.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:5.0,\nnot-there.ts\n");
    const auto t0 = clock_type::now();
    json p = parse(audioextract_probe((dir + "/missing.m3u8").c_str()));
    EXPECT_LT(clock_type::now() - t0, 17s);
    EXPECT_TRUE(p.contains("ok"));
}

class ReadEnd : public Sessions {};

// A playlist whose middle entry cannot be read would leave a hole in the copy: that is a failure.
TEST_F(ReadEnd, PlaylistWithAnEntryThatCannotBeReadFails)
{
    const std::string dir = scratch_dir();
    copy_playlist(dir);
    std::filesystem::create_directories(dir + "/folder.ts");
    std::vector<std::string> middles = {"missing.ts", "folder.ts"};
    if (make_fifo(dir + "/fifo.ts"))
        middles.push_back("fifo.ts");
    for (const std::string &middle : middles) {
        SCOPED_TRACE(middle);
        write_file(dir + "/holed.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\nseg0.ts\n#EXTINF:1.0,\n" +
                                            middle + "\n#EXTINF:1.0,\nseg1.ts\n#EXT-X-ENDLIST\n");
        const int32_t id = audioextract_start((dir + "/holed.m3u8").c_str(), (dir + "/o.mka").c_str(), -1);
        ASSERT_EQ(wait_final(id, 30s), AE_STATE_FAILED);
        EXPECT_EQ(parse(audioextract_result(id))["error"], "read failed");
        audioextract_free(id);
        EXPECT_FALSE(exists(dir + "/o.mka"));
    }
}

// The end of the data, however early, is an ending; a source that breaks off is a failure.
TEST_F(ReadEnd, CutOffDownloadFailsButATruncatedFileIsDone)
{
    const std::string dir = scratch_dir();
    const std::string body = read_file(media("ts_two.ts"));
#ifndef _WIN32  // the Windows build's FFmpeg has no network protocols
    {
        loopback_http server(loopback_http::mode::cut, body);
        const int32_t id = audioextract_start(server.url("a.ts").c_str(), (dir + "/o.mka").c_str(), -1);
        ASSERT_EQ(wait_final(id, 30s), AE_STATE_FAILED);
        EXPECT_EQ(parse(audioextract_result(id))["error"], "read failed");
        audioextract_free(id);
        EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
    }
#endif
    write_file(dir + "/half.ts", body.substr(0, body.size() / 2));
    const int32_t id = audioextract_start((dir + "/half.ts").c_str(), (dir + "/o.mka").c_str(), -1);
    ASSERT_EQ(wait_final(id), AE_STATE_DONE) << audioextract_result(id);
    EXPECT_GT(parse(audioextract_result(id))["packets_written"].get<int64_t>(), 0);
}

}  // namespace
